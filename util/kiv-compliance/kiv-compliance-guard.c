/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The guard: the parent process, which outlives the checker. It prints
 * what the checker reports, ends a call that has not returned by its
 * deadline, reports a checker that died inside the library, and then puts
 * back every input that the checker changed and did not put back. A signal
 * that ends the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) ends the checker
 * first; SIGKILL ends the guard before it can do anything. */
#include "kiv-compliance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.h"

static const int ending_signals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

static int signal_pipe[2] = { -1, -1 };
static volatile sig_atomic_t caught_signal;

static void
note_signal (int signo)
{
  int saved = errno;
  caught_signal = signo;
  if (write (signal_pipe[1], "", 1) < 0)
    {
      /* The pipe is full: a signal is waiting to be seen already. */
    }
  errno = saved;
}

static void
set_signal_handlers (void (*handler) (int))
{
  struct sigaction action;

  memset (&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset (&action.sa_mask);
  for (gsize i = 0; i < G_N_ELEMENTS (ending_signals); i++)
    sigaction (ending_signals[i], &action, NULL);
}

typedef struct
{
  GHashTable *snapshots;
  gboolean finished;
} GuardState;

static void
on_snapshot (guint id, gboolean running, GVariant *settings, gpointer data)
{
  GuardState *state = data;
  snapshots_add (state->snapshots, id, running, settings);
}

static void
on_restored (guint id, gpointer data)
{
  GuardState *state = data;
  g_hash_table_remove (state->snapshots, GUINT_TO_POINTER (id));
}

static void
on_finished (gpointer data)
{
  GuardState *state = data;
  state->finished = TRUE;
}

/* Reads what the checker has sent; FALSE at its end. */
static gboolean
read_checker (int fd, GString *buffer, Report *report, const ReportHandlers *handlers)
{
  gchar block[8192];
  ssize_t got = read (fd, block, sizeof block);

  if (got < 0)
    return errno == EINTR || errno == EAGAIN;
  if (got == 0)
    return FALSE;
  g_string_append_len (buffer, block, got);
  report_take_lines (report, buffer, handlers);
  return TRUE;
}

/* The poll timeout up to the watched call's deadline, and no more than a
 * second, also while no call is made, since the next call may begin at
 * any time; *late once the deadline has passed. */
static gint
timeout_ms (const Watch *watch, gchar call[64], gchar object[32], gboolean *late)
{
  gint64 deadline;

  watch_read (watch, &deadline, call, object);
  *late = deadline > 0 && g_get_monotonic_time () >= deadline;
  if (deadline == 0)
    return 1000;
  return (gint) CLAMP ((deadline - g_get_monotonic_time ()) / 1000 + 1, 0, 1000);
}

/* The signals that end a process by default, by name. */
static gchar *
signal_name (int signo)
{
  static const struct
  {
    int number;
    const gchar *name;
  } names[] = { { SIGSEGV, "SIGSEGV" }, { SIGBUS, "SIGBUS" },   { SIGABRT, "SIGABRT" },
                { SIGFPE, "SIGFPE" },   { SIGILL, "SIGILL" },   { SIGTRAP, "SIGTRAP" },
                { SIGSYS, "SIGSYS" },   { SIGKILL, "SIGKILL" }, { SIGTERM, "SIGTERM" },
                { SIGINT, "SIGINT" },   { SIGHUP, "SIGHUP" },   { SIGQUIT, "SIGQUIT" },
                { SIGPIPE, "SIGPIPE" }, { SIGALRM, "SIGALRM" }, { SIGXCPU, "SIGXCPU" },
                { SIGXFSZ, "SIGXFSZ" } };
  for (gsize i = 0; i < G_N_ELEMENTS (names); i++)
    if (names[i].number == signo)
      return g_strdup (names[i].name);
  return g_strdup_printf ("signal %d", signo);
}

/* What ended a checker that did not finish. */
static void
report_end (Report *report, int status, gboolean late, const gchar *call, const gchar *object)
{
  const gchar *where = object[0] ? object : report_last_object (report);
  g_autofree gchar *subject = g_strdup (call[0] ? call : PROGRAM_NAME);

  if (!where)
    where = "system";
  if (late)
    {
      g_autofree gchar *expected = g_strdup_printf ("a return within %g s", options.timeout);
      report_add (report, RESULT_FAIL, where, subject, expected,
                  "none: the call was ended, and the run with it", NULL);
    }
  else if (caught_signal)
    {
      g_autofree gchar *name = signal_name (caught_signal);
      report_add_printf (report, RESULT_SKIP, where, "the remaining checks",
                         "the run was ended by %s", name);
    }
  else if (WIFSIGNALED (status))
    {
      g_autofree gchar *name = signal_name (WTERMSIG (status));
      g_autofree gchar *got = g_strdup_printf ("%s, which ended the run", name);
      report_add (report, RESULT_FAIL, where, subject, "a return", got, NULL);
    }
  else
    {
      g_autofree gchar *got = g_strdup_printf ("the process ended with status %d",
                                               WIFEXITED (status) ? WEXITSTATUS (status) : -1);
      report_add (report, RESULT_FAIL, where, subject, "a return", got, NULL);
    }
}

/* The run's failure line for a step of the guard's own that failed. */
static int
fail_with_errno (const gchar *what)
{
  g_autofree gchar *message = g_strdup_printf ("%s: %s", what, g_strerror (errno));
  failure_print (message);
  return 1;
}

int
guard_run (void (*checker) (int report_fd, Watch *watch))
{
  Watch *watch = watch_new ();
  int report_pipe[2];

  if (!watch || pipe (report_pipe) < 0 || pipe (signal_pipe) < 0)
    return fail_with_errno ("cannot set up the checker");
  fcntl (signal_pipe[1], F_SETFL, O_NONBLOCK);
  fflush (stdout);
  set_signal_handlers (note_signal);
  pid_t pid = fork ();
  if (pid < 0)
    return fail_with_errno ("cannot start the checker");
  if (pid == 0)
    {
      /* The checker's standard output goes nowhere: the guard's is the
       * run's, and its exit checks it. */
      failure_start_child ();
      set_signal_handlers (SIG_DFL);
      close (report_pipe[0]);
      close (signal_pipe[0]);
      close (signal_pipe[1]);
      checker (report_pipe[1], watch);
      /* Standard output was written out before the fork: exit's flush
       * repeats nothing of the guard's. */
      exit (0);
    }
  close (report_pipe[1]);
  /* A reader of the report that has gone must not end the guard before
   * the inputs are back: the write fails instead. */
  signal (SIGPIPE, SIG_IGN);

  GuardState state = { snapshots_new (), FALSE };
  const ReportHandlers handlers = { on_snapshot, on_restored, on_finished, &state };
  Report *report = report_new (options.json);
  g_autoptr (GString) buffer = g_string_new (NULL);
  gchar call[64] = "", object[32] = "";
  gboolean late = FALSE, open = TRUE;
  gint64 finished_at = 0;
  while (open && !late && !caught_signal)
    {
      struct pollfd records[] = { { report_pipe[0], POLLIN, 0 }, { signal_pipe[0], POLLIN, 0 } };
      gint timeout = timeout_ms (watch, call, object, &late);
      /* A checker that has sent its end has the time of a call to exit:
       * the library's clean-up runs then. */
      if (state.finished && !finished_at)
        finished_at = g_get_monotonic_time ();
      if (finished_at &&
          g_get_monotonic_time () - finished_at > (gint64) (options.timeout * G_USEC_PER_SEC))
        break;
      if (late || poll (records, G_N_ELEMENTS (records), timeout) <= 0)
        continue;
      if (records[0].revents)
        open = read_checker (report_pipe[0], buffer, report, &handlers);
    }
  if (open)
    kill (pid, SIGKILL);
  /* What the checker sent before its end. */
  while (read_checker (report_pipe[0], buffer, report, &handlers))
    ;
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    ;
  if (!state.finished)
    {
      /* The call that the checker was in when it ended, if any. */
      gint64 deadline;
      watch_read (watch, &deadline, call, object);
      if (deadline == 0)
        call[0] = object[0] = '\0';
      report_end (report, status, late, call, object);
    }
  /* The report so far is out before the library is called again. */
  fflush (stdout);
  restore_inputs (report, state.snapshots);
  g_hash_table_unref (state.snapshots);
  gboolean failed = report_finish (report);
  if (caught_signal)
    {
      fflush (stdout);
      signal (caught_signal, SIG_DFL);
      raise (caught_signal);
    }
  return failed ? 1 : 0;
}
