// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-typing.c: maps to and from JSON objects, each value by the typing
 * rule of devfile/devfile-value.c, so that a map survives a round trip through
 * the device file. */
#include "kiv-sim-json.h"


gchar *
sim_json_path (const gchar *path, const gchar *member)
{
  return path ? g_strdup_printf ("%s.%s", path, member) : g_strdup (member);
}

gchar *
sim_json_key_path (const gchar *where, const gchar *key, gboolean selector)
{
  return selector ? g_strdup_printf ("%s[\"%s\"]", where, key)
                  : g_strdup_printf ("%s.%s", where, key);
}

/* Paths are made only for a message, not for every value read. */
KivMap *
sim_map_read_json (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                   const gchar *member, gboolean selectors, GError **error)
{
  if (token != DEVFILE_JSON_OBJECT)
    {
      g_autofree gchar *where = sim_json_path (path, member);
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "%s: not an object", where);
      return NULL;
    }

  g_autoptr (KivMap) map = kiv_map_new ();
  while (devfile_json_next (reader) == DEVFILE_JSON_STRING)
    {
      /* The key's text goes when the value is read. */
      g_autofree gchar *key = g_strdup (reader->string->str);
      DevfileValue value;
      if (!devfile_value_read_json (reader, devfile_json_next (reader), &value, error))
        {
          g_autofree gchar *where = sim_json_path (path, member);
          g_autofree gchar *entry = sim_json_key_path (where, key, selectors);
          g_prefix_error (error, "%s: ", entry);
          return NULL;
        }
      sim_map_append (map, key, &value);
    }
  sim_map_end_append (map);
  return g_steal_pointer (&map);
}

void
sim_map_write_json (KivMap *map, DevfileJsonWriter *writer)
{
  devfile_json_begin (writer, '{');
  for (guint i = 0; i < sim_map_size (map); i++)
    {
      devfile_json_key (writer, sim_map_key (map, i));
      devfile_value_write_json (sim_map_value (map, i), writer);
    }
  devfile_json_end (writer, '}');
}

gchar *
sim_map_to_json_line (KivMap *map)
{
  GString *text = g_string_new (NULL);
  DevfileJsonWriter writer;

  devfile_json_writer_init (&writer, text, FALSE);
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

  if (!devfile_json_check (text, length, DEVFILE_EVENT_MAX_DEPTH, &local_error))
    g_prefix_error (&local_error, "event: ");
  else
    {
      g_auto (DevfileJsonReader) reader;
      devfile_json_reader_init (&reader, text, length);
      DevfileJsonToken token = devfile_json_next (&reader);
      if (token == DEVFILE_JSON_END)
        g_set_error_literal (&local_error, KIV_ERROR, SIM_ERROR_FAILED, "event: empty line");
      else
        map = sim_map_read_json (&reader, token, NULL, "event", FALSE, &local_error);
    }

  if (local_error)
    {
      g_autofree gchar *message = devfile_one_line (local_error->message);
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED, message);
    }
  return map;
}
