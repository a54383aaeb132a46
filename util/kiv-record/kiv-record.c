// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-record: records the state of the device's video inputs into a device
 * file that the simulated library replays, so that what a camera in the
 * field shows can be reproduced on a PC.
 *
 * It is written against the library interface alone, as the tool is, and
 * only looks: it never sets, starts or stops anything. The interface cannot
 * list a map's keys, so they are taken from the map's own JSON dump, which
 * the library prints to standard output: the dump is captured in a
 * temporary file, never printed. Every value is then asked for with
 * kiv_map_get_variant, so that its type is exact, and written by the device
 * file's typing rule (devfile/). A call that fails is recorded as a fault of
 * the device file, with the device's message and code.
 *
 * Events are recorded first, for the time asked, then the state, as it is
 * at the end of that time; the document is built in memory and written
 * whole, so that a failure leaves no partial file behind.
 */
#include <kiv.h>

#include "devfile-format.h"
#include "devfile-value.h"
#include "stdstreams.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const gchar program_name[] = "kiv-record";

/* The code of the recorder's own errors, in the library's domain. No caller
 * reads it: each such error ends the run with its message. */
#define RECORD_ERROR_CODE 1

/* --- Options ------------------------------------------------------------------ */

/* Option values are taken as the bytes given, whatever the locale: the
 * parser would otherwise convert them from the locale's character set, and
 * in the C locale refuse every byte beyond ASCII without naming the option. */
static gchar *output_path;
static GPtrArray *selectors; /* the empty one first, then the others once each */
static gdouble event_seconds;
static GArray *extra_inputs; /* of guint */

static gboolean
add_input (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  guint64 number;

  (void) data;
  if (!g_ascii_string_to_unsigned (value, 10, 0, G_MAXUINT32, &number, NULL))
    {
      g_autofree gchar *quoted = g_strescape (value, NULL);
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "%s takes an input number from 0 to 4294967295, not '%s'", option_name,
                   quoted);
      return FALSE;
    }
  guint id = (guint) number;
  g_array_append_val (extra_inputs, id);
  return TRUE;
}

static gboolean
add_selector (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) option_name, (void) data, (void) error;
  for (guint i = 0; i < selectors->len; i++)
    if (strcmp (selectors->pdata[i], value) == 0)
      return TRUE;
  g_ptr_array_add (selectors, g_strdup (value));
  return TRUE;
}

/* Decimal digits with at most one point: what a user means by seconds, and
 * nothing that strtod reads besides (hexadecimal, exponents, infinities). */
static gboolean
is_decimal (const gchar *text)
{
  gboolean digits = FALSE, point = FALSE;

  for (const gchar *c = text; *c; c++)
    if (g_ascii_isdigit (*c))
      digits = TRUE;
    else if (*c == '.' && !point)
      point = TRUE;
    else
      return FALSE;
  return digits;
}

/* A day: longer than any recording of events needs. */
#define MAX_EVENT_SECONDS 86400.0

static gboolean
set_event_seconds (const gchar *option_name, const gchar *value, gpointer data,
                   GError **error)
{
  (void) data;
  event_seconds = is_decimal (value) ? g_ascii_strtod (value, NULL) : -1;
  if (event_seconds >= 0 && event_seconds <= MAX_EVENT_SECONDS)
    return TRUE;
  g_autofree gchar *quoted = g_strescape (value, NULL);
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
               "%s takes decimal SECONDS from 0 to %g, not '%s'", option_name,
               MAX_EVENT_SECONDS, quoted);
  return FALSE;
}

static const GOptionEntry entries[] = {
  { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output_path,
    "Write the device file into FILE, atomically, not to standard output", "FILE" },
  { "input", 'i', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, (gpointer) add_input,
    "Record input N too, whether the channels name it or not", "N" },
  { "selector", 's', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, (gpointer) add_selector,
    "Record the resolutions for selector NAME too (the empty one always)", "NAME" },
  { "events", 'e', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
    (gpointer) set_event_seconds, "Record the events that arrive in SECONDS, then the state",
    "SECONDS" },
  { NULL, 0, 0, 0, NULL, NULL, NULL }
};

/* --- Messages ---------------------------------------------------------------- */

static void
print_text (const gchar *text)
{
  /* The library's dumps come through here: written as they are, without
   * the conversion to the locale's character set that g_print would make
   * (in the C locale, every byte beyond ASCII would become '?'). */
  fputs (text, stdout);
}

/* A line on standard error, progress or a problem. */
static void G_GNUC_PRINTF (1, 2)
note (const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  g_autofree gchar *line = devfile_one_line (text);
  fprintf (stderr, "%s: %s\n", program_name, line);
}

/* A text of the device, quoted for a message: escapes for control
 * characters, bytes beyond ASCII and quotes. */
static gchar *
quote (const gchar *text)
{
  g_autofree gchar *escaped = g_strescape (text, NULL);
  return g_strdup_printf ("'%s'", escaped);
}

/* --- Capturing a dump ---------------------------------------------------- */

/* A temporary file, removed at once, that takes the place of standard
 * output while the library dumps a map; a pipe would fill up and block
 * the one thread that would read it. */
static int capture_fd = -1;

