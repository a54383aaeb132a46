/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "failure.h"
#include "stdstreams.h"

#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib/gprintf.h>

static const gchar *program = "";

/* TRUE while the last message on standard error has no line end yet. */
static gboolean message_line_open;

/* Set once the run has printed its failure line. */
static gboolean failure_printed;

/* Cleared in a child process, whose output is not the run's. */
static gboolean output_checked = TRUE;

/* SIGXFSZ as the program found it: its default, or ignored by whoever
 * started it, which a program started by exec inherits in turn. */
static void (*inherited_file_size_action) (int) = SIG_DFL;

/* Prints "PROGRAM: " and the text of format, after what standard output
 * holds, as the run's failure line. It is written as it is, without the
 * conversion to the locale's character set that g_printerr makes: a
 * file's name in it stays that name. */
static void G_GNUC_PRINTF (1, 2)
print_failure_line (const gchar *format, ...)
{
  va_list args;

  va_start (args, format);
  g_autofree gchar *message = g_strdup_vprintf (format, args);
  va_end (args);
  stdstreams_flush_output ();
  g_fprintf (stderr, "%s%s: %s\n", message_line_open ? "\n" : "", program, message);
  message_line_open = FALSE;
  failure_printed = TRUE;
}

/* Prints the failure line of lost output: TRUE when output was lost. */
static gboolean
print_lost_output (void)
{
  if (stdstreams_flush_output ())
    return FALSE;
  print_failure_line ("failed to write standard output: %s",
                      g_strerror (stdstreams_output_error ()));
  return TRUE;
}

/* Run at exit: output that was lost makes the run a failure, unless it
 * has failed already. */
static void
fail_on_lost_output (void)
{
  if (output_checked && !failure_printed && print_lost_output ())
    _exit (1);
}

void
failure_start (const gchar *program_name)
{
  program = program_name;
  if (!stdstreams_open_closed ())
    {
      print_failure_line ("cannot open /dev/null");
      exit (1);
    }
  void (*inherited) (int) = signal (SIGXFSZ, SIG_IGN);
  if (inherited != SIG_ERR)
    inherited_file_size_action = inherited;
  atexit (fail_on_lost_output);
}

void
failure_start_child (void)
{
  output_checked = FALSE;
}

void
failure_before_exec (void)
{
  signal (SIGXFSZ, inherited_file_size_action);
}

void
failure_message (const gchar *text)
{
  stdstreams_flush_output ();
  g_printerr ("%s", text);
  message_line_open = *text && text[strlen (text) - 1] != '\n';
}

void
failure_print (const gchar *message)
{
  print_failure_line ("%s", message);
}

int
failure_report (GError *error)
{
  failure_print (error->message);
  g_error_free (error);
  return 1;
}

void
failure_exit (GError *error)
{
  exit (failure_report (error));
}

void
failure_exit_on_lost_output (void)
{
  if (print_lost_output ())
    exit (1);
}
