// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-json.c: what json-glib's parser is not told to refuse, refused before
 * the text reaches it.
 *
 * json-glib reads text that is not JSON and reads it silently as something
 * else: 0x10 as 16, 01 and 0777 as numbers, 'text' as a string, comments,
 * raw line breaks in strings, unknown escapes, a second document after the
 * first; integers beyond 64 bits wrap around (2^64 + 5 reads as 5). Its
 * parser also recurses once per level of nesting, so that a deeply nested
 * file overflows the stack. This scan looks at every token once, without
 * recursion, and leaves the grammar (brackets that do not match, a missing
 * comma) and the UTF-8 check to json-glib, whose messages for those are
 * kept.
 */
#include "kiv-sim-private.h"

#include <string.h>

typedef struct
{
  const gchar *text;
  const gchar *end;
  const gchar *at;
  const gchar *line_start;
  guint line;
} Scan;

/* "line L, column C: PROBLEM" at the scan's position, columns in bytes
 * counted from 1 as json-glib counts them. */
static gboolean G_GNUC_PRINTF (3, 4)
refuse (Scan *scan, GError **error, const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *problem = g_strdup_vprintf (format, args);
  va_end (args);
  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "line %u, column %u: %s", scan->line,
               (guint) (scan->at - scan->line_start) + 1, problem);
  return FALSE;
}

static gboolean
is_hex (gchar c)
{
  return g_ascii_isxdigit (c);
}

/* The four hex digits of a \u escape, at. */
static gunichar
escape_code (const gchar *at)
{
  gunichar code = 0;

  for (guint i = 0; i < 4; i++)
    code = code * 16 + (gunichar) g_ascii_xdigit_value (at[i]);
  return code;
}

/* A surrogate escape must be a high one followed by a low one: json-glib
 * lets a lone low one through into text that is not UTF-8, reads a lone
 * high one as the end of the document, and leaks memory on a pair of two
 * low ones. */
static gboolean
check_escape (Scan *scan, GError **error)
{
  const gchar *escape = scan->at;
  gchar kind = scan->at + 1 < scan->end ? scan->at[1] : '\0';

  if (kind && strchr ("\"\\/bfnrt", kind))
    {
      scan->at += 2;
      return TRUE;
    }
  if (kind != 'u')
    return refuse (scan, error, "not a JSON escape in a string");
  for (guint i = 2; i < 6; i++)
    if (escape + i >= scan->end || !is_hex (escape[i]))
      return refuse (scan, error, "a \\u escape needs four hex digits");
  gunichar code = escape_code (escape + 2);
  scan->at += 6;
  if (code < 0xd800 || code > 0xdfff)
    return TRUE;
  if (code >= 0xdc00)
    {
      scan->at = escape;
      return refuse (scan, error, "a low surrogate escape without its high surrogate");
    }
  if (scan->end - scan->at >= 6 && scan->at[0] == '\\' && scan->at[1] == 'u' &&
      is_hex (scan->at[2]) && is_hex (scan->at[3]) && is_hex (scan->at[4]) &&
      is_hex (scan->at[5]))
    {
      gunichar low = escape_code (scan->at + 2);
      if (low >= 0xdc00 && low <= 0xdfff)
        {
          scan->at += 6;
          return TRUE;
        }
    }
  scan->at = escape;
  return refuse (scan, error, "a high surrogate escape without its low surrogate");
}

/* A string, from its opening quote past its closing one. */
static gboolean
check_string (Scan *scan, GError **error)
{
  scan->at++;
  while (scan->at < scan->end && *scan->at != '"')
    {
      if (*scan->at == '\\')
        {
          if (!check_escape (scan, error))
            return FALSE;
        }
      else if ((guchar) *scan->at < 0x20)
        return refuse (scan, error, "a control character in a string (write it as an escape)");
      else
        scan->at++;
    }
  if (scan->at == scan->end)
    return refuse (scan, error, "a string without its closing quote");
  scan->at++;
  return TRUE;
}

static const gchar *
skip_digits (const gchar *at, const gchar *end)
{
  while (at < end && g_ascii_isdigit (*at))
    at++;
  return at;
}

/* -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? and nothing after it that a
 * number could be read on with; integers also fit in 64 bits. */
