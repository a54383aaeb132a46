// SPDX-License-Identifier: LGPL-2.1-or-later
/* devfile-json.h: the device file's JSON, shared by the simulated library and
 * the recorder: text checked whole and then read and written token by token,
 * without a document in memory (devfile-json.c).
 *
 * Nothing here is of the library interface: no kiv_* symbol is defined or
 * used, so that a program on a vendor's libkiv can link it without a clash.
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The domain of the errors made here; callers give them on in their own
 * words. */
#define DEVFILE_ERROR (devfile_error_quark ())
GQuark devfile_error_quark (void);

/* Refuses text that is not one JSON document nested at most max_depth deep
 * (an empty text passes), with "line L, column C: PROBLEM". */
gboolean devfile_json_check (const gchar *text, gsize length, guint max_depth, GError **error);

/* Refuses text that is not one JSON document as a library may print a
 * map's dump (an empty text passes), with "byte N: PROBLEM", N from 1. A
 * dump is not a device file: it may nest to any depth, hold integers
 * beyond 64 bits and numbers of other forms that strtod reads (json-glib's
 * 1e+22.0 and inf.0 among them), bytes that are not UTF-8 in its strings,
 * and the escapes \u0000 and lone surrogates; a NUL byte is refused. Its
 * values are passed with devfile_json_skip, which reads none of these. */
gboolean devfile_json_check_dump (const gchar *text, gsize length, GError **error);

typedef enum
{
  DEVFILE_JSON_END,
  DEVFILE_JSON_OBJECT,
  DEVFILE_JSON_ARRAY,
  DEVFILE_JSON_CLOSE, /* of an object or an array */
  DEVFILE_JSON_STRING,
  DEVFILE_JSON_INTEGER,
  DEVFILE_JSON_DOUBLE,
  DEVFILE_JSON_TRUE,
  DEVFILE_JSON_FALSE,
  DEVFILE_JSON_NULL,
} DevfileJsonToken;

/* Reads text that devfile_json_check has passed, and that ends with a NUL. An
 * object's members come as a STRING token, their key, and their value. Of a
 * dump that devfile_json_check_dump has passed, it reads containers and
 * strings (a \u0000 as a NUL in the string, a lone surrogate as its three
 * bytes, which are not UTF-8); the values are passed with devfile_json_skip. */
typedef struct
{
  const gchar *at;
  const gchar *end;
  GString *string;   /* the text of the last STRING, up to a NUL it may hold */
  const gchar *token; /* the text of the last number */
  gsize token_length;
  gint64 integer; /* the last INTEGER */
  gdouble number; /* the last DOUBLE */
} DevfileJsonReader;

void devfile_json_reader_init (DevfileJsonReader *reader, const gchar *text, gsize length);
void devfile_json_reader_clear (DevfileJsonReader *reader);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC (DevfileJsonReader, devfile_json_reader_clear)
DevfileJsonToken devfile_json_next (DevfileJsonReader *reader);
/* Passes the next value, whatever it holds, without reading it. */
void devfile_json_skip (DevfileJsonReader *reader);
/* Whether the token is an integer from 0 to G_MAXUINT32, and which. */
gboolean devfile_json_get_uint32 (DevfileJsonReader *reader, DevfileJsonToken token,
                                  guint32 *value);

/* Hands the text written so far on, and empties it: FALSE when that failed
 * (errno tells why). */
typedef gboolean (*DevfileFlushFunc) (GString *text, gpointer data);

/* Writes JSON into text, pretty as json-glib's generator writes it
 * (members on lines of their own, indented by two spaces) or compact. With
 * a flush function, the text is handed on whenever it has grown by a block,
 * so that a large document is never held whole. */
typedef struct
{
  GString *text;
  gboolean pretty;
  guint depth;
  /* The innermost open container has no element yet: the one it is in
   * has one, itself, so that one flag serves any depth. */
  gboolean empty;
  gboolean after_key;
  DevfileFlushFunc flush;
  gpointer flush_data;
  gboolean flushed; /* every flush so far succeeded */
} DevfileJsonWriter;

void devfile_json_writer_init (DevfileJsonWriter *writer, GString *text, gboolean pretty);
/* Hands on what is left: whether every flush succeeded. */
gboolean devfile_json_writer_finish (DevfileJsonWriter *writer);
/* '{' or '['. */
void devfile_json_begin (DevfileJsonWriter *writer, gchar bracket);
void devfile_json_end (DevfileJsonWriter *writer, gchar bracket);
void devfile_json_key (DevfileJsonWriter *writer, const gchar *key);
void devfile_json_string (DevfileJsonWriter *writer, const gchar *value);
void devfile_json_integer (DevfileJsonWriter *writer, gint64 value);
void devfile_json_boolean (DevfileJsonWriter *writer, gboolean value);
void devfile_json_number_text (DevfileJsonWriter *writer, const gchar *text, gsize length);
/* The JSON number of a finite double, as g_ascii_dtostr writes it, with
 * ".0" added to a text that has neither a point nor an exponent, so that it
 * reads back as a double: FALSE for an infinity or NaN, which JSON has no
 * number for. */
#define DEVFILE_JSON_DOUBLE_SIZE (G_ASCII_DTOSTR_BUF_SIZE + 2)
gboolean devfile_json_double_text (gdouble value, gchar text[DEVFILE_JSON_DOUBLE_SIZE]);
/* The value as JSON for a program that reads it, not to be read back by the
 * typing rule: booleans, numbers and strings as such (an unsigned 64-bit
 * integer with its exact decimal, a double with a point or an exponent, an
 * infinity or NaN, which JSON has no number for, as null), a maybe as its
 * value or null, arrays and tuples as arrays, a dictionary as an object
 * (keys of other basic types as their text; a key given twice in its first
 * place with its last value). */
void devfile_json_variant (DevfileJsonWriter *writer, GVariant *value);
/* Copies the value whose first token was token from reader to writer. */
void devfile_json_copy (DevfileJsonReader *reader, DevfileJsonToken token,
                        DevfileJsonWriter *writer);

/* A string hash for tables of keys that a file's author chooses, as a
 * GHashFunc: SipHash-1-3 under a key drawn once per process, so that no
 * file can hold keys chosen to share one hash, as g_str_hash's can. */
guint devfile_key_hash (gconstpointer key);

/* The text with line breaks and other control characters written as
 * escapes, so that a message quoting it stays one line. */
gchar *devfile_one_line (const gchar *text);

G_END_DECLS
