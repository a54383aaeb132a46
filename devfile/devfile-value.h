// SPDX-License-Identifier: LGPL-2.1-or-later
/* devfile-value.h: the rule by which a JSON value of a device file becomes
 * a typed map value and back (devfile-value.c).
 */
#pragma once

#include "devfile-json.h"

G_BEGIN_DECLS

/* A map value. The kinds that device files hold by the thousand are held
 * as they are, without a GVariant each (which takes some 150 bytes for a
 * uint32); any other type is held as its GVariant. */
typedef enum
{
  DEVFILE_VALUE_BOOLEAN,
  DEVFILE_VALUE_UINT32,
  DEVFILE_VALUE_DOUBLE,
  DEVFILE_VALUE_STRING,
  DEVFILE_VALUE_PAIR, /* "(uu)" */
  DEVFILE_VALUE_VARIANT,
} DevfileValueKind;

typedef struct
{
  DevfileValueKind kind;
  union
  {
    gboolean boolean;
    guint32 uint32;
    gdouble number;
    gchar *string;
    guint32 pair[2];
    GVariant *variant;
  };
} DevfileValue;

void devfile_value_clear (DevfileValue *value);
/* The value of the variant, held as its kind; sinks a floating one. */
void devfile_value_set_variant (DevfileValue *value, GVariant *variant);
/* Every NaN in the value, alone or inside a container, as the NaN of its
 * sign without a payload: GLib's value text, in which the file holds a
 * NaN, has no room for the payload. */
void devfile_value_drop_nan_payloads (DevfileValue *value);
/* A new reference, not floating. */
GVariant *devfile_value_to_variant (const DevfileValue *value);
/* The value whose first token was token, by the typing rule of devfile-value.c,
 * or FALSE with an error. */
gboolean devfile_value_read_json (DevfileJsonReader *reader, DevfileJsonToken token,
                                  DevfileValue *value, GError **error);
/* Whether the value reads back from what devfile_value_write_json writes as
 * the same value: FALSE with the reason for a string that is not UTF-8, and
 * for a value of the GLib value text form that GLib's text parser refuses
 * (a subnormal double inside a container, nesting deeper than it takes) or
 * reads as another value. The values of the other forms always read back. */
gboolean devfile_value_check (const DevfileValue *value, GError **error);
void devfile_value_write_json (const DevfileValue *value, DevfileJsonWriter *writer);

G_END_DECLS
