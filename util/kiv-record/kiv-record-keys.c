// SPDX-License-Identifier: LGPL-2.1-or-later
/* The keys of a map, read from its JSON dump, which is caught from
 * standard output. */
#include "kiv-record.h"
#include "capture.h"

#include <errno.h>
#include <string.h>

/* --- Capturing a dump ---------------------------------------------------- */

static Capture *capture;

gboolean
open_capture (GError **error)
{
  g_autoptr (GError) problem = NULL;

  capture = capture_open ("kiv-record-XXXXXX", &problem);
  if (!capture)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "cannot make the temporary file that captures the map dumps: %s",
                   problem->message);
      return FALSE;
    }
  return TRUE;
}

static void
dump_json (gpointer map)
{
  kiv_map_dump_json (map);
}

/* What kiv_map_dump_json prints for the map; a dump that could not be
 * caught whole, or read back, is named as the map's. */
static gboolean
capture_json_dump (KivMap *map, const gchar *name, GString *text, GError **error)
{
  g_autoptr (GError) problem = NULL;

  if (capture_output (capture, dump_json, map, text, &problem))
    return TRUE;
  int reason = errno;
  if (problem->code == CAPTURE_ERROR_INCOMPLETE)
    {
      g_autofree gchar *what = g_strdup_printf ("cannot capture the JSON dump of %s", name);
      errno = reason;
      return set_errno_error (error, what);
    }
  if (problem->code == CAPTURE_ERROR_READ)
    return set_errno_error (error, "cannot read the captured dump");
  g_propagate_error (error, g_steal_pointer (&problem));
  return FALSE;
}

/* --- The keys of a dump ------------------------------------------------------ */

/* A key of a dump, quoted for a message: a NUL in it as \000. */
static gchar *
quote_key (const GString *key)
{
  g_autoptr (GString) escaped = g_string_new (NULL);

  for (const gchar *at = key->str; at <= key->str + key->len; at += strlen (at) + 1)
    {
      g_autofree gchar *part = g_strescape (at, NULL);
      if (at > key->str)
        g_string_append (escaped, "\\000");
      g_string_append (escaped, part);
    }
  return g_strdup_printf ("'%s'", escaped->str);
}

/* Whether the key can be asked for and held by a device file, else said:
 * a NUL ends the text of a key asked for, and a device file holds UTF-8
 * alone. A key that is not UTF-8 is not recorded with U+FFFD in its
 * bytes: the replay would then answer for a key that the device never
 * had. */
static gboolean
is_recordable_key (const GString *key, const gchar *name)
{
  if (memchr (key->str, '\0', key->len))
    {
      g_autofree gchar *quoted = quote_key (key);
      note ("%s: a key of its JSON dump (%s) holds a NUL character (\\u0000), which no key "
            "asked for can hold: left out", name, quoted);
      return FALSE;
    }
  if (!g_utf8_validate_len (key->str, key->len, NULL))
    {
      g_autofree gchar *quoted = quote_key (key);
      note ("%s: the key %s of its JSON dump is not UTF-8, which a device file cannot hold: "
            "left out", name, quoted);
      return FALSE;
    }
  return TRUE;
}

/* The keys of the map, in the order of its JSON dump, which is read for its
 * keys alone: every value is then asked for with its type, so the values
 * are only passed over, whatever their depth, their numbers or their bytes.
 * A key that cannot be asked for or held is reported and left out with its
 * value. */
GPtrArray *
map_keys (KivMap *map, const gchar *name, GError **error)
{
  g_autoptr (GString) text = g_string_new (NULL);
  g_autoptr (GPtrArray) keys = g_ptr_array_new_with_free_func (g_free);
  g_autoptr (GError) problem = NULL;

  if (kiv_map_empty (map))
    return g_steal_pointer (&keys);
  if (!capture_json_dump (map, name, text, error))
    return NULL;
  if (!devfile_json_check_dump (text->str, text->len, &problem))
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "the JSON dump of %s is not a JSON object (at %s)", name, problem->message);
      return NULL;
    }
  g_auto (DevfileJsonReader) reader;
  devfile_json_reader_init (&reader, text->str, text->len);
  if (devfile_json_next (&reader) != DEVFILE_JSON_OBJECT)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "the JSON dump of %s is not a JSON object (at byte %" G_GSIZE_FORMAT ")", name,
                   strspn (text->str, " \t\r\n") + 1);
      return NULL;
    }
  /* Each key is read into the reader's one buffer and kept at its own
   * size: a map may have many thousands. */
  while (devfile_json_next (&reader) == DEVFILE_JSON_STRING)
    {
      if (is_recordable_key (reader.string, name))
        g_ptr_array_add (keys, g_strndup (reader.string->str, reader.string->len));
      devfile_json_skip (&reader);
    }
  return g_steal_pointer (&keys);
}
