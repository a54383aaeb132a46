// SPDX-License-Identifier: LGPL-2.1-or-later
/* devfile-json.c: JSON text, read and written without a document in memory.
 *
 * A device file of a few MiB made of small elements takes some 80 bytes per
 * element as a parsed document, more than the device typed from it. So the
 * text is first checked whole, once, without recursion (devfile_json_check), and
 * then read token by token (DevfileJsonReader), the loader typing each value as
 * it comes; what is written back is written the same way (DevfileJsonWriter).
 *
 * The check refuses what is not JSON, naming line and column: 0x10, 01,
 * 'text', comments, raw control characters in strings, unknown escapes,
 * \u0000 (which a C string cannot hold), unpaired surrogate escapes,
 * integers beyond 64 bits, a second document after the first, nesting
 * deeper than the format uses, text that is not UTF-8, and text that is not
 * well formed, named from the grammar's state ("unexpected character `]',
 * expected `,' or `}'"). A map's JSON dump, as a library prints it, is
 * checked by the same grammar with what a library may print beside
 * (devfile_json_check_dump), and its values passed over unread
 * (devfile_json_skip).
 */
#include "devfile-json.h"

#include <math.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

G_DEFINE_QUARK (devfile-error-quark, devfile_error)

typedef struct
{
  const gchar *text;
  const gchar *end;
  const gchar *at;
  const gchar *line_start;
  guint line;
  gboolean dump; /* a map's dump, not a device file */
} Scan;

/* "line L, column C: PROBLEM" at the scan's position, columns in bytes
 * counted from 1 as json-glib counts them; in a dump, which is often one
 * long line, "byte N: PROBLEM". */