static gboolean
open_capture (GError **error)
{
  g_autofree gchar *path = NULL;
  g_autoptr (GError) problem = NULL;

  capture_fd = g_file_open_tmp ("kiv-record-XXXXXX", &path, &problem);
  if (capture_fd < 0)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "cannot make the temporary file that captures the map dumps: %s",
                   problem->message);
      return FALSE;
    }
  unlink (path);
  return TRUE;
}

static gboolean
set_errno_error (GError **error, const gchar *what)
{
  int saved = errno;

  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved), "%s: %s", what,
               g_strerror (saved));
  return FALSE;
}

static gboolean
read_capture (GString *text, GError **error)
{
  gchar block[4096];
  ssize_t got;

  g_string_truncate (text, 0);
  if (lseek (capture_fd, 0, SEEK_SET) < 0)
    return set_errno_error (error, "cannot read the captured dump");
  while ((got = read (capture_fd, block, sizeof block)) != 0)
    {
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return set_errno_error (error, "cannot read the captured dump");
      g_string_append_len (text, block, got);
    }
  return TRUE;
}

/* What kiv_map_dump_json prints for the map, caught from standard output:
 * the descriptor is pointed at the capture file around the call, and
 * pointed back after it, whatever the library did meanwhile. */
static gboolean
capture_json_dump (KivMap *map, const gchar *name, GString *text, GError **error)
{
  fflush (stdout);
  if (ftruncate (capture_fd, 0) < 0 || lseek (capture_fd, 0, SEEK_SET) < 0)
    return set_errno_error (error, "cannot empty the capture file");
  int saved = dup (STDOUT_FILENO);
  if (saved < 0)
    return set_errno_error (error, "cannot keep standard output");
  if (dup2 (capture_fd, STDOUT_FILENO) < 0)
    {
      close (saved);
      return set_errno_error (error, "cannot capture standard output");
    }
  errno = 0;
  kiv_map_dump_json (map);
  /* A capture file that could not take the whole dump (a full temporary
   * folder, a file size limit) would read as a dump cut short. */
  gboolean captured = fflush (stdout) == 0 && !ferror (stdout);
  /* The failing write may have been the library's. */
  int capture_errno = errno ? errno : EIO;
  clearerr (stdout);
  gboolean restored = dup2 (saved, STDOUT_FILENO) >= 0;
  int restore_errno = errno;
  close (saved);
  if (!restored)
    {
      errno = restore_errno;
      return set_errno_error (error, "cannot restore standard output");
    }
  if (!captured)
    {
      g_autofree gchar *what = g_strdup_printf ("cannot capture the JSON dump of %s", name);
      errno = capture_errno;
      return set_errno_error (error, what);
    }
  return read_capture (text, error);
}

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
static GPtrArray *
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

/* --- Faults ---------------------------------------------------------------- */

static GPtrArray *faults;

/* Text that a device file can hold: UTF-8. Other text is made valid, with
 * U+FFFD for each byte that is not, and the difference reported, naming
 * what the text is (the key, the value of 'KEY') and where. */
static gchar *
device_text (const gchar *text, const gchar *where, const gchar *what)
{
  if (g_utf8_validate (text, -1, NULL))
    return g_strdup (text);
  gchar *valid = g_utf8_make_valid (text, -1);
  g_autofree gchar *quoted = quote (text);
  g_autofree gchar *quoted_valid = quote (valid);
  note ("%s: %s %s is not UTF-8: recorded as %s", where, what, quoted, quoted_valid);
  return valid;
}

/* Where a failed operation is, for messages. */
static gchar *
fault_place (const gchar *op, gint64 input)
{
  if (g_str_has_prefix (op, "input_"))
    return g_strdup_printf ("input %u", (guint) input);
  if (input >= 0)
    return g_strdup_printf ("a channel (recorded as channel %u)", (guint) input);
  return g_strdup (g_str_has_prefix (op, "channel_") ? "the channels" : "the system");
}

/* Records that op failed (error NULL: without an error); input < 0 for an
 * operation that concerns no input, call 0 for a fault of every call. */
static DevfileFault *
add_fault (const gchar *op, gint64 input, guint call, const GError *error)
{
  DevfileFault *fault = devfile_fault_new (devfile_operation (op));
  g_autofree gchar *where = fault_place (op, input);

  devfile_members_add (&fault->members, DEVFILE_FAULT_OP);
  if (input >= 0)
    {
      fault->any_input = FALSE;
      fault->input = (guint32) input;
      devfile_members_add (&fault->members, DEVFILE_FAULT_INPUT);
    }
  fault->call = call;
  if (call > 0)
    devfile_members_add (&fault->members, DEVFILE_FAULT_CALL);
  fault->error = error != NULL;
  if (error)
    {
      devfile_members_add (&fault->members, DEVFILE_FAULT_MESSAGE);
      devfile_members_add (&fault->members, DEVFILE_FAULT_CODE);
      g_autofree gchar *what = g_strdup_printf ("the message of %s", op);
      fault->message = device_text (error->message, where, what);
      fault->code = error->code;
      if (error->code < 0)
        {
          note ("%s: %s failed with the code %d, which a device file cannot hold: recorded as 1",
                where, op, error->code);
          fault->code = 1;
        }
      note ("%s: %s failed: %s (code %d): recorded as a fault", where, op, fault->message,
            fault->code);
    }
  else
    {
      devfile_members_add (&fault->members, DEVFILE_FAULT_ERROR);
      note ("%s: %s failed without an error: recorded as a fault", where, op);
    }
  g_ptr_array_add (faults, fault);
  return fault;
}

