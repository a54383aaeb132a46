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
#include <stdio.h>
#include <string.h>

gboolean
sim_json_get_uint32 (JsonNode *node, guint32 *value)
{
  if (!JSON_NODE_HOLDS_VALUE (node) || json_node_get_value_type (node) != G_TYPE_INT64)
    return FALSE;
  gint64 number = json_node_get_int (node);
  if (number < 0 || number > G_MAXUINT32)
    return FALSE;
  *value = (guint32) number;
  return TRUE;
}

gchar *
sim_json_path (const gchar *path, const gchar *member)
{
  return path ? g_strdup_printf ("%s.%s", path, member) : g_strdup (member);
}

static GVariant *
pair_from_json (JsonArray *array)
{
  guint32 first, second;

  if (json_array_get_length (array) != 2 ||
      !sim_json_get_uint32 (json_array_get_element (array, 0), &first) ||
      !sim_json_get_uint32 (json_array_get_element (array, 1), &second))
    return NULL;
  return sim_pair_new (first, second);
}

static GVariant *
gvariant_from_json (JsonObject *object, GError **error)
{
  JsonNode *text = json_object_get_member (object, "gvariant");

  if (json_object_get_size (object) != 1 || !text ||
      json_node_get_value_type (text) != G_TYPE_STRING)
    {
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED,
                           "an object value must be {\"gvariant\": \"TEXT\"}");
      return NULL;
    }

  g_autoptr (GError) parse_error = NULL;
  GVariant *value = g_variant_parse (NULL, json_node_get_string (text), NULL, NULL,
                                     &parse_error);
  if (!value)
    g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED, parse_error->message);
  return value;
}

static GVariant *
scalar_from_json (JsonNode *node)
{
  guint32 number;

  switch (json_node_get_value_type (node))
    {
    case G_TYPE_BOOLEAN:
      return g_variant_new_boolean (json_node_get_boolean (node));
    case G_TYPE_DOUBLE:
      return g_variant_new_double (json_node_get_double (node));
    case G_TYPE_STRING:
      return g_variant_new_string (json_node_get_string (node));
    default:
      return sim_json_get_uint32 (node, &number) ? g_variant_new_uint32 (number) : NULL;
    }
}

/* A new reference, not floating (g_variant_parse hands out none), or NULL
 * with an error. */
static GVariant *
value_from_json (JsonNode *node, GError **error)
{
  GVariant *value = NULL;

  switch (JSON_NODE_TYPE (node))
    {
    case JSON_NODE_OBJECT:
      return gvariant_from_json (json_node_get_object (node), error);
    case JSON_NODE_ARRAY:
      value = pair_from_json (json_node_get_array (node));
      break;
    case JSON_NODE_VALUE:
      value = scalar_from_json (node);
      break;
    case JSON_NODE_NULL:
      break;
    }
  if (!value)
    {
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED,
                           "not a map value (true, false, an integer from 0 to 4294967295, "
                           "a number with a fraction, a string, [a, b] or "
                           "{\"gvariant\": \"TEXT\"})");
      return NULL;
    }
  return g_variant_ref_sink (value);
}

/* Paths are made only for a message, not for every value read. */
KivMap *
sim_map_from_json (JsonNode *node, const gchar *path, const gchar *member, GError **error)
{
  if (!JSON_NODE_HOLDS_OBJECT (node))
    {
      g_autofree gchar *where = sim_json_path (path, member);
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "%s: not an object", where);
      return NULL;
    }

  JsonObject *object = json_node_get_object (node);
  g_autoptr (KivMap) map = kiv_map_new ();
  g_autoptr (GList) members = json_object_get_members (object);

  for (GList *l = members; l; l = l->next)
    {
      const gchar *key = l->data;
      g_autoptr (GVariant) value = value_from_json (json_object_get_member (object, key), error);
      if (!value)
        {
          g_autofree gchar *where = sim_json_path (path, member);
          g_prefix_error (error, "%s.%s: ", where, key);
          return NULL;
        }
      /* The members of a JSON object have unique names. */
      sim_map_append_variant (map, key, value);
    }
  return g_steal_pointer (&map);
}