static gboolean G_GNUC_PRINTF (3, 4)
refuse (Scan *scan, GError **error, const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *problem = g_strdup_vprintf (format, args);
  va_end (args);
  if (scan->dump)
    g_set_error (error, DEVFILE_ERROR, 1, "byte %" G_GSIZE_FORMAT ": %s",
                 (gsize) (scan->at - scan->text) + 1, problem);
  else
    g_set_error (error, DEVFILE_ERROR, 1, "line %u, column %u: %s", scan->line,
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

static gboolean
is_low_surrogate (gunichar code)
{
  return code >= 0xdc00 && code <= 0xdfff;
}

/* A surrogate escape must be a high one followed by a low one: anything
 * else stands for no character, and json-glib would let a lone low one
 * through into text that is not UTF-8 and read a lone high one as the end
 * of the document. A dump may hold both, and \u0000: its keys are judged
 * by their reader. */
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
  if (scan->dump)
    return TRUE;
  if (code == 0)
    {
      scan->at = escape;
      return refuse (scan, error, "a NUL character (\\u0000)");
    }
  if (code < 0xd800 || code > 0xdfff)
    return TRUE;
  if (is_low_surrogate (code))
    {
      scan->at = escape;
      return refuse (scan, error, "a low surrogate escape without its high surrogate");
    }
  if (scan->end - scan->at >= 6 && scan->at[0] == '\\' && scan->at[1] == 'u' &&
      is_hex (scan->at[2]) && is_hex (scan->at[3]) && is_hex (scan->at[4]) &&
      is_hex (scan->at[5]) && is_low_surrogate (escape_code (scan->at + 2)))
    {
      scan->at += 6;
      return TRUE;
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

/* Whether the token is a number as a library may print one in a dump: one
 * that strtod reads whole, or but for a ".0" after it (json-glib writes
 * 1e22 as 1e+22.0 and an infinity as inf.0). */
static gboolean
is_dump_number (const gchar *token, gsize length)
{
  g_autofree gchar *text = g_strndup (token, length);
  gchar *end;

  g_ascii_strtod (text, &end);
  return end > text && (*end == '\0' || strcmp (end, ".0") == 0);
}

/* The end of a token that begins at: up to the first byte that no number
 * holds. */
static const gchar *
token_end (const gchar *at, const gchar *end)
{
  while (at < end && (g_ascii_isalnum (*at) || strchr ("+-.", *at)))
    at++;
  return at;
}

/* -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? and nothing after it that a
 * number could be read on with; integers also fit in 64 bits. A dump's
 * numbers may also be larger, or of another form that strtod reads. */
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
  const gchar *after = token_end (at, end);
  if ((!ok || after != at) && scan->dump && is_dump_number (start, (gsize) (after - start)))
    at = after;
  else if (!ok || after != at)
    return refuse (scan, error, "not a JSON number: %.*s", (int) MIN (after - start, 40),
                   start);

  /* 19 digits always fit in a gint64; longer ones are checked by value. */
  if (integer && at - digits > 18 && !scan->dump)
    {
      g_autofree gchar *text = g_strndup (start, at - start);
      gint64 value;
      if (!g_ascii_string_to_signed (text, 10, G_MININT64, G_MAXINT64, &value, NULL))
        return refuse (scan, error, "the integer %.40s is too large", text);
    }
  scan->at = at;
  return TRUE;
}

static gsize
word_length (const gchar *at, const gchar *end)
{
  const gchar *start = at;

  while (at < end && (g_ascii_isalnum (*at) || *at == '_'))
    at++;
  return (gsize) (at - start);
}

static gboolean
is_literal (const gchar *word, gsize length)
{
  return (length == 4 && (memcmp (word, "true", 4) == 0 || memcmp (word, "null", 4) == 0)) ||
         (length == 5 && memcmp (word, "false", 5) == 0);
}

/* What the grammar allows next. */
typedef enum
{
  EXPECT_VALUE,
  EXPECT_VALUE_OR_CLOSE, /* after '[' */
  EXPECT_KEY,
  EXPECT_KEY_OR_CLOSE, /* after '{' */
  EXPECT_COLON,
  EXPECT_COMMA_OR_CLOSE,
  EXPECT_END,
} Expect;

/* The scan's grammar: what the next token may be, and the containers that
 * are open, a bit per level (set: an object); levels below the 32nd, which
 * only a dump reaches, a byte each in deeper. */
typedef struct
{
  Expect expect;
  guint depth;
  guint32 objects;
  GByteArray *deeper;
} Grammar;

static gboolean
in_object (const Grammar *grammar)
{
  guint level = grammar->depth - 1;

  if (grammar->depth == 0)
    return FALSE;
  return level < 32 ? (grammar->objects >> level) & 1 : grammar->deeper->data[level - 32];
}

static void
open_level (Grammar *grammar, gboolean object)
{
  guint level = grammar->depth++;

  if (level < 32)
    {
      grammar->objects = (grammar->objects & ~(1u << level)) | ((guint32) object << level);
      return;
    }
  if (!grammar->deeper)
    grammar->deeper = g_byte_array_new ();
  g_byte_array_set_size (grammar->deeper, level - 31);
  grammar->deeper->data[level - 32] = (guint8) object;
}

static gboolean
expects_value (const Grammar *grammar)
{
  return grammar->expect == EXPECT_VALUE || grammar->expect == EXPECT_VALUE_OR_CLOSE;
}

static void
value_done (Grammar *grammar)
{
  grammar->expect = grammar->depth == 0 ? EXPECT_END : EXPECT_COMMA_OR_CLOSE;
}

/* Takes the token c (a string if '"', a number if '-' or a digit, a word if
 * a letter) into the grammar: FALSE where the grammar has no place for it. */
static gboolean
follow_grammar (Grammar *grammar, gchar c)
{
  switch (c)
    {
    case '{':
    case '[':
      if (!expects_value (grammar))
        return FALSE;
      open_level (grammar, c == '{');
      grammar->expect = c == '{' ? EXPECT_KEY_OR_CLOSE : EXPECT_VALUE_OR_CLOSE;
      return TRUE;
    case '}':
    case ']':
      if (grammar->depth == 0 || in_object (grammar) != (c == '}') ||
          !(grammar->expect == EXPECT_COMMA_OR_CLOSE ||
            grammar->expect == (c == '}' ? EXPECT_KEY_OR_CLOSE : EXPECT_VALUE_OR_CLOSE)))
        return FALSE;
      grammar->depth--;
      value_done (grammar);
      return TRUE;
    case ',':
      if (grammar->expect != EXPECT_COMMA_OR_CLOSE)
        return FALSE;
      grammar->expect = in_object (grammar) ? EXPECT_KEY : EXPECT_VALUE;
      return TRUE;
    case ':':
      if (grammar->expect != EXPECT_COLON)
        return FALSE;
      grammar->expect = EXPECT_VALUE;
      return TRUE;
    case '"':
      if (grammar->expect == EXPECT_KEY || grammar->expect == EXPECT_KEY_OR_CLOSE)
        {
          grammar->expect = EXPECT_COLON;
          return TRUE;
        }
      G_GNUC_FALLTHROUGH;
    default:
      if (!expects_value (grammar))
        return FALSE;
      value_done (grammar);
      return TRUE;
    }
}

/* What the grammar expected, for a message. */
static const gchar *
expected (const Grammar *grammar)
{
  switch (grammar->expect)
    {
    case EXPECT_VALUE:
      return "a value";
    case EXPECT_VALUE_OR_CLOSE:
      return "a value or `]'";
    case EXPECT_KEY:
      return "a string key";
    case EXPECT_KEY_OR_CLOSE:
      return "a string key or `}'";
    case EXPECT_COLON:
      return "`:'";
    case EXPECT_COMMA_OR_CLOSE:
      return in_object (grammar) ? "`,' or `}'" : "`,' or `]'";
    case EXPECT_END:
    default:
      return "the end of the text";
    }
}

/* The token that the grammar has no place for, from its first byte c up to
 * the scan's position, and what the grammar expected instead. */
static gboolean
refuse_token (Scan *scan, const Grammar *grammar, const gchar *token, GError **error)
{
  gchar c = *token;
  int length = (int) MIN (scan->at - token, 40);

  scan->at = token;
  if (c == '"')
    return refuse (scan, error, "unexpected string, expected %s", expected (grammar));
  if (c == '-' || g_ascii_isdigit (c))
    return refuse (scan, error, "unexpected number, expected %s", expected (grammar));
  if (g_ascii_isalpha (c))
    return refuse (scan, error, "unexpected word `%.*s', expected %s", length, token,
                   expected (grammar));
  return refuse (scan, error, "unexpected character `%c', expected %s", c, expected (grammar));
}

/* The first byte of the text that is not UTF-8, or a NUL byte, refused with
 * its line and column. */
static gboolean
refuse_encoding (Scan *scan, const gchar *bad, GError **error)
{
  for (const gchar *at = scan->text; at < bad; at++)
    if (*at == '\n')
      {
        scan->line++;
        scan->line_start = at + 1;
      }
  scan->at = bad;
  if (*bad == '\0')
    return refuse (scan, error, "a NUL character");
  return refuse (scan, error, "not UTF-8 text (byte 0x%02x)", (guchar) *bad);
}

/* The character at the scan, which is not ASCII, refused: as a character
 * where it is UTF-8, else as a byte (a dump's text may be neither). */
static gboolean
refuse_character (Scan *scan, GError **error)
{
  gunichar c = g_utf8_get_char_validated (scan->at, scan->end - scan->at);

  if (c == (gunichar) -1 || c == (gunichar) -2)
    return refuse (scan, error, "unexpected byte 0x%02x", (guchar) *scan->at);
  return refuse (scan, error, "unexpected character `%.*s'",
                 (int) (g_utf8_next_char (scan->at) - scan->at), scan->at);
}

/* A word where a value may stand must be one of JSON's three; in a dump it
 * may also be a number that strtod reads (inf, nan), which is then passed. */
static gboolean
check_word (Scan *scan, const gchar *word, GError **error)
{
  if (is_literal (word, (gsize) (scan->at - word)))
    return TRUE;
  const gchar *after = token_end (word, scan->end);
  if (scan->dump && is_dump_number (word, (gsize) (after - word)))
    {
      scan->at = after;
      return TRUE;
    }
  int length = (int) MIN (scan->at - word, 40);
  scan->at = word;
  return refuse (scan, error, "`%.*s' is not true, false or null", length, word);
}

/* The text's tokens against the grammar, containers nested at most
 * max_depth deep. */
static gboolean
check_tokens (Scan *scan, Grammar *grammar, guint max_depth, GError **error)
{
  while (scan->at < scan->end)
    {
      const gchar *token = scan->at;
      gchar c = *scan->at;
      if (c == '\n')
        {
          scan->line++;
          scan->line_start = ++scan->at;
          continue;
        }
      if (c == ' ' || c == '\t' || c == '\r')
        {
          scan->at++;
          continue;
        }
      if (grammar->expect == EXPECT_END)
        return refuse (scan, error, "text after the end of the document");

      gboolean word = FALSE;
      if (strchr ("{}[],:", c))
        {
          if ((c == '{' || c == '[') && expects_value (grammar) && grammar->depth >= max_depth)
            return refuse (scan, error, "nested deeper than %u levels", max_depth);
          scan->at++;
        }
      else if (c == '"')
        {
          if (!check_string (scan, error))
            return FALSE;
        }
      else if (c == '-' || g_ascii_isdigit (c))
        {
          if (!check_number (scan, error))
            return FALSE;
        }
      else if (g_ascii_isalpha (c))
        {
          scan->at += word_length (scan->at, scan->end);
          word = TRUE;
        }
      else if (g_ascii_isprint (c))
        return refuse (scan, error, "unexpected character `%c'", c);
      else if ((guchar) c >= 0x80)
        return refuse_character (scan, error);
      else
        return refuse (scan, error, "unexpected byte 0x%02x", (guchar) c);

      /* The grammar is left as it was for a token that it has no place
       * for. */
      if (!follow_grammar (grammar, c))
        return refuse_token (scan, grammar, token, error);
      if (word && !check_word (scan, token, error))
        return FALSE;
    }
  /* An empty text is the caller's to name; a document cut short is not. */
  if (grammar->expect != EXPECT_END && !(grammar->expect == EXPECT_VALUE && grammar->depth == 0))
    return refuse (scan, error, "unexpected end of the text, expected %s", expected (grammar));
  return TRUE;
}

gboolean
devfile_json_check (const gchar *text, gsize length, guint max_depth, GError **error)
{
  Scan scan = { text, text + length, text, text, 1, FALSE };
  Grammar grammar = { EXPECT_VALUE, 0, 0, NULL };

  g_return_val_if_fail (max_depth < 32, FALSE);

  /* GLib's check takes a NUL byte for text that is not UTF-8. */
  const gchar *bad;
  if (!g_utf8_validate_len (text, length, &bad))
    return refuse_encoding (&scan, bad, error);
  return check_tokens (&scan, &grammar, max_depth, error);
}

gboolean
devfile_json_check_dump (const gchar *text, gsize length, GError **error)
{
  Scan scan = { text, text + length, text, text, 1, TRUE };
  Grammar grammar = { EXPECT_VALUE, 0, 0, NULL };

  /* A NUL byte would end the text of a key that holds it. */
  const gchar *nul = memchr (text, '\0', length);
  if (nul)
    {
      scan.at = nul;
      return refuse (&scan, error, "a NUL character");
    }
  gboolean checked = check_tokens (&scan, &grammar, G_MAXUINT, error);
  if (grammar.deeper)
    g_byte_array_unref (grammar.deeper);
  return checked;
}

/* --- reading ------------------------------------------------------------- */

void
devfile_json_reader_init (DevfileJsonReader *reader, const gchar *text, gsize length)
{
  *reader = (DevfileJsonReader) { text, text + length, g_string_new (NULL), NULL, 0, 0, 0.0 };
}

void
devfile_json_reader_clear (DevfileJsonReader *reader)
{
  g_string_free (reader->string, TRUE);
}

/* The character of a two-character escape, by its letter. */
static gchar
escaped_character (gchar letter)
{
  switch (letter)
    {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default: /* '"', '\\', '/' */
      return letter;
    }
}

/* The letter of the two-character escape of c, or 0 when it has none. */
static gchar
escape_letter (guchar c)
{
  switch (c)
    {
    case '"':
    case '\\':
      return (gchar) c;
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
    }
}

static void
read_escape (DevfileJsonReader *reader)
{
  gchar kind = reader->at[1];

  reader->at += 2;
  if (kind != 'u')
    {
      g_string_append_c (reader->string, escaped_character (kind));
      return;
    }
  gunichar code = escape_code (reader->at);
  reader->at += 4;
  /* A device file's check has seen the low surrogate's escape follow; a
   * dump's has not, and a surrogate alone is then given as its three
   * bytes, which are not UTF-8. Every escape has its four hex digits. */
  if (code >= 0xd800 && code < 0xdc00 && reader->at[0] == '\\' && reader->at[1] == 'u' &&
      is_low_surrogate (escape_code (reader->at + 2)))
    {
      code = 0x10000 + ((code - 0xd800) << 10) + (escape_code (reader->at + 2) - 0xdc00);
      reader->at += 6;
    }
  g_string_append_unichar (reader->string, code);
}

/* The string's text, from its opening quote past its closing one. */
static void
read_string (DevfileJsonReader *reader)
{
  g_string_truncate (reader->string, 0);
  reader->at++;
  while (*reader->at != '"')
    {
      const gchar *run = reader->at;
      while (*reader->at != '"' && *reader->at != '\\')
        reader->at++;
      g_string_append_len (reader->string, run, reader->at - run);
      if (*reader->at == '\\')
        read_escape (reader);
    }
  reader->at++;
}

static DevfileJsonToken
read_number (DevfileJsonReader *reader)
{
  const gchar *start = reader->at;
  gboolean integer = TRUE;

  while (reader->at < reader->end && strchr ("+-.0123456789eE", *reader->at))
    {
      integer = integer && (*reader->at == '-' || g_ascii_isdigit (*reader->at));
      reader->at++;
    }
  reader->token = start;
  reader->token_length = (gsize) (reader->at - start);
  /* The check has left only JSON numbers, their integers within 64 bits;
   * the text ends with a NUL or a delimiter, so strtoll stops in time. */
  if (integer)
    {
      reader->integer = g_ascii_strtoll (start, NULL, 10);
      return DEVFILE_JSON_INTEGER;
    }
  reader->number = g_ascii_strtod (start, NULL);
  return DEVFILE_JSON_DOUBLE;
}

DevfileJsonToken
devfile_json_next (DevfileJsonReader *reader)
{
  while (reader->at < reader->end)
    {
      gchar c = *reader->at;
      switch (c)
        {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case ',':
        case ':':
          reader->at++;
          continue;
        case '{':
          reader->at++;
          return DEVFILE_JSON_OBJECT;
        case '[':
          reader->at++;
          return DEVFILE_JSON_ARRAY;
        case '}':
        case ']':
          reader->at++;
          return DEVFILE_JSON_CLOSE;
        case '"':
          read_string (reader);
          return DEVFILE_JSON_STRING;
        case 't':
          reader->at += 4;
          return DEVFILE_JSON_TRUE;
        case 'f':
          reader->at += 5;
          return DEVFILE_JSON_FALSE;
        case 'n':
          reader->at += 4;
          return DEVFILE_JSON_NULL;
        default:
          return read_number (reader);
        }
    }
  return DEVFILE_JSON_END;
}

/* Past a string, from its opening quote past its closing one. */
static const gchar *
skip_string (const gchar *at)
{
  for (at++; *at != '"'; at++)
    if (*at == '\\')
      at++;
  return at + 1;
}

void
devfile_json_skip (DevfileJsonReader *reader)
{
  gsize depth = 0;

  do
    {
      reader->at += strspn (reader->at, " \t\r\n,:");
      if (reader->at >= reader->end)
        return;
      gchar c = *reader->at;
      if (c == '"')
        reader->at = skip_string (reader->at);
      else if (c == '{' || c == '[')
        {
          depth++;
          reader->at++;
        }
      else if (c == '}' || c == ']')
        {
          /* No value here: the close is the container's, left to read. */
          if (depth == 0)
            return;
          depth--;
          reader->at++;
        }
      else
        reader->at += strcspn (reader->at, " \t\r\n,:]}");
    }
  while (depth > 0);
}

gboolean
devfile_json_get_uint32 (DevfileJsonReader *reader, DevfileJsonToken token, guint32 *value)
{
  if (token != DEVFILE_JSON_INTEGER || reader->integer < 0 || reader->integer > G_MAXUINT32)
    return FALSE;
  *value = (guint32) reader->integer;
  return TRUE;
}

/* --- writing ------------------------------------------------------------- */

/* A block of text that a writer hands on at a time. */
#define FLUSH_BLOCK 65536

void
devfile_json_writer_init (DevfileJsonWriter *writer, GString *text, gboolean pretty)
{
  *writer = (DevfileJsonWriter) { text, pretty, 0, TRUE, FALSE, NULL, NULL, TRUE };
}

static void
flush (DevfileJsonWriter *writer)
{
  if (writer->flushed)
    writer->flushed = writer->flush (writer->text, writer->flush_data);
  g_string_truncate (writer->text, 0);
}

gboolean
devfile_json_writer_finish (DevfileJsonWriter *writer)
{
  if (writer->flush)
    flush (writer);
  return writer->flushed;
}

/* Before a value or a key: the comma after the element before it, and in
 * the pretty form the new line and the indent of its level. */
static void
begin_element (DevfileJsonWriter *writer)
{
  if (writer->flush && writer->text->len >= FLUSH_BLOCK)
    flush (writer);
  if (writer->after_key)
    {
      writer->after_key = FALSE;
      return;
    }
  if (writer->depth == 0)
    return;
  if (!writer->empty)
    g_string_append_c (writer->text, ',');
  writer->empty = FALSE;
  if (writer->pretty)
    {
      g_string_append_c (writer->text, '\n');
      for (guint i = 0; i < writer->depth; i++)
        g_string_append (writer->text, "  ");
    }
}

void
devfile_json_begin (DevfileJsonWriter *writer, gchar bracket)
{
  begin_element (writer);
  g_string_append_c (writer->text, bracket);
  writer->depth++;
  writer->empty = TRUE;
}

void
devfile_json_end (DevfileJsonWriter *writer, gchar bracket)
{
  gboolean had_elements = !writer->empty;

  writer->depth--;
  /* The container closed is an element of the one it is in. */
  writer->empty = FALSE;
  if (writer->pretty && had_elements)
    {
      g_string_append_c (writer->text, '\n');
      for (guint i = 0; i < writer->depth; i++)
        g_string_append (writer->text, "  ");
    }
  g_string_append_c (writer->text, bracket);
}

/* As json-glib escapes a string: the two-character escapes where JSON has
 * them, \u00XX for the other control characters and DEL, the rest as it
 * is. */
static void
append_string (GString *text, const gchar *string)
{
  g_string_append_c (text, '"');
  for (const gchar *at = string; *at; at++)
    {
      guchar c = (guchar) *at;
      gchar letter = escape_letter (c);
      if (letter)
        {
          g_string_append_c (text, '\\');
          g_string_append_c (text, letter);
        }
      else if (c < 0x20 || c == 0x7f)
        g_string_append_printf (text, "\\u%04x", c);
      else
        g_string_append_c (text, (gchar) c);
    }
  g_string_append_c (text, '"');
}

void
devfile_json_key (DevfileJsonWriter *writer, const gchar *key)
{
  begin_element (writer);
  append_string (writer->text, key);
  g_string_append (writer->text, writer->pretty ? " : " : ":");
  writer->after_key = TRUE;
}

void
devfile_json_string (DevfileJsonWriter *writer, const gchar *value)
{
  begin_element (writer);
  append_string (writer->text, value);
}

void
devfile_json_integer (DevfileJsonWriter *writer, gint64 value)
{
  begin_element (writer);
  g_string_append_printf (writer->text, "%" G_GINT64_FORMAT, value);
}

void
devfile_json_boolean (DevfileJsonWriter *writer, gboolean value)
{
  begin_element (writer);
  g_string_append (writer->text, value ? "true" : "false");
}

void
devfile_json_number_text (DevfileJsonWriter *writer, const gchar *text, gsize length)
{
  begin_element (writer);
  g_string_append_len (writer->text, text, (gssize) length);
}

static void
write_null (DevfileJsonWriter *writer)
{
  begin_element (writer);
  g_string_append (writer->text, "null");
}

void
devfile_json_copy (DevfileJsonReader *reader, DevfileJsonToken token, DevfileJsonWriter *writer)
{
  switch (token)
    {
    case DEVFILE_JSON_OBJECT:
      devfile_json_begin (writer, '{');
      while ((token = devfile_json_next (reader)) == DEVFILE_JSON_STRING)
        {
          devfile_json_key (writer, reader->string->str);
          devfile_json_copy (reader, devfile_json_next (reader), writer);
        }
      devfile_json_end (writer, '}');
      break;
    case DEVFILE_JSON_ARRAY:
      devfile_json_begin (writer, '[');
      while ((token = devfile_json_next (reader)) != DEVFILE_JSON_CLOSE)
        devfile_json_copy (reader, token, writer);
      devfile_json_end (writer, ']');
      break;
    case DEVFILE_JSON_STRING:
      devfile_json_string (writer, reader->string->str);
      break;
    case DEVFILE_JSON_INTEGER:
    case DEVFILE_JSON_DOUBLE:
      devfile_json_number_text (writer, reader->token, reader->token_length);
      break;
    case DEVFILE_JSON_TRUE:
    case DEVFILE_JSON_FALSE:
      devfile_json_boolean (writer, token == DEVFILE_JSON_TRUE);
      break;
    case DEVFILE_JSON_NULL:
      write_null (writer);
      break;
    case DEVFILE_JSON_CLOSE:
    case DEVFILE_JSON_END:
      break;
    }
}

/* --- GVariant values ------------------------------------------------------ */

gboolean
devfile_json_double_text (gdouble value, gchar text[DEVFILE_JSON_DOUBLE_SIZE])
{
  if (!isfinite (value))
    return FALSE;
  g_ascii_dtostr (text, G_ASCII_DTOSTR_BUF_SIZE, value);
  if (!strpbrk (text, ".e"))
    strcat (text, ".0");
  return TRUE;
}

/* A double as its JSON number; an infinity or NaN, which has none, is null. */
static void
write_double (DevfileJsonWriter *writer, gdouble value)
{
  gchar text[DEVFILE_JSON_DOUBLE_SIZE];

  if (devfile_json_double_text (value, text))
    devfile_json_number_text (writer, text, strlen (text));
  else
    write_null (writer);
}

/* The decimal text of a value of an integer type, which takes at most 20
 * digits and a sign: FALSE for a value of another type. */
static gboolean
integer_text (GVariant *value, gchar text[24])
{
  gint64 number;

  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BYTE:
      number = g_variant_get_byte (value);
      break;
    case G_VARIANT_CLASS_INT16:
      number = g_variant_get_int16 (value);
      break;
    case G_VARIANT_CLASS_UINT16:
      number = g_variant_get_uint16 (value);
      break;
    case G_VARIANT_CLASS_INT32:
      number = g_variant_get_int32 (value);
      break;
    case G_VARIANT_CLASS_HANDLE:
      number = g_variant_get_handle (value);
      break;
    case G_VARIANT_CLASS_UINT32:
      number = g_variant_get_uint32 (value);
      break;
    case G_VARIANT_CLASS_INT64:
      number = g_variant_get_int64 (value);
      break;
    case G_VARIANT_CLASS_UINT64:
      /* Beyond the range of a gint64, so written as it is. */
      g_snprintf (text, 24, "%" G_GUINT64_FORMAT, g_variant_get_uint64 (value));
      return TRUE;
    default:
      return FALSE;
    }
  g_snprintf (text, 24, "%" G_GINT64_FORMAT, number);
  return TRUE;
}

/* A dictionary key, which JSON holds as a string, of any basic type: a
 * double as the text of its value, which reads back as the same double, so
 * that keys that differ stay apart (an infinity or NaN as its name). */
static gchar *
key_text (GVariant *key)
{
  gchar number[DEVFILE_JSON_DOUBLE_SIZE];

  if (integer_text (key, number))
    return g_strdup (number);
  switch (g_variant_classify (key))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      return g_strdup (g_variant_get_boolean (key) ? "true" : "false");
    case G_VARIANT_CLASS_DOUBLE:
      if (!devfile_json_double_text (g_variant_get_double (key), number))
        g_ascii_dtostr (number, sizeof number, g_variant_get_double (key));
      return g_strdup (number);
    default: /* a string, object path or signature */
      return g_variant_dup_string (key, NULL);
    }
}