static void
write_faults (DevfileJsonWriter *writer)
{
  devfile_json_key (writer, devfile_device_members[DEVFILE_DEVICE_FAULTS]);
  devfile_json_begin (writer, '[');
  for (guint i = 0; i < faults->len; i++)
    devfile_fault_write (faults->pdata[i], writer);
  devfile_json_end (writer, ']');
}

/* --- Maps -------------------------------------------------------------------- */

/* The value under key, as the device file holds it: strings that are not
 * UTF-8 made valid, and reported. FALSE when it cannot be had. */
static gboolean
device_value (KivMap *map, const gchar *key, const gchar *name, DevfileValue *value)
{
  g_autoptr (GVariant) variant = kiv_map_get_variant (map, key, NULL);

  if (!variant)
    {
      g_autofree gchar *quoted = quote (key);
      note ("%s: the key %s of its JSON dump has no value: left out", name, quoted);
      return FALSE;
    }
  devfile_value_set_variant (value, variant);
  /* Strings inside another type come out in its text. */
  g_autofree gchar *printed =
    value->kind == DEVFILE_VALUE_VARIANT ? g_variant_print (value->variant, TRUE) : NULL;
  const gchar *text = value->kind == DEVFILE_VALUE_STRING ? value->string : printed;
  if (!text || g_utf8_validate (text, -1, NULL))
    return TRUE;

  g_autofree gchar *quoted = quote (key);
  g_autofree gchar *what = g_strdup_printf ("the value of %s", quoted);
  gchar *valid = device_text (text, name, what);
  if (value->kind == DEVFILE_VALUE_STRING)
    {
      g_free (value->string);
      value->string = valid;
      return TRUE;
    }
  g_autoptr (GVariant) parsed = g_variant_parse (NULL, valid, NULL, NULL, NULL);
  g_free (valid);
  devfile_value_clear (value);
  if (!parsed)
    {
      note ("%s: the value of %s cannot be made UTF-8: left out", name, quoted);
      return FALSE;
    }
  devfile_value_set_variant (value, parsed);
  return TRUE;
}

/* Whether the value reads back from the device file as it is, else said,
 * for a value that GLib's value text cannot give back. */
static gboolean
value_reads_back (const DevfileValue *value, const gchar *key, const gchar *name)
{
  g_autoptr (GError) problem = NULL;

  if (devfile_value_check (value, &problem))
    return TRUE;
  g_autofree gchar *quoted = quote (key);
  note ("%s: the value of %s would not read back from a device file (%s): left out", name,
        quoted, problem->message);
  return FALSE;
}

/* Writes the map as a JSON object of the device file; FALSE with an error
 * when its keys cannot be had. */
static gboolean
write_map (DevfileJsonWriter *writer, KivMap *map, const gchar *name, GError **error)
{
  g_autoptr (GPtrArray) keys = map_keys (map, name, error);
  if (!keys)
    return FALSE;

  /* A key that a dump names twice is written once. */
  g_autoptr (GHashTable) written = g_hash_table_new (g_str_hash, g_str_equal);
  devfile_json_begin (writer, '{');
  for (guint i = 0; i < keys->len; i++)
    {
      const gchar *key = keys->pdata[i];
      DevfileValue value;
      if (!g_hash_table_add (written, (gpointer) key) || !device_value (map, key, name, &value))
        continue;
      if (!value_reads_back (&value, key, name))
        {
          devfile_value_clear (&value);
          continue;
        }
      g_autofree gchar *device_key = device_text (key, name, "the key");
      devfile_json_key (writer, device_key);
      devfile_value_write_json (&value, writer);
      devfile_value_clear (&value);
    }
  devfile_json_end (writer, '}');
  return TRUE;
}

typedef KivMap *(*MapQuery) (KivInput *input, GError **error);

/* One of the input's maps as a member, or a fault; FALSE when its keys
 * cannot be had. The map, when it came, is handed back in *map. */
static gboolean
record_input_map (DevfileJsonWriter *writer, KivInput *input, guint id, const gchar *member,
                  const gchar *op, MapQuery query, KivMap **map, GError **error)
{
  g_autoptr (GError) call_error = NULL;
  g_autoptr (KivMap) got = query (input, &call_error);

  if (call_error || !got)
    {
      add_fault (op, id, 0, call_error);
      return TRUE;
    }
  g_autofree gchar *name = g_strdup_printf ("input %u's %s map", id, member);
  devfile_json_key (writer, member);
  if (!write_map (writer, got, name, error))
    return FALSE;
  if (map)
    *map = g_steal_pointer (&got);
  return TRUE;
}

/* --- Inputs ------------------------------------------------------------------ */

typedef struct
{
  gint64 delay_ms;
  KivMap *event;
} Event;

typedef struct
{
  guint id;
  KivInput *handle;
  GArray *events; /* of Event */
  gint event_fd;
  guint event_calls;
  guint event_fd_calls;
  gboolean watched;
  guint32 default_rotation;
  GError *rotation_error;
} Input;

static void
input_clear (gpointer data)
{
  Input *input = data;

  g_clear_object (&input->handle);
  g_clear_error (&input->rotation_error);
  if (input->events)
    {
      for (guint i = 0; i < input->events->len; i++)
        g_object_unref (g_array_index (input->events, Event, i).event);
      g_array_unref (input->events);
    }
}

