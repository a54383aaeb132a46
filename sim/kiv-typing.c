// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-typing.c: the one rule by which JSON values become map values and
 * back, so that a map survives a round trip through the device file.
 *
 *   true, false                  boolean "b"
 *   integer 0 .. 4294967295      uint32 "u"
 *   number with fraction/exp.    double "d"
 *   string                       string "s"
 *   [a, b] of such integers      pair "(uu)"
 *   {"gvariant": "TEXT"}         the GVariant that TEXT parses to
 */
#include "kiv-sim-private.h"

#include <math.h>
#include <string.h>

gchar *
sim_json_path (const gchar *path, const gchar *member)
{
  return path ? g_strdup_printf ("%s.%s", path, member) : g_strdup (member);
}

static gboolean
read_pair (SimJsonReader *reader, SimValue *value)
{
  *value = (SimValue) { .kind = SIM_VALUE_PAIR };
  for (guint i = 0; i < 2; i++)
    {
      if (!sim_json_get_uint32 (reader, sim_json_next (reader), &value->pair[i]))
        return FALSE;
    }
  return sim_json_next (reader) == SIM_JSON_CLOSE;
}

static gboolean
refuse_gvariant_object (GError **error)
{
  g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED,
                       "an object value must be {\"gvariant\": \"TEXT\"}");
  return FALSE;
}

/* {"gvariant": "TEXT"}, after its opening brace. */
static gboolean
read_gvariant (SimJsonReader *reader, SimValue *value, GError **error)
{
  if (sim_json_next (reader) != SIM_JSON_STRING || strcmp (reader->string->str, "gvariant") != 0 ||
      sim_json_next (reader) != SIM_JSON_STRING)
    return refuse_gvariant_object (error);

  g_autofree gchar *text = g_strdup (reader->string->str);
  if (sim_json_next (reader) != SIM_JSON_CLOSE)
    return refuse_gvariant_object (error);

  g_autoptr (GError) parse_error = NULL;
  g_autoptr (GVariant) variant = g_variant_parse (NULL, text, NULL, NULL, &parse_error);
  if (!variant)
    {
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED, parse_error->message);
      return FALSE;
    }
  sim_value_set_variant (value, variant);
  return TRUE;
}

/* The map value whose first token was token, or FALSE with an error. */
static gboolean
read_value (SimJsonReader *reader, SimJsonToken token, SimValue *value, GError **error)
{
  switch (token)
    {
    case SIM_JSON_TRUE:
    case SIM_JSON_FALSE:
      *value = (SimValue) { .kind = SIM_VALUE_BOOLEAN, .boolean = token == SIM_JSON_TRUE };
      return TRUE;
    case SIM_JSON_DOUBLE:
      *value = (SimValue) { .kind = SIM_VALUE_DOUBLE, .number = reader->number };
      return TRUE;
    case SIM_JSON_STRING:
      *value = (SimValue) { .kind = SIM_VALUE_STRING, .string = g_strdup (reader->string->str) };
      return TRUE;
    case SIM_JSON_OBJECT:
      return read_gvariant (reader, value, error);
    case SIM_JSON_ARRAY:
      if (read_pair (reader, value))
        return TRUE;
      break;
    case SIM_JSON_INTEGER:
      *value = (SimValue) { .kind = SIM_VALUE_UINT32 };
      if (sim_json_get_uint32 (reader, token, &value->uint32))
        return TRUE;
      break;
    case SIM_JSON_NULL:
    case SIM_JSON_CLOSE:
    case SIM_JSON_END:
      break;
    }
  g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED,
                       "not a map value (true, false, an integer from 0 to 4294967295, "
                       "a number with a fraction, a string, [a, b] or "
                       "{\"gvariant\": \"TEXT\"})");
  return FALSE;
}

