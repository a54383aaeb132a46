/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Every library call of the checker goes through call_begin and call_end:
 * its time is kept for the latency report, its deadline is written where
 * the guard reads it, and what GLib logs meanwhile (a critical of a
 * g_return_if_fail, a warning of a release) fails the call's check. */
#include "kiv-compliance.h"

#include <string.h>
#include <sys/mman.h>

/* --- The watch that the guard reads ---------------------------------------- */

static Watch *watch;

/* The mapping is shared and anonymous, so what the checker writes after guard_run's fork is seen
   by the guard in its own copy of the pointer. Fresh pages are zero: the sequence starts even and
   the deadline starts at 0, which means that no call is being made. */
Watch *
watch_new (void)
{
  void *memory = mmap (NULL, sizeof (Watch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
  return memory == MAP_FAILED ? NULL : memory;
}

/* The sequence is odd while the fields change and even once they belong together: from 4 it goes
   to 5, then to 6. This relies on a single writer. Names longer than their arrays are cut, and a
   deadline of 0 marks the time between calls. */
static void
watch_write (gint64 deadline, const gchar *call, const gchar *object)
{
  g_atomic_int_inc (&watch->sequence);
  g_strlcpy (watch->call, call, sizeof watch->call);
  g_strlcpy (watch->object, object, sizeof watch->object);
  watch->deadline = deadline;
  g_atomic_int_inc (&watch->sequence);
}

/* A copy counts only if the sequence was even before it and the same after it. If 6 was read first
   and a write has since made it 8, the copy may mix two calls and is taken again after 100
   microseconds. */
void
watch_read (const Watch *shared, gint64 *deadline, gchar call[64], gchar object[32])
{
  for (;;)
    {
      gint before = g_atomic_int_get (&shared->sequence);
      if (before % 2 == 0)
        {
          *deadline = shared->deadline;
          memcpy (call, shared->call, 64);
          memcpy (object, shared->object, 32);
          if (g_atomic_int_get (&shared->sequence) == before)
            break;
        }
      g_usleep (100);
    }
  call[63] = object[31] = '\0';
}

/* --- What GLib logs during a call ---------------------------------------- */

static GString *logged;

/* Messages below a warning go on to GLib's default writer. Warnings and worse are held in the
   buffer for call_end instead of being printed. */
static GLogWriterOutput
catch_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer data)
{
  (void) data;
  if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)))
    return g_log_writer_default (level, fields, n_fields, data);
  const gchar *domain = NULL, *message = NULL;
  for (gsize i = 0; i < n_fields; i++)
    if (strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
      domain = fields[i].value;
    else if (strcmp (fields[i].key, "MESSAGE") == 0)
      message = fields[i].value;
  /* Only the first message since the buffer was last emptied is kept; later ones are dropped. */
  if (logged->len == 0)
    g_string_append_printf (logged, "%s%s%s", domain ? domain : "", domain ? ": " : "",
                            message ? message : "");
  return G_LOG_WRITER_HANDLED;
}

/* --- Latency ---------------------------------------------------------------- */

typedef struct
{
  gchar *name;
  /* Set by the first call of this name; a wait is exempt from the latency bound. */
  gboolean wait;
  GArray *durations; /* of gint64 microseconds */
  gint64 longest;
  gchar *longest_object;
} CallTimes;

/* Borrows both its keys and its values: the key is the entry's own name, and times_in_order frees
   the entries. */
static GHashTable *times_by_name;
static GPtrArray *times_in_order; /* first called first */

static void
call_times_free (gpointer data)
{
  CallTimes *times = data;
  g_free (times->name);
  g_array_unref (times->durations);
  g_free (times->longest_object);
  g_free (times);
}

/* Must run before the first call_begin, which uses the buffer and the watch set here. GLib takes a
   log writer only once per process. */
void
calls_init (Watch *shared)
{
  watch = shared;
  logged = g_string_new (NULL);
  times_by_name = g_hash_table_new (g_str_hash, g_str_equal);
  times_in_order = g_ptr_array_new_with_free_func (call_times_free);
  g_log_set_writer_func (catch_log, NULL, NULL);
  /* A critical is reported, not fatal, whatever G_DEBUG says. */
  g_log_set_always_fatal (G_LOG_LEVEL_ERROR);
}

/* Calls cannot nest, as there is one watch and one log buffer. The name and object are borrowed
   and must live until call_end. A timeout of 2.5 s puts the deadline 2500000 microseconds after
   the start. */
void
call_begin (Call *call, const gchar *name, const gchar *object, gboolean wait)
{
  *call = (Call) { name, object, g_get_monotonic_time (), wait };
  /* Drops what was logged since the last call, so that it is not blamed on this one. */
  g_string_truncate (logged, 0);
  watch_write (call->start + (gint64) (options.timeout * G_USEC_PER_SEC), name, object);
}

static void
keep_time (const Call *call, gint64 duration)
{
  CallTimes *times = g_hash_table_lookup (times_by_name, call->name);
  if (!times)
    {
      times = g_new0 (CallTimes, 1);
      times->name = g_strdup (call->name);
      times->wait = call->wait;
      times->durations = g_array_new (FALSE, FALSE, sizeof (gint64));
      /* Below any duration, so that even a first call of 0 microseconds sets longest_object. */
      times->longest = -1;
      g_hash_table_insert (times_by_name, times->name, times);
      g_ptr_array_add (times_in_order, times);
    }
  g_array_append_val (times->durations, duration);
  if (duration > times->longest)
    {
      times->longest = duration;
      g_free (times->longest_object);
      times->longest_object = g_strdup (call->object);
    }
}