/* json-glib writes a double as g_ascii_dtostr makes it and adds ".0" when
 * that text has no '.', which turns 1e22 ("1e+22") into the invalid number
 * 1e+22.0: a file that no process could read again. Those doubles, like
 * infinities and NaN, which JSON has no number for, take the text form. */
static gboolean
json_writes_double (gdouble value)
{
  gchar text[G_ASCII_DTOSTR_BUF_SIZE];

  if (!isfinite (value))
    return FALSE;
  g_ascii_dtostr (text, sizeof text, value);
  return strchr (text, '.') || !strchr (text, 'e');
}

static JsonNode *
value_to_json (GVariant *value)
{
  JsonNode *node = json_node_alloc ();
  guint32 first, second;

  if (g_variant_is_of_type (value, G_VARIANT_TYPE_BOOLEAN))
    return json_node_init_boolean (node, g_variant_get_boolean (value));
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_UINT32))
    return json_node_init_int (node, g_variant_get_uint32 (value));
  /* A fraction or an exponent keeps a double a double when read back. */
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_DOUBLE) &&
      json_writes_double (g_variant_get_double (value)))
    return json_node_init_double (node, g_variant_get_double (value));
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_STRING))
    return json_node_init_string (node, g_variant_get_string (value, NULL));
  if (g_variant_is_of_type (value, G_VARIANT_TYPE ("(uu)")))
    {
      sim_pair_get (value, &first, &second);
      JsonArray *array = json_array_sized_new (2);
      json_array_add_int_element (array, first);
      json_array_add_int_element (array, second);
      json_node_take_array (json_node_init (node, JSON_NODE_ARRAY), array);
      return node;
    }

  JsonObject *object = json_object_new ();
  g_autofree gchar *text = g_variant_print (value, TRUE);
  json_object_set_string_member (object, "gvariant", text);
  json_node_take_object (json_node_init (node, JSON_NODE_OBJECT), object);
  return node;
}

JsonNode *
sim_map_to_json (KivMap *map)
{
  JsonObject *object = json_object_new ();

  for (guint i = 0; i < sim_map_size (map); i++)
    json_object_set_member (object, sim_map_key (map, i),
                            value_to_json (sim_map_value (map, i)));
  JsonNode *node = json_node_init (json_node_alloc (), JSON_NODE_OBJECT);
  json_node_take_object (node, object);
  return node;
}

void
sim_prefix_parse_error (GError **error, const gchar *file)
{
  guint line, column;
  int end = 0;

  /* json-glib reports "<data>:LINE:COLUMN: Parse error: PROBLEM". */
  if (sscanf ((*error)->message, "<data>:%u:%u: %n", &line, &column, &end) == 2 && end > 0)
    {
      const gchar *problem = (*error)->message + end;
      if (g_str_has_prefix (problem, "Parse error: "))
        problem += strlen ("Parse error: ");
      gchar *message = g_strdup_printf ("%s: line %u, column %u: %s", file, line,
                                        column, problem);
      g_free ((*error)->message);
      (*error)->message = message;
    }
  else
    g_prefix_error (error, "%s: ", file);
}

/* An event line is checked as a device file is, and its messages kept to
 * one line as well. */
KivMap *
sim_map_parse_json_line (const gchar *text, gsize length, GError **error)
{
  g_autoptr (JsonParser) parser = json_parser_new_immutable ();
  g_autoptr (GError) local_error = NULL;
  KivMap *map = NULL;

  if (!sim_json_check (text, length, SIM_EVENT_MAX_DEPTH, &local_error))
    g_prefix_error (&local_error, "event: ");
  else if (!json_parser_load_from_data (parser, text, (gssize) length, &local_error))
    sim_prefix_parse_error (&local_error, "event");
  else if (!json_parser_get_root (parser))
    g_set_error_literal (&local_error, KIV_ERROR, SIM_ERROR_FAILED, "event: empty line");
  else
    map = sim_map_from_json (json_parser_get_root (parser), NULL, "event", &local_error);

  if (local_error)
    {
      g_autofree gchar *message = sim_one_line (local_error->message);
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED, message);
    }
  return map;
}