/* Paths are made only for a message, not for every value read. */
KivMap *
sim_map_read_json (SimJsonReader *reader, SimJsonToken token, const gchar *path,
                   const gchar *member, GError **error)
{
  if (token != SIM_JSON_OBJECT)
    {
      g_autofree gchar *where = sim_json_path (path, member);
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "%s: not an object", where);
      return NULL;
    }

  g_autoptr (KivMap) map = kiv_map_new ();
  while (sim_json_next (reader) == SIM_JSON_STRING)
    {
      /* The key's text goes when the value is read. */
      g_autofree gchar *key = g_strdup (reader->string->str);
      SimValue value;
      if (!read_value (reader, sim_json_next (reader), &value, error))
        {
          g_autofree gchar *where = sim_json_path (path, member);
          g_prefix_error (error, "%s.%s: ", where, key);
          return NULL;
        }
      sim_map_append (map, key, &value);
    }
  sim_map_end_append (map);
  return g_steal_pointer (&map);
}

/* A double is written as g_ascii_dtostr makes it, with ".0" added to a text
 * that has neither a point nor an exponent, so that it reads back as a
 * double: NULL for a double that takes the text form. An infinity or NaN
 * has no JSON number; a text with an exponent but no point (1e+22) takes
 * the text form too, as files written back so far hold it. */
static const gchar *
double_text (gdouble value, gchar text[G_ASCII_DTOSTR_BUF_SIZE + 2])
{
  if (!isfinite (value))
    return NULL;
  g_ascii_dtostr (text, G_ASCII_DTOSTR_BUF_SIZE, value);
  if (strchr (text, '.'))
    return text;
  if (strchr (text, 'e'))
    return NULL;
  return strcat (text, ".0");
}

static void
write_value (const SimValue *value, SimJsonWriter *writer)
{
  gchar number[G_ASCII_DTOSTR_BUF_SIZE + 2];

  switch (value->kind)
    {
    case SIM_VALUE_BOOLEAN:
      sim_json_boolean (writer, value->boolean);
      return;
    case SIM_VALUE_UINT32:
      sim_json_integer (writer, value->uint32);
      return;
    case SIM_VALUE_DOUBLE:
      if (double_text (value->number, number))
        {
          sim_json_number_text (writer, number, strlen (number));
          return;
        }
      break;
    case SIM_VALUE_STRING:
      sim_json_string (writer, value->string);
      return;
    case SIM_VALUE_PAIR:
      sim_json_begin (writer, '[');
      sim_json_integer (writer, value->pair[0]);
      sim_json_integer (writer, value->pair[1]);
      sim_json_end (writer, ']');
      return;
    case SIM_VALUE_VARIANT:
      break;
    }

  g_autoptr (GVariant) variant = sim_value_to_variant (value);
  g_autofree gchar *text = g_variant_print (variant, TRUE);
  sim_json_begin (writer, '{');
  sim_json_key (writer, "gvariant");
  sim_json_string (writer, text);
  sim_json_end (writer, '}');
}

void
sim_map_write_json (KivMap *map, SimJsonWriter *writer)
{
  sim_json_begin (writer, '{');
  for (guint i = 0; i < sim_map_size (map); i++)
    {
      sim_json_key (writer, sim_map_key (map, i));
      write_value (sim_map_value (map, i), writer);
    }
  sim_json_end (writer, '}');
}

gchar *
sim_map_to_json_line (KivMap *map)
{
  GString *text = g_string_new (NULL);
  SimJsonWriter writer;

  sim_json_writer_init (&writer, text, FALSE);
  sim_map_write_json (map, &writer);
  return g_string_free (text, FALSE);
}

/* An event line is checked as a device file is, and its messages kept to
 * one line as well. */
KivMap *
sim_map_parse_json_line (const gchar *text, gsize length, GError **error)
{
  g_autoptr (GError) local_error = NULL;
  KivMap *map = NULL;

  if (!sim_json_check (text, length, SIM_EVENT_MAX_DEPTH, &local_error))
    g_prefix_error (&local_error, "event: ");
  else
    {
      g_auto (SimJsonReader) reader;
      sim_json_reader_init (&reader, text, length);
      SimJsonToken token = sim_json_next (&reader);
      if (token == SIM_JSON_END)
        g_set_error_literal (&local_error, KIV_ERROR, SIM_ERROR_FAILED, "event: empty line");
      else
        map = sim_map_read_json (&reader, token, NULL, "event", &local_error);
    }

  if (local_error)
    {
      g_autofree gchar *message = sim_one_line (local_error->message);
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED, message);
    }
  return map;
}
