// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into the recorder by tests: the value of every key named
 * "unreadable" comes back as an array of the smallest subnormal double, a
 * value that a camera's library may hold but that GLib's value text cannot
 * give back. The call itself still reaches the library. */
#define _GNU_SOURCE

#include <string.h>

#include "interposer.h"
#include "kiv.h"

GVariant *
kiv_map_get_variant (KivMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *(*real) (KivMap *, const gchar *, const GVariantType *)
      = (GVariant * (*) (KivMap *, const gchar *, const GVariantType *)) next (__func__);
  GVariant *value = real (map, key, type);
  if (!value || strcmp (key, "unreadable") != 0)
    return value;
  g_variant_unref (value);
  GVariant *subnormal = g_variant_new_double (4.9406564584124654e-324);
  GVariant *array = g_variant_new_array (NULL, &subnormal, 1);
  if (type && !g_variant_is_of_type (array, type))
    {
      g_variant_unref (g_variant_ref_sink (array));
      return NULL;
    }
  return g_variant_ref_sink (array);
}