typedef gboolean (*ResolutionQuery) (KivInput *input, const gchar *selector, guint32 *width,
                                     guint32 *height, GError **error);

/* The resolutions for the empty selector and the ones given, as a member
 * of selector to pair. A query succeeds when it returns TRUE, as the tool
 * takes it. A selector that fails as the simulated library fails an
 * unknown one is left out. A device file fails every selector of an input
 * alike or none: when none succeeds, the first failure is recorded as the
 * fault of all; failures that it cannot replay are reported. */
static void
record_resolutions (DevfileJsonWriter *writer, const Input *input, const gchar *member,
                    const gchar *op, ResolutionQuery query)
{
  gboolean written = FALSE;
  guint failures = 0;
  g_autoptr (GError) first_failure = NULL;
  for (guint i = 0; i < selectors->len; i++)
    {
      const gchar *selector = selectors->pdata[i];
      guint32 width = 0, height = 0;
      g_autoptr (GError) error = NULL;
      if (query (input->handle, selector, &width, &height, &error))
        {
          if (!written)
            {
              devfile_json_key (writer, member);
              devfile_json_begin (writer, '{');
              written = TRUE;
            }
          g_autofree gchar *where = g_strdup_printf ("input %u's %s", input->id, member);
          g_autofree gchar *key = device_text (selector, where, "the selector");
          devfile_json_key (writer, key);
          devfile_json_begin (writer, '[');
          devfile_json_integer (writer, width);
          devfile_json_integer (writer, height);
          devfile_json_end (writer, ']');
          continue;
        }
      if (devfile_is_not_found (error, DEVFILE_ABSENT_SELECTOR, input->id, selector))
        continue;
      if (failures++ == 0)
        first_failure = g_steal_pointer (&error);
    }
  if (written)
    devfile_json_end (writer, '}');
  if (failures == 0)
    return;
  if (written)
    note ("input %u: %s failed for %u selectors but not for all, which a device file cannot "
          "replay: they fail as unknown selectors", input->id, op, failures);
  else
    {
      if (failures > 1)
        note ("input %u: %s failed for %u selectors: each fails as the first", input->id, op,
              failures);
      add_fault (op, input->id, 0, first_failure);
    }
}

/* The crop, as the tool takes it: there when the query returns TRUE. */
static void
record_crop (DevfileJsonWriter *writer, const Input *input)
{
  guint32 x = 0, y = 0, w = 0, h = 0;
  g_autoptr (GError) error = NULL;

  if (kiv_input_get_crop (input->handle, &x, &y, &w, &h, &error))
    {
      devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_CROP]);
      devfile_json_begin (writer, '[');
      devfile_json_integer (writer, x);
      devfile_json_integer (writer, y);
      devfile_json_integer (writer, w);
      devfile_json_integer (writer, h);
      devfile_json_end (writer, ']');
      return;
    }
  if (!devfile_is_not_found (error, DEVFILE_ABSENT_CROP, input->id, NULL))
    add_fault ("input_get_crop", input->id, 0, error);
}

/* The default rotation is the rotation map's "default" unless the device
 * file has a script: one is written only when the two differ, so that a
 * replayed change of the rotation still shows. */
static void
record_default_rotation (DevfileJsonWriter *writer, const Input *input, KivMap *rotation)
{
  guint32 value = input->default_rotation;

  if (input->rotation_error)
    {
      add_fault ("input_get_default_rotation", input->id, 0, input->rotation_error);
      return;
    }
  if (value == (rotation ? kiv_map_get_uint32 (rotation, "default", 0) : 0))
    return;
  devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_ROTATION_SCRIPT]);
  devfile_json_begin (writer, '[');
  devfile_json_integer (writer, value);
  devfile_json_end (writer, ']');
}

/* Scripted events: each event is written as one compact line first, as
 * the simulated library sends it, to see that it fits on one; then that
 * line is copied into the document. */
static gboolean
record_events (DevfileJsonWriter *writer, const Input *input, GError **error)
{
  if (!input->events || input->events->len == 0)
    return TRUE;
  devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_EVENTS]);
  devfile_json_begin (writer, '[');
  for (guint i = 0; i < input->events->len; i++)
    {
      const Event *event = &g_array_index (input->events, Event, i);
      g_autofree gchar *name = g_strdup_printf ("input %u's event %u", input->id, i + 1);
      g_autoptr (GString) line = g_string_new (NULL);
      DevfileJsonWriter line_writer;
      devfile_json_writer_init (&line_writer, line, FALSE);
      if (!write_map (&line_writer, event->event, name, error))
        return FALSE;
      if (line->len > DEVFILE_MAX_EVENT_LINE)
        {
          note ("%s has %" G_GSIZE_FORMAT " bytes as a line, more than the %d that an event "
                "may have: left out", name, line->len, DEVFILE_MAX_EVENT_LINE);
          continue;
        }
      devfile_json_begin (writer, '{');
      devfile_json_key (writer, devfile_event_members[DEVFILE_EVENT_DELAY]);
      devfile_json_integer (writer, event->delay_ms);
      devfile_json_key (writer, devfile_event_members[DEVFILE_EVENT_EVENT]);
      g_auto (DevfileJsonReader) reader;
      devfile_json_reader_init (&reader, line->str, line->len);
      devfile_json_copy (&reader, devfile_json_next (&reader), writer);
      devfile_json_end (writer, '}');
    }
  devfile_json_end (writer, ']');
  return TRUE;
}