#define ROTATE(x, bits) (((x) << (bits)) | ((x) >> (64 - (bits))))

static inline void
sip_round (guint64 v[4])
{
  v[0] += v[1];
  v[1] = ROTATE (v[1], 13) ^ v[0];
  v[0] = ROTATE (v[0], 32);
  v[2] += v[3];
  v[3] = ROTATE (v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = ROTATE (v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = ROTATE (v[1], 17) ^ v[2];
  v[2] = ROTATE (v[2], 32);
}

/* SipHash-1-3 of length bytes under key. */
static guint64
sip_hash (const guint8 *bytes, gsize length, const guint64 key[2])
{
  guint64 v[4] = { key[0] ^ G_GUINT64_CONSTANT (0x736f6d6570736575),
                   key[1] ^ G_GUINT64_CONSTANT (0x646f72616e646f6d),
                   key[0] ^ G_GUINT64_CONSTANT (0x6c7967656e657261),
                   key[1] ^ G_GUINT64_CONSTANT (0x7465646279746573) };
  guint64 word;
  gsize at = 0;

  for (; at + 8 <= length; at += 8)
    {
      memcpy (&word, bytes + at, 8);
      word = GUINT64_FROM_LE (word);
      v[3] ^= word;
      sip_round (v);
      v[0] ^= word;
    }
  word = (guint64) length << 56;
  for (gsize i = 0; at + i < length; i++)
    word |= (guint64) bytes[at + i] << (8 * i);
  v[3] ^= word;
  sip_round (v);
  v[0] ^= word;
  v[2] ^= 0xff;
  for (int i = 0; i < 3; i++)
    sip_round (v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

/* The key of the hash: from the kernel's random source, without waiting
 * for it early in a boot; else from what differs between processes, which
 * a file's author cannot know in advance either. */
static void
draw_hash_key (guint64 key[2])
{
  if (getrandom (key, 2 * sizeof key[0], GRND_NONBLOCK) == 2 * sizeof key[0])
    return;
  guint64 mixed[2] = { (guint64) g_get_real_time () ^ ((guint64) getpid () << 32),
                       (guint64) g_get_monotonic_time () ^ (guint64) (guintptr) key };
  key[0] = sip_hash ((const guint8 *) mixed, sizeof mixed, mixed);
  key[1] = sip_hash ((const guint8 *) key, sizeof key[0], mixed);
}

guint
devfile_key_hash (gconstpointer key)
{
  static guint64 hash_key[2];
  static gsize drawn;

  if (g_once_init_enter (&drawn))
    {
      draw_hash_key (hash_key);
      g_once_init_leave (&drawn, 1);
    }
  guint64 hash = sip_hash (key, strlen (key), hash_key);
  return (guint) (hash ^ (hash >> 32));
}

/* The entries of a dictionary as one object: a key given twice keeps its
 * first place and takes its last value. */
static void
write_dictionary (DevfileJsonWriter *writer, GVariant *dictionary)
{
  gsize n = g_variant_n_children (dictionary);
  g_autoptr (GPtrArray) keys = g_ptr_array_new_full ((guint) n, g_free);
  g_autoptr (GHashTable) last = g_hash_table_new (devfile_key_hash, g_str_equal);
  g_autoptr (GHashTable) written = g_hash_table_new (devfile_key_hash, g_str_equal);

  for (gsize i = 0; i < n; i++)
    {
      g_autoptr (GVariant) entry = g_variant_get_child_value (dictionary, i);
      g_autoptr (GVariant) key = g_variant_get_child_value (entry, 0);
      gchar *text = key_text (key);
      g_ptr_array_add (keys, text);
      g_hash_table_insert (last, text, GSIZE_TO_POINTER (i));
    }
  devfile_json_begin (writer, '{');
  for (gsize i = 0; i < n; i++)
    {
      const gchar *text = g_ptr_array_index (keys, i);
      if (!g_hash_table_add (written, (gpointer) text))
        continue;
      gsize value_at = GPOINTER_TO_SIZE (g_hash_table_lookup (last, text));
      g_autoptr (GVariant) entry = g_variant_get_child_value (dictionary, value_at);
      g_autoptr (GVariant) value = g_variant_get_child_value (entry, 1);
      devfile_json_key (writer, text);
      devfile_json_variant (writer, value);
    }
  devfile_json_end (writer, '}');
}

static void
write_children (DevfileJsonWriter *writer, GVariant *container)
{
  devfile_json_begin (writer, '[');
  for (gsize i = 0, n = g_variant_n_children (container); i < n; i++)
    {
      g_autoptr (GVariant) child = g_variant_get_child_value (container, i);
      devfile_json_variant (writer, child);
    }
  devfile_json_end (writer, ']');
}

void
devfile_json_variant (DevfileJsonWriter *writer, GVariant *value)
{
  g_autoptr (GVariant) child = NULL;
  gchar number[24];

  if (integer_text (value, number))
    {
      devfile_json_number_text (writer, number, strlen (number));
      return;
    }
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      devfile_json_boolean (writer, g_variant_get_boolean (value));
      break;
    case G_VARIANT_CLASS_DOUBLE:
      write_double (writer, g_variant_get_double (value));
      break;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      devfile_json_string (writer, g_variant_get_string (value, NULL));
      break;
    case G_VARIANT_CLASS_VARIANT:
      child = g_variant_get_variant (value);
      devfile_json_variant (writer, child);
      break;
    case G_VARIANT_CLASS_MAYBE:
      child = g_variant_get_maybe (value);
      if (child)
        devfile_json_variant (writer, child);
      else
        write_null (writer);
      break;
    case G_VARIANT_CLASS_ARRAY:
      if (g_variant_type_is_dict_entry (g_variant_type_element (g_variant_get_type (value))))
        write_dictionary (writer, value);
      else
        write_children (writer, value);
      break;
    case G_VARIANT_CLASS_DICT_ENTRY:
      {
        /* One entry alone: the object of that one member. */
        g_autoptr (GVariant) key = g_variant_get_child_value (value, 0);
        g_autoptr (GVariant) entry_value = g_variant_get_child_value (value, 1);
        g_autofree gchar *text = key_text (key);
        devfile_json_begin (writer, '{');
        devfile_json_key (writer, text);
        devfile_json_variant (writer, entry_value);
        devfile_json_end (writer, '}');
      }
      break;
    case G_VARIANT_CLASS_TUPLE:
    default:
      write_children (writer, value);
      break;
    }
}

/* --- messages ------------------------------------------------------------ */

gchar *
devfile_one_line (const gchar *text)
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
