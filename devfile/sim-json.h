// SPDX-License-Identifier: LGPL-2.1-or-later
/* sim-json.h: the device file's JSON, shared by the simulated library and
 * the recorder: text checked whole and then read and written token by token,
 * without a document in memory (sim-json.c), and the rule by which a JSON
 * value becomes a typed value and back (sim-value.c).
 *
 * Nothing here is of the library interface: no kiv_* symbol is defined or
 * used, so that a program on a vendor's libkiv can link it without a clash.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The domain of the errors made here; callers give them on in their own
 * words. */
#define SIM_JSON_ERROR (sim_json_error_quark ())
GQuark sim_json_error_quark (void);

/* How deep the two kinds of document can nest: a device file's deepest
 * value is a pair or {"gvariant": ...} in a scripted event, an event line's
 * one in the event. */
#define SIM_DEVICE_MAX_DEPTH 7
#define SIM_EVENT_MAX_DEPTH 2
/* Refuses text that is not one JSON document nested at most max_depth deep
 * (an empty text passes), with "line L, column C: PROBLEM". */
gboolean sim_json_check (const gchar *text, gsize length, guint max_depth, GError **error);

typedef enum
{
  SIM_JSON_END,
  SIM_JSON_OBJECT,
  SIM_JSON_ARRAY,
  SIM_JSON_CLOSE, /* of an object or an array */
  SIM_JSON_STRING,
  SIM_JSON_INTEGER,
  SIM_JSON_DOUBLE,
  SIM_JSON_TRUE,
  SIM_JSON_FALSE,
  SIM_JSON_NULL,
} SimJsonToken;

/* Reads text that sim_json_check has passed, and that ends with a NUL. An
 * object's members come as a STRING token, their key, and their value. */
typedef struct
{
  const gchar *at;
  const gchar *end;
  GString *string;   /* the text of the last STRING, up to a NUL it may hold */
  const gchar *token; /* the text of the last number */
  gsize token_length;
  gint64 integer; /* the last INTEGER */
  gdouble number; /* the last DOUBLE */
} SimJsonReader;

void sim_json_reader_init (SimJsonReader *reader, const gchar *text, gsize length);
void sim_json_reader_clear (SimJsonReader *reader);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (SimJsonReader, sim_json_reader_clear)
SimJsonToken sim_json_next (SimJsonReader *reader);
/* Whether the token is an integer from 0 to G_MAXUINT32, and which. */
gboolean sim_json_get_uint32 (SimJsonReader *reader, SimJsonToken token, guint32 *value);

/* Hands the text written so far on, and empties it: FALSE when that failed
 * (errno tells why). */
typedef gboolean (*SimFlushFunc) (GString *text, gpointer data);

/* Writes JSON into text, pretty as json-glib's generator writes it
 * (members on lines of their own, indented by two spaces) or compact. With
 * a flush function, the text is handed on whenever it has grown by a block,
 * so that a large document is never held whole. */
typedef struct
{
  GString *text;
  gboolean pretty;
  guint depth;
  guint64 has_elements; /* a bit per open level */
  gboolean after_key;
  SimFlushFunc flush;
  gpointer flush_data;
  gboolean flushed; /* every flush so far succeeded */
} SimJsonWriter;

void sim_json_writer_init (SimJsonWriter *writer, GString *text, gboolean pretty);
/* Hands on what is left: whether every flush succeeded. */
gboolean sim_json_writer_finish (SimJsonWriter *writer);
/* '{' or '['. */
void sim_json_begin (SimJsonWriter *writer, gchar bracket);
void sim_json_end (SimJsonWriter *writer, gchar bracket);
void sim_json_key (SimJsonWriter *writer, const gchar *key);
void sim_json_string (SimJsonWriter *writer, const gchar *value);
void sim_json_integer (SimJsonWriter *writer, gint64 value);
void sim_json_boolean (SimJsonWriter *writer, gboolean value);
void sim_json_number_text (SimJsonWriter *writer, const gchar *text, gsize length);
/* The JSON number of a finite double, as g_ascii_dtostr writes it, with
 * ".0" added to a text that has neither a point nor an exponent, so that it
 * reads back as a double: FALSE for an infinity or NaN, which JSON has no
 * number for. */
#define SIM_JSON_DOUBLE_SIZE (G_ASCII_DTOSTR_BUF_SIZE + 2)
gboolean sim_json_double_text (gdouble value, gchar text[SIM_JSON_DOUBLE_SIZE]);
/* The value as JSON for a program that reads it, not to be read back by the
 * typing rule: booleans, numbers and strings as such (an unsigned 64-bit
 * integer with its exact decimal, a double with a point or an exponent, an
 * infinity or NaN, which JSON has no number for, as null), a maybe as its
 * value or null, arrays and tuples as arrays, a dictionary as an object
 * (keys of other basic types as their text; a key given twice in its first
 * place with its last value). */
void sim_json_variant (SimJsonWriter *writer, GVariant *value);
/* Copies the value whose first token was token from reader to writer. */
void sim_json_copy (SimJsonReader *reader, SimJsonToken token, SimJsonWriter *writer);

/* The text with line breaks and other control characters written as
 * escapes, so that a message quoting it stays one line. */
gchar *sim_one_line (const gchar *text);

/* A map value. The kinds that device files hold by the thousand are held
 * as they are, without a GVariant each (which takes some 150 bytes for a
 * uint32); any other type is held as its GVariant. */
typedef enum
{
  SIM_VALUE_BOOLEAN,
  SIM_VALUE_UINT32,
  SIM_VALUE_DOUBLE,
  SIM_VALUE_STRING,
  SIM_VALUE_PAIR, /* "(uu)" */
  SIM_VALUE_VARIANT,
} SimValueKind;

typedef struct
{
  SimValueKind kind;
  union
  {
    gboolean boolean;
    guint32 uint32;
    gdouble number;
    gchar *string;
    guint32 pair[2];
    GVariant *variant;
  };
} SimValue;

void sim_value_clear (SimValue *value);
/* The value of the variant, held as its kind; sinks a floating one. */
void sim_value_set_variant (SimValue *value, GVariant *variant);
/* A new reference, not floating. */
GVariant *sim_value_to_variant (const SimValue *value);
/* The value whose first token was token, by the typing rule of sim-value.c,
 * or FALSE with an error. */
gboolean sim_value_read_json (SimJsonReader *reader, SimJsonToken token, SimValue *value,
                              GError **error);
void sim_value_write_json (const SimValue *value, SimJsonWriter *writer);

G_END_DECLS
