/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The report: the checker sends each result as one line through a pipe,
 * and the guard prints it, grouped by object, as text or as one JSON
 * document, and counts. */
#include "kiv-compliance.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "devfile-json.h"
#include "stdstreams.h"

/* --- The checker's side -------------------------------------------------- */

static int report_fd = -1;

/* Has to come before the first result: until then report_fd is -1, write fails on it and send_line
   ends the process. */
void
report_to (int fd)
{
  report_fd = fd;
}

/* A field of a line: its backslashes, tabs and line breaks escaped, every
 * other byte as it is. */
static void
append_field (GString *line, const gchar *text)
{
  g_string_append_c (line, '\t');
  /* NULL goes out as an empty field, so the guard cannot tell the two apart; report_add and
     json_member treat them alike. */
  for (const gchar *c = text ? text : ""; *c; c++)
    if (*c == '\\' || *c == '\t' || *c == '\n')
      {
        g_string_append_c (line, '\\');
        /* A tab inside a text becomes a backslash and a "t", which leaves raw tabs to separate
           fields and a raw line break to end the line. */
        g_string_append_c (line, *c == '\t' ? 't' : *c == '\n' ? 'n' : '\\');
      }
    else
      g_string_append_c (line, *c);
}

/* The guard's end of the pipe has gone only when the guard has: the
 * checker then has no one to report to. */
static void
send_line (GString *line)
{
  g_string_append_c (line, '\n');
  /* A pipe may take less than the whole line, so each turn goes on from the first byte not yet
     written. */
  for (gsize done = 0; done < line->len;)
    {
      ssize_t wrote = write (report_fd, line->str + done, line->len - done);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote < 0)
        _exit (1);
      done += (gsize) wrote;
    }
}

/* An R line has seven fields, the tag included, and take_line drops one with fewer. Hence
   expected, got and text are all sent, empty where they do not apply. */
static void
send_result (Result result, const gchar *object, const gchar *subject, const gchar *expected,
             const gchar *got, const gchar *text)
{
  g_autoptr (GString) line = g_string_new ("R");
  g_string_append_printf (line, "\t%d", result);
  append_field (line, object);
  append_field (line, subject);
  append_field (line, expected);
  append_field (line, got);
  append_field (line, text);
  send_line (line);
}

void
report (Result result, const gchar *object, const gchar *subject, const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  send_result (result, object, subject, NULL, NULL, text);
}

/* The format and its arguments make up the got part; expected is sent as it stands. It must not be
   empty, since a filled expected is what makes report_add print "expected ..., got ...". */
void
report_fail (const gchar *object, const gchar *subject, const gchar *expected,
             const gchar *got_format, ...)
{
  va_list args;

  va_start (args, got_format);
  g_autofree gchar *got = g_strdup_vprintf (got_format, args);
  va_end (args);
  send_result (RESULT_FAIL, object, subject, expected, got, NULL);
}

void
report_snapshot (guint id, gboolean running, GVariant *settings)
{
  g_autoptr (GString) line = g_string_new ("S");
  /* Printed with type annotations, so that g_variant_parse gets the same types back: a uint32 5
     without one would be read as an int32. */
  g_autofree gchar *text = g_variant_print (settings, TRUE);
  /* The running field must come out as 1 for a running input, as take_line compares its first
     character with '1'. */
  g_string_append_printf (line, "\t%u\t%d", id, running);
  append_field (line, text);
  send_line (line);
}

void
report_restored (guint id)
{
  g_autoptr (GString) line = g_string_new ("D");
  g_string_append_printf (line, "\t%u", id);
  send_line (line);
}

void
report_finished (void)
{
  g_autoptr (GString) line = g_string_new ("E");
  send_line (line);
}

/* --- The guard's side ------------------------------------------------------ */

static const gchar *const result_words[] = { "ok", "FAIL", "warn", "skip" };

/* The object is NULL until the first group begins, and text and writer are set up for JSON alone. */
struct _Report
{
  gboolean json;
  gchar *object; /* of the group being printed */
  /* Indexed by Result, in the same order as result_words. */
  guint counts[4];
  GString *text; /* the JSON written so far */
  DevfileJsonWriter writer;
};

/* Empties the text after each write, so memory holds just the part not yet printed. A short write
   is passed to stdstreams_note_write and the answer is TRUE all the same. */