void
call_end (Call *call)
{
  /* Taken first, so that the bookkeeping below is not counted as the library's time. */
  gint64 duration = g_get_monotonic_time () - call->start;
  /* Clears the deadline before reporting, which must not run against the call's time. */
  watch_write (0, "", "");
  keep_time (call, duration);
  if (logged->len > 0)
    {
      g_autofree gchar *quoted = quote_text (logged->str);
      report_fail (call->object, call->name, "no GLib warning", "%s", quoted);
      g_string_truncate (logged, 0);
    }
}

static gint
compare_durations (gconstpointer a, gconstpointer b)
{
  gint64 x = *(const gint64 *) a, y = *(const gint64 *) b;
  /* A plain difference of two 64-bit values could lose its sign or become 0 when cut to gint. */
  return (x > y) - (x < y);
}

void
calls_report_latency (void)
{
  const gint64 bound = (gint64) (options.latency_bound * G_USEC_PER_SEC);

  for (guint i = 0; i < times_in_order->len; i++)
    {
      CallTimes *times = times_in_order->pdata[i];
      g_array_sort (times->durations, compare_durations);
      /* An entry is made together with its first duration, so the array is not empty. With an even
         count this is the upper of the middle two: index 2 of 4. */
      gint64 median = g_array_index (times->durations, gint64, times->durations->len / 2);
      Result result = !times->wait && times->longest > bound ? RESULT_WARN : RESULT_OK;
      report (result, "latency", times->name,
              "%u %s, median %.3f ms, longest %.3f ms (%s)%s", times->durations->len,
              times->durations->len == 1 ? "call" : "calls", median / 1000.0,
              times->longest / 1000.0, times->longest_object,
              result == RESULT_WARN ? ", longer than the bound" : "");
    }
}

/* --- Answers ------------------------------------------------------------------ */

gchar *
quote_text (const gchar *text)
{
  /* Long enough for any message, short enough for a line. */
  const gsize limit = 160;
  GString *quoted = g_string_new ("'");
  const gchar *at = text;

  /* The limit is tested before each character and counts the opening quote and the escapes, so the
     result can run a few bytes past it. */
  while (*at && quoted->len < limit)
    {
      gunichar c = g_utf8_get_char_validated (at, -1);
      if (c == (gunichar) -1 || c == (gunichar) -2)
        {
          /* Escapes just one byte and tries again at the next, so valid text after a bad byte is
             kept. */
          g_string_append_printf (quoted, "\\x%02x", (guchar) *at);
          at++;
          continue;
        }
      /* A newline becomes \x0a, and a quote or backslash gets a backslash before it, which keeps
         the result on one line. */
      if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\')
        g_string_append_printf (quoted, c == '\'' || c == '\\' ? "\\%c" : "\\x%02x", (int) c);
      else
        g_string_append_unichar (quoted, c);
      at = g_utf8_next_char (at);
    }
  g_string_append (quoted, *at ? "'..." : "'");
  return g_string_free (quoted, FALSE);
}

gchar *
describe_error (const GError *error)
{
  g_autofree gchar *message = quote_text (error->message ? error->message : "");
  return g_strdup_printf ("the error %s (%s, code %d)", message,
                          g_quark_to_string (error->domain), error->code);
}

/* Reports only a failure. A missing message fails too and is shown as ''. */
void
check_error_text (const gchar *object, const gchar *subject, const GError *error)
{
  if (error->message && g_utf8_validate (error->message, -1, NULL))
    return;
  g_autofree gchar *quoted = quote_text (error->message ? error->message : "");
  g_autofree gchar *error_subject = g_strdup_printf ("%s: error message", subject);
  report_fail (object, error_subject, "UTF-8 text", "%s", quoted);
}

/* Sorts an answer into four cases by usable and error. without_error is the result for neither,
   beside_error for both; an error alone is a failure. */
gboolean
judge_answer (const gchar *object, const gchar *subject, const gchar *what, gboolean usable,
              const GError *error, Result without_error, Result beside_error)
{
  if (error)
    check_error_text (object, subject, error);
  g_autofree gchar *described = error ? describe_error (error) : NULL;
  if (usable && !error)
    report (RESULT_OK, object, subject, "gives %s", what);
  else if (!usable && error)
    report_fail (object, subject, what, "%s", described);
  else if (!usable)
    {
      g_autofree gchar *expected = g_strdup_printf ("%s or an error", what);
      if (without_error == RESULT_FAIL)
        report_fail (object, subject, expected, "nothing, and no error");
      else
        report (without_error, object, subject, "nothing, and no error, where %s was expected",
                what);
    }
  else
    {
      g_autofree gchar *expected = g_strdup_printf ("%s without an error", what);
      if (beside_error == RESULT_FAIL)
        report_fail (object, subject, expected, "%s beside it", described);
      else
        report (beside_error, object, subject, "gives %s with %s beside it", what, described);
    }
  /* An error beside a usable answer does not change this: fetch_map still goes on to check such a
     map, and a caller that needs a call without error must test the error itself. */
  return usable;
}
