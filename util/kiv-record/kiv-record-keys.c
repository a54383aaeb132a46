// SPDX-License-Identifier: LGPL-2.1-or-later
/* The keys of a map, read from its JSON dump. */
#include "kiv-record.h"

#include <string.h>

/* --- The keys of a dump ------------------------------------------------------ */

/* The dump is read for its keys alone: every value is then asked for with
 * its type. So the values are only skipped, counting brackets outside
 * strings, and a value that the library prints is passed over whatever its
 * depth, its numbers or its bytes. */
typedef struct
{
  const gchar *at;
  const gchar *end;
} DumpScanner;

static void
skip_space (DumpScanner *scanner)
{
  while (scanner->at < scanner->end && strchr (" \t\r\n", *scanner->at) && *scanner->at)
    scanner->at++;
}

/* Whether the next character is c, which is then passed. */
static gboolean
take (DumpScanner *scanner, gchar c)
{
  skip_space (scanner);
  if (scanner->at >= scanner->end || *scanner->at != c)
    return FALSE;
  scanner->at++;
  return TRUE;
}

static gint
hex_digits (const gchar *text)
{
  gint value = 0;

  for (int i = 0; i < 4; i++)
    {
      gint digit = g_ascii_xdigit_value (text[i]);
      if (digit < 0)
        return -1;
      value = value * 16 + digit;
    }
  return value;
}

/* The character of a \u escape at the scanner (after the "\u"), with the
 * low surrogate that a high one takes; -1 when it is none. */
static gint32
unicode_escape (DumpScanner *scanner)
{
  gint32 c = scanner->end - scanner->at < 4 ? -1 : hex_digits (scanner->at);
  if (c < 0)
    return -1;
  scanner->at += 4;
  if (c < 0xd800 || c > 0xdfff)
    return c;
  if (c > 0xdbff || scanner->end - scanner->at < 6 || scanner->at[0] != '\\' ||
      scanner->at[1] != 'u')
    return -1;
  gint32 low = hex_digits (scanner->at + 2);
  if (low < 0xdc00 || low > 0xdfff)
    return -1;
  scanner->at += 6;
  return 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
}

/* The string at the scanner (after its quote) into text, if text; its bytes
 * are taken as they are. FALSE when it does not end; *readable FALSE when
 * an escape is not JSON's or makes a NUL, which no key asked for can hold. */
static gboolean
scan_string (DumpScanner *scanner, GString *text, gboolean *readable)
{
  static const gchar escapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";

  *readable = TRUE;
  while (scanner->at < scanner->end)
    {
      gchar c = *scanner->at++;
      if (c == '"')
        return TRUE;
      if (c != '\\')
        {
          if (text)
            g_string_append_c (text, c);
          continue;
        }
      if (scanner->at >= scanner->end)
        return FALSE;
      gchar escape = *scanner->at++;
      const gchar *known = NULL;
      for (guint i = 0; i + 1 < sizeof escapes - 1 && !known; i += 2)
        if (escapes[i] == escape)
          known = &escapes[i + 1];
      if (known)
        {
          if (text)
            g_string_append_c (text, *known);
          continue;
        }
      gint32 unicode = escape == 'u' ? unicode_escape (scanner) : -1;
      if (unicode <= 0)
        *readable = FALSE;
      else if (text)
        g_string_append_unichar (text, (gunichar) unicode);
    }
  return FALSE;
}

/* Passes a member's value: up to the comma or the bracket that closes the
 * object, which is left at the scanner. FALSE when the text ends first. */
static gboolean
skip_value (DumpScanner *scanner)
{
  gsize depth = 0;
  gboolean readable;

  while (scanner->at < scanner->end)
    {
      gchar c = *scanner->at;
      if ((c == ',' || c == '}') && depth == 0)
        return TRUE;
      scanner->at++;
      if (c == '"' && !scan_string (scanner, NULL, &readable))
        return FALSE;
      else if (c == '{' || c == '[')
        depth++;
      else if ((c == '}' || c == ']') && depth-- == 0)
        return FALSE;
    }
  return FALSE;
}

/* The keys of the map, in the order of its JSON dump. A key that cannot be
 * read is reported and left out with its value. */
GPtrArray *
map_keys (KivMap *map, const gchar *name, GError **error)
{
  g_autoptr (GString) text = g_string_new (NULL);
  g_autoptr (GPtrArray) keys = g_ptr_array_new_with_free_func (g_free);

  if (kiv_map_empty (map))
    return g_steal_pointer (&keys);
  if (!capture_json_dump (map, name, text, error))
    return NULL;

  DumpScanner scanner = { text->str, text->str + text->len };
  gboolean complete = take (&scanner, '{');
  gboolean closed = complete && take (&scanner, '}');
  /* Each key is read into one buffer and kept at its own size: a map may
   * have many thousands. */
  g_autoptr (GString) key = g_string_new (NULL);
  while (complete && !closed)
    {
      gboolean readable;
      g_string_truncate (key, 0);
      complete = take (&scanner, '"') && scan_string (&scanner, key, &readable) &&
                 take (&scanner, ':') && skip_value (&scanner);
      if (complete && readable)
        g_ptr_array_add (keys, g_strndup (key->str, key->len));
      else if (complete)
        {
          g_autofree gchar *quoted = quote (key->str);
          note ("%s: a key of its JSON dump (%s) has an escape that no key asked for can "
                "hold: left out", name, quoted);
        }
      if (complete && !take (&scanner, ','))
        complete = closed = take (&scanner, '}');
    }
  skip_space (&scanner);
  if (!complete || scanner.at != scanner.end)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "the JSON dump of %s is not a JSON object (at byte %" G_GSIZE_FORMAT ")", name,
                   (gsize) (scanner.at - text->str) + 1);
      return NULL;
    }
  return g_steal_pointer (&keys);
}