static gboolean
flush_json (GString *text, gpointer data)
{
  (void) data;
  stdstreams_note_write (fwrite (text->str, 1, text->len, stdout) == text->len);
  g_string_truncate (text, 0);
  return TRUE;
}

/* The JSON document is opened here, so a report without a single result still comes out whole,
   with an empty "groups". report_finish closes it and frees the report. */
Report *
report_new (gboolean json)
{
  Report *report = g_new0 (Report, 1);
  report->json = json;
  if (json)
    {
      report->text = g_string_new (NULL);
      devfile_json_writer_init (&report->writer, report->text, FALSE);
      report->writer.flush = flush_json;
      devfile_json_begin (&report->writer, '{');
      devfile_json_key (&report->writer, "groups");
      devfile_json_begin (&report->writer, '[');
    }
  return report;
}

/* The attribute has a declaration of its own because GCC does not accept it after the parameter
   list of a definition. */
static void
print_line (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

static void
print_line (const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  stdstreams_note_write (vprintf (format, args) >= 0);
  va_end (args);
}

/* Closes what begin_group opened, innermost first: the "checks" array, then the group's object.
   Callers make sure that a group is open. */
static void
end_json_group (Report *report)
{
  devfile_json_end (&report->writer, ']');
  devfile_json_end (&report->writer, '}');
}

static void
begin_group (Report *report, const gchar *object)
{
  if (report->json)
    {
      if (report->object)
        end_json_group (report);
      devfile_json_begin (&report->writer, '{');
      devfile_json_key (&report->writer, "object");
      devfile_json_string (&report->writer, object);
      devfile_json_key (&report->writer, "checks");
      devfile_json_begin (&report->writer, '[');
    }
  else
    print_line ("%s%s:\n", report->object ? "\n" : "", object);
  /* Freed before the copy is made, so object must not be report->object itself; report_add comes
     here only when the two differ. */
  g_free (report->object);
  report->object = g_strdup (object);
}

static void
json_member (Report *report, const gchar *key, const gchar *value)
{
  /* Left out before the key is written, as a key without a value would break the document. */
  if (!value || !*value)
    return;
  devfile_json_key (&report->writer, key);
  /* The report is UTF-8 whatever the library's texts are. */
  g_autofree gchar *valid = g_utf8_make_valid (value, -1);
  devfile_json_string (&report->writer, valid);
}

/* Results are grouped by adjacency: objects a, b, a in turn give three groups, the last with a's
   heading again. Nothing is sorted or held back. */
void
report_add (Report *report, Result result, const gchar *object, const gchar *subject,
            const gchar *expected, const gchar *got, const gchar *text)
{
  if (g_strcmp0 (report->object, object) != 0)
    begin_group (report, object);
  /* The result indexes both counts and result_words, so it must be one of the four; take_line caps
     what it reads from the pipe. */
  report->counts[result]++;
  if (report->json)
    {
      devfile_json_begin (&report->writer, '{');
      json_member (report, "result", result_words[result]);
      json_member (report, "subject", subject);
      json_member (report, "expected", expected);
      json_member (report, "got", got);
      json_member (report, "text", text);
      devfile_json_end (&report->writer, '}');
      return;
    }
  /* Without an expected value the text is printed in its place, so it must not be NULL then. */
  if (expected && *expected)
    print_line ("\t%s: %s: %s: expected %s, got %s\n", result_words[result], object, subject,
                expected, got);
  else
    print_line ("\t%s: %s: %s: %s\n", result_words[result], object, subject, text);
}

/* The guard's counterpart of report: it adds the result directly, without the pipe, as
   restore_input does. */
void
report_add_printf (Report *report, Result result, const gchar *object, const gchar *subject,
                   const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  report_add (report, result, object, subject, NULL, NULL, text);
}

/* The string belongs to the report and lasts until the next group begins or the report is
   finished; NULL before the first result. */
const gchar *
report_last_object (Report *report)
{
  return report->object;
}

static guint
count_checks (const Report *report)
{
  return report->counts[RESULT_OK] + report->counts[RESULT_FAIL] + report->counts[RESULT_WARN] +
         report->counts[RESULT_SKIP];
}

/* Ends and frees the report, which must not be used afterwards. TRUE means at least one FAIL;
   warnings and skips do not count as failure. */
gboolean
report_finish (Report *report)
{
  const guint *counts = report->counts;
  /* Read now, because counts points into the report that is freed below. */
  gboolean failed = counts[RESULT_FAIL] > 0;

  if (report->json)
    {
      if (report->object)
        end_json_group (report);
      devfile_json_end (&report->writer, ']');
      const struct
      {
        const gchar *key;
        guint count;
      } totals[] = { { "checks", count_checks (report) },
                     { "failed", counts[RESULT_FAIL] },
                     { "warnings", counts[RESULT_WARN] },
                     { "skipped", counts[RESULT_SKIP] } };
      for (gsize i = 0; i < G_N_ELEMENTS (totals); i++)
        {
          devfile_json_key (&report->writer, totals[i].key);
          devfile_json_integer (&report->writer, totals[i].count);
        }
      devfile_json_end (&report->writer, '}');
      /* Added before the writer is finished, as the text is freed right after that. */
      g_string_append_c (report->text, '\n');
      devfile_json_writer_finish (&report->writer);
      g_string_free (report->text, TRUE);
    }
  else
    print_line ("%s%u checks, %u failed, %u warnings\n", report->object ? "\n" : "",
                count_checks (report), counts[RESULT_FAIL], counts[RESULT_WARN]);
  g_free (report->object);
  g_free (report);
  return failed;
}

/* The fields of a line, split at its tabs and unescaped in place; at most
 * max of them. */
static guint
split_fields (gchar *line, gchar **fields, guint max)
{
  guint count = 0;
  /* Unescaping never lengthens the text, so the write position cannot overtake the read position
     and one buffer is enough. */
  gchar *to = line;

  fields[count++] = to;
  for (const gchar *from = line; *from; from++)
    if (*from == '\t' && count < max)
      {
        *to++ = '\0';
        /* Once max fields are begun, a further tab stays in the last one as an ordinary character. */
        fields[count++] = to;
      }
    else if (*from == '\\' && from[1])
      {
        /* Both characters of an escape are consumed together: two backslashes and a "t" give a
           backslash and a "t", not a tab. A lone backslash at the end of the line is kept. */
        from++;
        *to++ = *from == 't' ? '\t' : *from == 'n' ? '\n' : *from;
      }
    else
      *to++ = *from;
  *to = '\0';
  return count;
}

/* One line of the checker's: R (a result), S (a snapshot), D (an input
 * put back) or E (the end). */
static void
take_line (Report *report, gchar *line, const ReportHandlers *handlers)
{
  gchar *fields[7];
  /* Entries past count are not set, so each branch checks count before it reads them. A line that
     fits no branch is ignored. */
  guint count = split_fields (line, fields, G_N_ELEMENTS (fields));

  if (strcmp (fields[0], "R") == 0 && count == 7)
    {
      /* A number above RESULT_SKIP, such as 9, is taken as a skip and stays within the arrays that
         it indexes. */
      guint64 result = g_ascii_strtoull (fields[1], NULL, 10);
      report_add (report, (Result) MIN (result, RESULT_SKIP), fields[2], fields[3], fields[4],
                  fields[5], fields[6]);
    }
  else if (strcmp (fields[0], "S") == 0 && count == 4)
    {
      /* The reference is dropped when this block ends, so a handler that keeps the settings needs
         its own, as snapshots_add takes. Settings that do not parse are passed over. */
      g_autoptr (GVariant) settings
          = g_variant_parse (G_VARIANT_TYPE_VARDICT, fields[3], NULL, NULL, NULL);
      if (settings)
        handlers->snapshot ((guint) g_ascii_strtoull (fields[1], NULL, 10), fields[2][0] == '1',
                            settings, handlers->data);
    }
  else if (strcmp (fields[0], "D") == 0 && count == 2)
    handlers->restored ((guint) g_ascii_strtoull (fields[1], NULL, 10), handlers->data);
  else if (strcmp (fields[0], "E") == 0)
    handlers->finished (handlers->data);
}

/* The caller's buffer may end in the middle of a line. From "E\nR\t1" the E line is taken and
   "R\t1" stays at the front, for the next read to be appended to. Handlers must leave the buffer
   alone while the loop points into it. */
void
report_take_lines (Report *report, GString *text, const ReportHandlers *handlers)
{
  gsize start = 0;

  for (gchar *end; (end = memchr (text->str + start, '\n', text->len - start));)
    {
      *end = '\0';
      take_line (report, text->str + start, handlers);
      start = (gsize) (end - text->str) + 1;
    }
  /* Erased once after the loop, so the remaining tail is moved a single time however many lines
     were taken. */
  g_string_erase (text, 0, (gssize) start);
}