static gboolean
record_input (DevfileJsonWriter *writer, const Input *input, GError **error)
{
  g_autoptr (KivMap) rotation = NULL;

  devfile_json_begin (writer, '{');
  devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_ID]);
  devfile_json_integer (writer, input->id);
  if (!record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_INFO], "input_get_info",
                         kiv_input_get_info, NULL, error) ||
      !record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_SETTINGS], "input_get_settings",
                         kiv_input_get_settings, NULL, error) ||
      !record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_ROTATION], "input_get_rotation",
                         kiv_input_get_rotation, &rotation, error) ||
      !record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_PALETTE], "input_get_palette",
                         kiv_input_get_palette, NULL, error))
    return FALSE;
  record_crop (writer, input);
  record_resolutions (writer, input, devfile_input_members[DEVFILE_INPUT_RESOLUTION],
                      "input_get_resolution",
                      kiv_input_get_resolution);
  record_resolutions (writer, input, devfile_input_members[DEVFILE_INPUT_RESOLUTION_UNROTATED],
                      "input_get_resolution_unrotated",
                      kiv_input_get_resolution_unrotated);
  record_default_rotation (writer, input, rotation);
  if (!record_events (writer, input, error))
    return FALSE;
  devfile_json_end (writer, '}');
  return TRUE;
}

/* --- Channels and inputs ----------------------------------------------------- */

/* Opens input id for recording, once: an input that the device cannot open
 * is recorded as such (attempted keeps the ids tried). A device file's
 * input is the number it is opened with: one that names itself otherwise
 * is reported. */
static void
open_input (GArray *inputs, GHashTable *attempted, guint id)
{
  g_autoptr (GError) error = NULL;

  if (!g_hash_table_add (attempted, GUINT_TO_POINTER (id)))
    return;
  KivInput *handle = kiv_input_new (id, &error);
  if (handle && !error)
    {
      Input input = { .id = id, .handle = handle, .event_fd = -1 };
      g_array_append_val (inputs, input);
      guint own_id = kiv_input_get_id (handle);
      if (own_id != id)
        note ("input %u: it gives its number as %u, which a device file cannot hold: "
              "recorded as %u", id, own_id, id);
      return;
    }
  g_clear_object (&handle);
  if (!devfile_is_not_found (error, DEVFILE_ABSENT_INPUT, id, NULL))
    add_fault ("input_new", id, 0, error);
}

/* A channel whose info cannot be had: its place in the list, and why. */
typedef struct
{
  guint position;
  GError *error;
} FailedChannel;

static void
failed_channel_clear (gpointer data)
{
  g_clear_error (&((FailedChannel *) data)->error);
}

/* The type.id of each channel that the query for inputs returns, into
 * channels, opening each input named; FALSE when the query returned no
 * list (its failure recorded as a fault). A list that comes with an error
 * is used, as the tool uses it, and the fault recorded as one that returns
 * its list. So is info that comes with an error; a channel whose info
 * cannot be had is kept in failed, to be given an id of its own. */
static gboolean
record_channels (GArray *channels, GArray *inputs, GHashTable *attempted, GArray *failed)
{
  g_autoptr (KivMap) query = kiv_map_new ();
  g_autoptr (GError) error = NULL;

  kiv_map_set_string (query, "key", "input");
  GList *list = kiv_channel_get_filtered (query, &error);
  if (error)
    {
      DevfileFault *fault = add_fault (DEVFILE_LIST_OPERATION, -1, 0, error);
      if (!list)
        return FALSE;
      fault->list = TRUE;
      devfile_members_add (&fault->members, DEVFILE_FAULT_LIST);
    }
  guint position = 0;
  for (GList *item = list; item; item = item->next)
    {
      g_autoptr (GError) info_error = NULL;
      g_autoptr (KivMap) info = kiv_channel_get_info (item->data, &info_error);
      guint id = 0;
      position++;
      if (!info)
        {
          FailedChannel channel = { channels->len, g_steal_pointer (&info_error) };
          g_array_append_val (failed, channel);
        }
      else
        {
          if (info_error)
            note ("channel %u: its info came with an error, which a device file cannot "
                  "hold: the info is recorded as the tool uses it, the error left out: %s",
                  position, info_error->message);
          g_autoptr (GVariant) type_id =
            kiv_map_get_variant (info, "type.id", G_VARIANT_TYPE_UINT32);
          /* As the tool reads it. */
          id = kiv_map_get_uint32 (info, "type.id", 1);
          if (!type_id)
            note ("channel %u: its info has no uint32 \"type.id\": recorded as 1, as the tool "
                  "reads it", position);
          open_input (inputs, attempted, id);
        }
      g_array_append_val (channels, id);
    }
  g_list_free_full (list, g_object_unref);
  return TRUE;
}

/* Gives each channel whose info could not be had an id that no other
 * channel and no input tried uses, from the top of the range down, and
 * records its fault under that id. */
