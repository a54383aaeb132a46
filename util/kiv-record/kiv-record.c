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
#include "kiv-record.h"
#include "failure.h"
#include "stdstreams.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

static const gchar program_name[] = "kiv-record";

/* --- Messages ---------------------------------------------------------------- */

static void
print_text (const gchar *text)
{
  /* The library's dumps come through here: written as they are, without
   * the conversion to the locale's character set that g_print would make
   * (in the C locale, every byte beyond ASCII would become '?'). A write
   * that fails keeps its reason for the check at exit. */
  stdstreams_note_write (fputs (text, stdout) != EOF);
}

void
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
gchar *
quote (const gchar *text)
{
  g_autofree gchar *escaped = g_strescape (text, NULL);
  return g_strdup_printf ("'%s'", escaped);
}

gboolean
set_errno_error (GError **error, const gchar *what)
{
  int saved = errno;

  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (saved), "%s: %s", what,
               g_strerror (saved));
  return FALSE;
}

/* The run's failure line, "kiv-record: MESSAGE", on one line whatever the
 * device's texts in it hold; the status to end the run with. */
static int
fail (GError *error)
{
  g_autofree gchar *line = devfile_one_line (error->message);
  failure_print (line);
  g_error_free (error);
  return 1;
}

int
main (int argc, char **argv)
{
  GError *error = NULL;
  /* Without -o, a closed standard output leaves the recording nowhere to
   * go: whether it was is seen before it is opened on /dev/null. */
  gboolean stdout_closed = stdstreams_is_closed (STDOUT_FILENO);

  failure_start (program_name);
  g_set_print_handler (print_text);
  extra_inputs = g_array_new (FALSE, FALSE, sizeof (guint));
  selectors = g_ptr_array_new_with_free_func (g_free);
  g_ptr_array_add (selectors, g_strdup (""));
  faults = g_ptr_array_new_with_free_func ((GDestroyNotify) devfile_fault_free);

  g_autoptr (GOptionContext) context = g_option_context_new (NULL);
  g_option_context_set_summary (context,
                                "Records the device's video inputs into a device file that the "
                                "simulated library replays.");
  g_option_context_add_main_entries (context, record_option_entries, NULL);
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return fail (error);
  if (argc > 1)
    return fail (g_error_new (KIV_ERROR, RECORD_ERROR_CODE, "unexpected argument '%s'", argv[1]));
  if (!check_output (stdout_closed, &error))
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
