// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-input-ctrl's standard streams and failures: output that is lost
 * makes the run a failure, messages keep their place beside the output,
 * and every failure ends the run with one line and status 1. */

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <glib/gprintf.h>

#include "stdstreams.h"

#include "kiv-input-ctrl.h"

namespace {

/* TRUE while the last message on standard error has no line end yet. */
gboolean error_line_open = FALSE;

/* Set once the run has printed its failure line, which is its one. */
gboolean failure_printed = FALSE;

/* "kiv-input-ctrl: MESSAGE" on a line of its own. */
void
print_failure_line (const gchar *message)
{
  stdstreams_flush_output ();
  g_fprintf (stderr, "%s%s: %s\n", error_line_open ? "\n" : "", program_name, message);
}

} // namespace

/* Every g_print comes here, the library's and the option parser's too: the
 * text is printed as GLib prints it, and the error of a failed write is
 * kept. ASCII text, as most is, reads the same in every character set that
 * a console uses: it is written as GLib writes it, without the conversion
 * to the locale's character set, whose converter takes some 32 KiB for
 * each print. */
void
print_noting_failure (const gchar *text)
{
  if (g_str_is_ascii (text))
    fputs (text, stdout);
  else
    {
      g_set_print_handler (nullptr);
      g_print ("%s", text);
      g_set_print_handler (print_noting_failure);
    }
  stdstreams_flush_output ();
}

/* Writes out standard output; the error when anything written to it has
 * been lost. */
GError *
lost_output_error ()
{
  if (stdstreams_flush_output ())
    return nullptr;
  return g_error_new (KIV_ERROR, error_code_failed, "failed to write standard output: %s",
                      g_strerror (stdstreams_output_error ()));
}

/* A message on standard error comes after everything printed before it,
 * so that it keeps its place where both streams go into one file. */
G_GNUC_PRINTF (1, 2) void
print_error (const gchar *format, ...)
{
  va_list arguments;
  va_start (arguments, format);
  g_autofree gchar *text = g_strdup_vprintf (format, arguments);
  va_end (arguments);
  stdstreams_flush_output ();
  g_printerr ("%s", text);
  /* No message is empty. */
  error_line_open = text[strlen (text) - 1] != '\n';
}

/* Prints "kiv-input-ctrl: MESSAGE" on standard error and ends the run with
 * status 1. Open handles are left to the end of the process. */
[[noreturn]] void
die_with_error (GError *error)
{
  print_failure_line (error->message);
  g_error_free (error);
  failure_printed = TRUE;
  exit (1);
}

[[noreturn]] void
die_with_new_error (gint code, const gchar *message)
{
  die_with_error (g_error_new (KIV_ERROR, code, "%s", message));
}

/* A library call has failed when it set the error slot. */
void
die_on_error (GError *error)
{
  if (error)
    die_with_error (error);
}

/* For calls whose result the next step needs (an object, a descriptor): a
 * call that returns none without saying why has failed as well. */
void
die_unless_usable (gboolean usable, GError *error)
{
  die_on_error (error);
  if (!usable)
    die_with_new_error (error_code_failed, "unknown error");
}

/* Run at exit, whichever way the run ends (the option parser ends it after
 * the help): output that was lost makes the run a failure, unless it has
 * failed already. */
void
fail_on_lost_output ()
{
  if (failure_printed)
    return;
  g_autoptr (GError) error = lost_output_error ();
  if (!error)
    return;
  print_failure_line (error->message);
  _exit (1);
}

/* A standard descriptor that is closed at start would be the next file the
 * library opens: the tool's output would land in it. */
void
open_closed_standard_descriptors ()
{
  if (!stdstreams_open_closed ())
    die_with_new_error (error_code_failed, "cannot open /dev/null");
}

void
unref_if_present (gpointer object)
{
  if (object)
    g_object_unref (object);
}
