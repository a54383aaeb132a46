// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-input-ctrl's standard streams and failures, by the programs' shared
 * policy (failure.h): output that is lost makes the run a failure,
 * messages keep their place beside the output, and every failure ends the
 * run with one line and status 1. */

#include <cstdarg>
#include <cstdio>

#include "stdstreams.h"

#include "kiv-input-ctrl.h"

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
    stdstreams_note_write (fputs (text, stdout) != EOF);
  else
    stdstreams_print (text);
  stdstreams_flush_output ();
}

/* The tool's warnings and the failures of single steps, which may leave
 * their line open for the failure line that follows. */
G_GNUC_PRINTF (1, 2) void
print_error (const gchar *format, ...)
{
  va_list arguments;
  va_start (arguments, format);
  g_autofree gchar *text = g_strdup_vprintf (format, arguments);
  va_end (arguments);
  failure_message (text);
}

[[noreturn]] void
die_with_new_error (gint code, const gchar *message)
{
  failure_exit (g_error_new (KIV_ERROR, code, "%s", message));
}

/* A library call has failed when it set the error slot. */
void
die_on_error (GError *error)
{
  if (error)
    failure_exit (error);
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

void
unref_if_present (gpointer object)
{
  if (object)
    g_object_unref (object);
}