static void
record_failed_channels (GArray *channels, GArray *failed, GHashTable *attempted)
{
  g_autoptr (GHashTable) used = g_hash_table_new (NULL, NULL);
  guint next_id = G_MAXUINT32;

  for (guint i = 0; i < channels->len; i++)
    g_hash_table_add (used, GUINT_TO_POINTER (g_array_index (channels, guint, i)));
  for (guint i = 0; i < failed->len; i++)
    {
      FailedChannel *channel = &g_array_index (failed, FailedChannel, i);
      while (g_hash_table_contains (used, GUINT_TO_POINTER (next_id)) ||
             g_hash_table_contains (attempted, GUINT_TO_POINTER (next_id)))
        next_id--;
      g_array_index (channels, guint, channel->position) = next_id;
      add_fault ("channel_get_info", next_id, 0, channel->error);
      next_id--;
    }
}

/* --- Events ---------------------------------------------------------------------- */

static gint64
elapsed_ms (gint64 start)
{
  return (g_get_monotonic_time () - start) / 1000;
}

/* Asks for the input's event descriptor, as the tool does before each wait;
 * a failure is recorded as the fault of that call, and ends the watch. */
static void
ask_event_fd (Input *input)
{
  g_autoptr (GError) error = NULL;

  input->event_fd_calls++;
  input->event_fd = kiv_input_get_event_fd (input->handle, &error);
  if (error || input->event_fd < 0)
    {
      /* A first call that fails is taken for all. */
      add_fault ("input_get_event_fd", input->id,
                 input->event_fd_calls > 1 ? input->event_fd_calls : 0, error);
      input->watched = FALSE;
    }
}

/* Takes the input's next event after poll said one is there. A failure is
 * recorded as the fault of that call, with an empty event at that time, so
 * that the replay is woken then and fails the same fetch; it ends the
 * watch on the input. */
static void
take_event (Input *input, gint64 start)
{
  g_autoptr (GError) error = NULL;
  KivMap *event = kiv_input_get_event (input->handle, &error);

  input->event_calls++;
  if (error || !event)
    {
      g_clear_object (&event);
      add_fault ("input_get_event", input->id, input->event_calls, error);
      input->watched = FALSE;
      event = kiv_map_new ();
    }
  Event recorded = { elapsed_ms (start), event };
  g_array_append_val (input->events, recorded);
  if (input->watched)
    ask_event_fd (input);
}

/* Watches every input's events for event_seconds, delays counted from the
 * time that every input's event channel is open. */
static void
watch_events (GArray *inputs)
{
  g_autoptr (GArray) fds = g_array_new (FALSE, TRUE, sizeof (struct pollfd));

  for (guint i = 0; i < inputs->len; i++)
    {
      Input *input = &g_array_index (inputs, Input, i);
      input->events = g_array_new (FALSE, FALSE, sizeof (Event));
      input->watched = TRUE;
      ask_event_fd (input);
    }

  note ("recording events for %g s", event_seconds);
  gint64 start = g_get_monotonic_time ();
  gint64 end_ms = (gint64) (event_seconds * 1000);
  for (gint64 left; (left = end_ms - elapsed_ms (start)) > 0;)
    {
      g_array_set_size (fds, inputs->len);
      for (guint i = 0; i < inputs->len; i++)
        {
          const Input *input = &g_array_index (inputs, Input, i);
          struct pollfd watch = { input->watched ? input->event_fd : -1, POLLIN, 0 };
          g_array_index (fds, struct pollfd, i) = watch;
        }
      struct pollfd *polled = &g_array_index (fds, struct pollfd, 0);
      int ready = poll (polled, fds->len, (int) MIN (left, G_MAXINT));
      if (ready < 0 && errno != EINTR)
        break;
      for (guint i = 0; ready > 0 && i < fds->len; i++)
        if (polled[i].fd >= 0 && polled[i].revents)
          take_event (&g_array_index (inputs, Input, i), start);
    }
}

/* --- The device file ----------------------------------------------------------- */

/* Writes the system's info map, or records its fault. */
static gboolean
record_system (DevfileJsonWriter *writer, KivSystem *system, GError **error)
{
  g_autoptr (GError) call_error = NULL;
  g_autoptr (KivMap) info = kiv_system_get_info (system, &call_error);

  if (call_error || !info)
    {
      add_fault ("system_get_info", -1, 0, call_error);
      return TRUE;
    }
  devfile_json_key (writer, devfile_device_members[DEVFILE_DEVICE_SYSTEM]);
  devfile_json_begin (writer, '{');
  devfile_json_key (writer, devfile_system_members[DEVFILE_SYSTEM_INFO]);
  if (!write_map (writer, info, "the system's info map", error))
    return FALSE;
  devfile_json_end (writer, '}');
  return TRUE;
}