static gboolean
check_number (Scan *scan, GError **error)
{
  const gchar *start = scan->at, *at = scan->at, *end = scan->end;
  gboolean integer = TRUE;

  if (at < end && *at == '-')
    at++;
  const gchar *digits = at;
  at = skip_digits (at, end);
  gboolean ok = at > digits && (*digits != '0' || at == digits + 1);
  if (ok && at < end && *at == '.')
    {
      const gchar *fraction = ++at;
      at = skip_digits (at, end);
      ok = at > fraction;
      integer = FALSE;
    }
  if (ok && at < end && (*at == 'e' || *at == 'E'))
    {
      at++;
      if (at < end && (*at == '+' || *at == '-'))
        at++;
      const gchar *exponent = at;
      at = skip_digits (at, end);
      ok = at > exponent;
      integer = FALSE;
    }
  const gchar *token_end = at;
  while (token_end < end && (g_ascii_isalnum (*token_end) || strchr ("+-.", *token_end)))
    token_end++;
  if (!ok || token_end != at)
    return refuse (scan, error, "not a JSON number: %.*s", (int) MIN (token_end - start, 40),
                   start);

  /* 19 digits always fit in a gint64; longer ones are checked by value. */
  if (integer && at - digits > 18)
    {
      g_autofree gchar *text = g_strndup (start, at - start);
      gint64 value;
      if (!g_ascii_string_to_signed (text, 10, G_MININT64, G_MAXINT64, &value, NULL))
        return refuse (scan, error, "the integer %.40s is too large", text);
    }
  scan->at = at;
  return TRUE;
}

/* true, false and null; other words are left to json-glib, which refuses
 * them by name. */
static void
skip_word (Scan *scan)
{
  while (scan->at < scan->end && (g_ascii_isalnum (*scan->at) || *scan->at == '_'))
    scan->at++;
}

gboolean
sim_json_check (const gchar *text, gsize length, guint max_depth, GError **error)
{
  Scan scan = { text, text + length, text, text, 1 };
  guint depth = 0;
  gboolean complete = FALSE; /* a whole value at depth 0 has been read */

  const gchar *nul = memchr (text, '\0', length);
  if (nul)
    {
      for (const gchar *at = text; at < nul; at++)
        if (*at == '\n')
          {
            scan.line++;
            scan.line_start = at + 1;
          }
      scan.at = nul;
      return refuse (&scan, error, "a NUL character");
    }
  /* json-glib names the problem of text that is not UTF-8. */
  if (!g_utf8_validate_len (text, length, NULL))
    return TRUE;

  while (scan.at < scan.end)
    {
      gchar c = *scan.at;
      if (c == '\n')
        {
          scan.line++;
          scan.line_start = ++scan.at;
          continue;
        }
      if (c == ' ' || c == '\t' || c == '\r')
        {
          scan.at++;
          continue;
        }
      if (complete)
        return refuse (&scan, error, "text after the end of the document");

      gboolean ok = TRUE;
      if (c == '{' || c == '[')
        {
          if (++depth > max_depth)
            return refuse (&scan, error, "nested deeper than %u levels", max_depth);
          scan.at++;
        }
      else if (c == '}' || c == ']')
        {
          /* An unmatched one is json-glib's to report. */
          if (depth == 0)
            return TRUE;
          depth--;
          scan.at++;
        }
      else if (c == ',' || c == ':')
        scan.at++;
      else if (c == '"')
        ok = check_string (&scan, error);
      else if (c == '-' || g_ascii_isdigit (c))
        ok = check_number (&scan, error);
      else if (g_ascii_isalpha (c))
        skip_word (&scan);
      else if (g_ascii_isprint (c))
        return refuse (&scan, error, "unexpected character `%c'", c);
      else
        return refuse (&scan, error, "unexpected byte 0x%02x", (guchar) c);
      if (!ok)
        return FALSE;
      complete = depth == 0 && c != ',' && c != ':';
    }
  return TRUE;
}

gchar *
sim_one_line (const gchar *text)
{
  GString *line = g_string_sized_new (strlen (text));

  for (const gchar *at = text; *at; at++)
    {
      guchar c = (guchar) *at;
      if (c == '\n')
        g_string_append (line, "\\n");
      else if (c == '\r')
        g_string_append (line, "\\r");
      else if (c == '\t')
        g_string_append (line, "\\t");
      else if (c < 0x20 || c == 0x7f)
        g_string_append_printf (line, "\\x%02x", c);
      else
        g_string_append_c (line, (gchar) c);
    }
  return g_string_free (line, FALSE);
}