static gboolean
record_device (GString *text, guint *input_count, GError **error)
{
  DevfileJsonWriter writer;
  g_autoptr (GError) call_error = NULL;

  devfile_json_writer_init (&writer, text, TRUE);
  devfile_json_begin (&writer, '{');
  g_autoptr (KivSystem) system = kiv_system_new (&call_error);
  if (call_error || !system)
    {
      /* Nothing else can be had; the device fails as it did. */
      add_fault ("system_new", -1, 0, call_error);
      write_faults (&writer);
      devfile_json_end (&writer, '}');
      g_string_append_c (text, '\n');
      *input_count = 0;
      return TRUE;
    }

  g_autoptr (GArray) channels = g_array_new (FALSE, FALSE, sizeof (guint));
  g_autoptr (GArray) inputs = g_array_new (FALSE, FALSE, sizeof (Input));
  g_autoptr (GHashTable) attempted = g_hash_table_new (NULL, NULL);
  g_array_set_clear_func (inputs, input_clear);
  g_autoptr (GArray) failed = g_array_new (FALSE, FALSE, sizeof (FailedChannel));
  g_array_set_clear_func (failed, failed_channel_clear);
  gboolean have_channels = record_channels (channels, inputs, attempted, failed);
  for (guint i = 0; i < extra_inputs->len; i++)
    open_input (inputs, attempted, g_array_index (extra_inputs, guint, i));
  record_failed_channels (channels, failed, attempted);
  if (event_seconds > 0)
    watch_events (inputs);
  /* The default rotations are asked for before anything else is read: a
   * library may look at the device afresh for them (the simulated one does,
   * since another process may change a rotation), and the rest is then read
   * from that one state, not partly from the state before the events. */
  for (guint i = 0; i < inputs->len; i++)
    {
      Input *input = &g_array_index (inputs, Input, i);
      input->default_rotation =
        kiv_input_get_default_rotation (input->handle, &input->rotation_error);
    }

  if (!record_system (&writer, system, error))
    return FALSE;
  devfile_json_key (&writer, devfile_device_members[DEVFILE_DEVICE_INPUTS]);
  devfile_json_begin (&writer, '[');
  for (guint i = 0; i < inputs->len; i++)
    if (!record_input (&writer, &g_array_index (inputs, Input, i), error))
      return FALSE;
  devfile_json_end (&writer, ']');
  if (have_channels)
    {
      devfile_json_key (&writer, devfile_device_members[DEVFILE_DEVICE_CHANNELS]);
      devfile_json_begin (&writer, '[');
      for (guint i = 0; i < channels->len; i++)
        devfile_json_integer (&writer, g_array_index (channels, guint, i));
      devfile_json_end (&writer, ']');
    }
  if (faults->len > 0)
    write_faults (&writer);
  devfile_json_end (&writer, '}');
  g_string_append_c (text, '\n');
  *input_count = inputs->len;
  return TRUE;
}

/* --- The output file ----------------------------------------------------------- */

/* Whether target exists (into st); FALSE with an error when it is anything
 * but a regular file: a device node, a FIFO, a socket or a folder is never
 * replaced by a file. */
static gboolean
check_target (const gchar *target, struct stat *st, gboolean *exists, GError **error)
{
  *exists = lstat (target, st) == 0;
  if (!*exists && errno != ENOENT)
    {
      g_autofree gchar *what = g_strdup_printf ("cannot write %s", output_path);
      return set_errno_error (error, what);
    }
  if (*exists && !S_ISREG (st->st_mode))
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE, "%s is not a regular file: nothing written",
                   output_path);
      return FALSE;
    }
  return TRUE;
}

/* Writes the text whole: FALSE, with errno set, when it could not. */
static gboolean
write_text (FILE *file, const GString *text)
{
  return fwrite (text->str, 1, text->len, file) == text->len && fflush (file) == 0;
}

/* The new file, not yet in place: unnamed where the file system has such
 * files, so that nothing is left of it when the process dies (a kill, a
 * file size limit) before it is complete; else under the name that it is
 * linked to before the rename, which the next run removes. */
static int
open_new_file (const gchar *folder, const gchar *name, gboolean *unnamed)
{
  int fd = open (folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);

  *unnamed = fd >= 0;
  if (fd < 0)
    fd = open (name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd;
}

/* Gives the unnamed file fd the name: through its descriptor where this
 * process may link one, else through /proc. */
static gboolean
link_new_file (int fd, const gchar *name)
{
  if (linkat (fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
    return TRUE;
  g_autofree gchar *path = g_strdup_printf ("/proc/self/fd/%d", fd);
  return linkat (AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

/* Writes the text into the file that output_path names, whole or not at
 * all: a new file beside it, flushed, then renamed over it. An existing
 * file keeps its mode. */
static gboolean
write_output_file (const GString *text, GError **error)
{
  g_autofree gchar *target = devfile_link_target (output_path);
  g_autofree gchar *folder = g_path_get_dirname (target);
  g_autofree gchar *base = g_path_get_basename (target);
  g_autofree gchar *name = g_strdup_printf ("%s/.%s.kiv-record", folder, base);
  g_autofree gchar *what = g_strdup_printf ("cannot write %s", output_path);
  struct stat old;
  gboolean exists, unnamed;

  if (!check_target (target, &old, &exists, error))
    return FALSE;
  /* What a run killed between the link and the rename left. */
  unlink (name);
  int fd = open_new_file (folder, name, &unnamed);
  FILE *file = fd >= 0 ? fdopen (fd, "w") : NULL;
  if (!file)
    {
      int saved = errno;
      if (fd >= 0 && !unnamed)
        unlink (name);
      if (fd >= 0)
        close (fd);
      errno = saved;
      return set_errno_error (error, what);
    }
  gboolean written = write_text (file, text) &&
                     (!exists || fchmod (fd, old.st_mode & 07777) == 0) && fsync (fd) == 0 &&
                     (!unnamed || link_new_file (fd, name));
  int saved = errno;
  if (fclose (file) != 0 && written)
    {
      written = FALSE;
      saved = errno;
    }
  /* The target may have been replaced meanwhile. */
  if (written && !check_target (target, &old, &exists, error))
    {
      unlink (name);
      return FALSE;
    }
  if (!written || rename (name, target) < 0)
    {
      saved = written ? errno : saved;
      if (written || !unnamed)
        unlink (name);
      errno = saved;
      return set_errno_error (error, what);
    }
  return TRUE;
}

/* The recording without the layout's spaces and line breaks. */
static GString *
compact_text (const GString *text)
{
  GString *compact = g_string_sized_new (text->len / 2);
  DevfileJsonWriter writer;
  g_auto (DevfileJsonReader) reader;

  devfile_json_writer_init (&writer, compact, FALSE);
  devfile_json_reader_init (&reader, text->str, text->len);
  devfile_json_copy (&reader, devfile_json_next (&reader), &writer);
  g_string_append_c (compact, '\n');
  return compact;
}

/* A recording that does not fit a device file laid out is written
 * compactly; one that does not fit even so is refused. */
static gboolean
fit_output (GString **text, GError **error)
{
  if ((*text)->len <= DEVFILE_MAX_SIZE)
    return TRUE;
  GString *compact = compact_text (*text);
  gsize laid_out = (*text)->len;
  g_string_free (*text, TRUE);
  *text = compact;
  if (compact->len > DEVFILE_MAX_SIZE)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "the recording has %" G_GSIZE_FORMAT " bytes even without its layout, more "
                   "than the %d that a device file may have: nothing written", compact->len,
                   DEVFILE_MAX_SIZE);
      return FALSE;
    }
  note ("the recording has %" G_GSIZE_FORMAT " bytes laid out, more than the %d that a device "
        "file may have: written without its layout, in %" G_GSIZE_FORMAT, laid_out,
        DEVFILE_MAX_SIZE, compact->len);
  return TRUE;
}

static gboolean
write_output (const GString *text, GError **error)
{
  if (output_path)
    return write_output_file (text, error);
  if (!write_text (stdout, text))
    return set_errno_error (error, "failed to write standard output");
  return TRUE;
}

/* A standard descriptor that is closed at start would be the next file
 * that the library or the capture opens. Whether standard output was is
 * kept: without -o, the recording would have nowhere to go. */
static gboolean stdout_closed;

static gboolean
open_closed_standard_descriptors (void)
{
  stdout_closed = stdstreams_is_closed (STDOUT_FILENO);
  return stdstreams_open_closed ();
}

/* Refuses what the recording cannot go to before anything is recorded: a
 * recording of events may take long. */
static gboolean
check_output (GError **error)
{
  if (!output_path && stdout_closed)
    {
      g_set_error_literal (error, KIV_ERROR, RECORD_ERROR_CODE,
                           "standard output is closed, and the recording goes there without "
                           "-o: nothing recorded");
      return FALSE;
    }
  struct stat st;
  gboolean exists;
  g_autofree gchar *target = output_path ? devfile_link_target (output_path) : NULL;
  return !target || check_target (target, &st, &exists, error);
}

/* Set once the run has printed its failure line, which is its one. */
static gboolean failure_printed;

static int
fail (GError *error)
{
  g_autofree gchar *line = devfile_one_line (error->message);
  fprintf (stderr, "%s: %s\n", program_name, line);
  g_error_free (error);
  failure_printed = TRUE;
  return 1;
}

/* Run at exit, whichever way the run ends (the option parser ends it after
 * its help): a text on standard output that was lost makes the run a
 * failure, unless it has failed already. */
static void
fail_on_lost_output (void)
{
  if (failure_printed || stdstreams_flush_output ())
    return;
  fprintf (stderr, "%s: failed to write standard output: %s\n", program_name,
           g_strerror (stdstreams_output_error ()));
  _exit (1);
}

int
main (int argc, char **argv)
{
  GError *error = NULL;

  if (!open_closed_standard_descriptors ())
    return fail (g_error_new_literal (KIV_ERROR, RECORD_ERROR_CODE, "cannot open /dev/null"));
  atexit (fail_on_lost_output);
  g_set_print_handler (print_text);
  /* A file size limit then fails the write, which is reported, instead of
   * ending the process. */
  signal (SIGXFSZ, SIG_IGN);
  extra_inputs = g_array_new (FALSE, FALSE, sizeof (guint));
  selectors = g_ptr_array_new_with_free_func (g_free);
  g_ptr_array_add (selectors, g_strdup (""));
  faults = g_ptr_array_new_with_free_func ((GDestroyNotify) devfile_fault_free);

  g_autoptr (GOptionContext) context = g_option_context_new (NULL);
  g_option_context_set_summary (context,
                                "Records the device's video inputs into a device file that the "
                                "simulated library replays.");
  g_option_context_add_main_entries (context, entries, NULL);
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return fail (error);
  if (argc > 1)
    return fail (g_error_new (KIV_ERROR, RECORD_ERROR_CODE, "unexpected argument '%s'", argv[1]));
  if (!check_output (&error))
    return fail (error);

  g_autoptr (GString) text = g_string_new (NULL);
  guint input_count;
  if (!open_capture (&error) || !record_device (text, &input_count, &error) ||
      !fit_output (&text, &error) || !write_output (text, &error))
    return fail (error);
  note ("recorded %u %s and %u %s", input_count, input_count == 1 ? "input" : "inputs",
        faults->len, faults->len == 1 ? "fault" : "faults");
  return 0;
}
