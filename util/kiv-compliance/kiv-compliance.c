/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* kiv-compliance: judges the device's libkiv by what kiv-input-ctrl does
 * with each of its answers. It makes every library call that the tool
 * makes, as the tool makes it, on the system and on each input, and prints
 * one line per check: ok, FAIL (what was expected and what came), warn (the
 * tool copes, the vendor should hear of it) or skip. Read-only unless
 * asked: --write rewrites the settings that the tool writes with the values
 * just read, --start-stop stops and starts each input, and every input is
 * put back as it was found, by a guard process that outlives the checker.
 */
#include "kiv-compliance.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "failure.h"
#include "option-values.h"
#include "stdstreams.h"

Options options = { .latency_bound = 1.0, .timeout = 10.0 };

/* --- Options ------------------------------------------------------------------ */

/* A day: longer than any check needs. */
#define MAX_SECONDS 86400.0

static gboolean
add_input (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) data;
  return option_value_add_input (option_name, value, options.inputs, error);
}

static gboolean
add_selector (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) option_name, (void) data, (void) error;
  option_value_add_once (options.selectors, value);
  return TRUE;
}

static gboolean
set_events (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) data;
  return option_value_seconds (option_name, value, 0, MAX_SECONDS, &options.event_seconds, error);
}

/* A bound or a time limit of 0 would judge every call. */
#define LEAST_SECONDS 0.001

static gboolean
set_latency (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) data;
  return option_value_seconds (option_name, value, LEAST_SECONDS, MAX_SECONDS,
                               &options.latency_bound, error);
}

static gboolean
set_timeout (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) data;
  return option_value_seconds (option_name, value, LEAST_SECONDS, MAX_SECONDS, &options.timeout,
                               error);
}

/* Values are taken as the bytes given, whatever the locale. */
static const GOptionEntry entries[] = {
  { "input", 'i', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, (gpointer) add_input,
    "Check input N (repeatable), in place of those that the channels name", "N" },
  { "selector", 's', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, (gpointer) add_selector,
    "Ask each input for the resolutions of selector TEXT (repeatable)", "TEXT" },
  { "events", 'e', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, (gpointer) set_events,
    "Fetch the events that arrive within SECONDS (a fetch consumes them)", "SECONDS" },
  { "write", 'w', 0, G_OPTION_ARG_NONE, &options.write,
    "Rewrite the settings that the tool writes, each with the value just read", NULL },
  { "start-stop", 0, 0, G_OPTION_ARG_NONE, &options.start_stop,
    "Stop and start each input, and put it back as it was", NULL },
  { "latency", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, (gpointer) set_latency,
    "Warn of a call other than a wait that takes longer than SECONDS (default 1)", "SECONDS" },
  { "timeout", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, (gpointer) set_timeout,
    "End the run when a call has not returned after SECONDS (default 10)", "SECONDS" },
  { "json", 0, 0, G_OPTION_ARG_NONE, &options.json, "Write the report as one JSON document",
    NULL },
  { NULL, 0, 0, 0, NULL, NULL, NULL }
};

/* --- The checker ---------------------------------------------------------------- */

/* The inputs to check: those of -i, or those that the channels name. */
static GArray *
inputs_to_check (void)
{
  GArray *named = check_channels ();
  if (options.inputs->len == 0)
    return named;
  g_array_unref (named);
  return g_array_ref (options.inputs);
}

/* The library's dumps come through here and are written as they are,
 * without the conversion to the locale's character set that g_print makes
 * (in the C locale every byte beyond ASCII would become '?'): the checker
 * judges the library's bytes. */
static void
print_as_is (const gchar *text)
{
  fputs (text, stdout);
}

static void
check_all (int report_fd, Watch *watch)
{
  report_to (report_fd);
  calls_init (watch);
  g_set_print_handler (print_as_is);
  /* What the library prints outside the dumps must not reach the report. */
  int null_fd = open ("/dev/null", O_WRONLY);
  if (null_fd >= 0)
    {
      dup2 (null_fd, STDOUT_FILENO);
      close (null_fd);
    }

  Platform platform;
  KivSystem *system = check_system (&platform);
  if (system)
    {
      check_map_operations ();
      if (platform == PLATFORM_UNKNOWN)
        report (RESULT_SKIP, "system", "the channels and inputs",
                "the tool does not run on this platform");
      else
        {
          g_autoptr (GArray) ids = inputs_to_check ();
          g_autoptr (GPtrArray) inputs
              = g_ptr_array_new_with_free_func ((GDestroyNotify) input_check_free);
          for (guint i = 0; i < ids->len; i++)
            g_ptr_array_add (inputs, check_input (g_array_index (ids, guint, i), platform));
          check_events (inputs);
        }
      g_object_unref (system);
    }
  calls_report_latency ();
  report_finished ();
}

/* --- Main ------------------------------------------------------------------------ */

int
main (int argc, char **argv)
{
  GError *error = NULL;

  failure_start (PROGRAM_NAME);
  /* The option parser's help is printed by g_print. */
  g_set_print_handler (stdstreams_print);
  options.inputs = g_array_new (FALSE, FALSE, sizeof (guint));
  options.selectors = g_ptr_array_new_with_free_func (g_free);

  g_autoptr (GOptionContext) context = g_option_context_new (NULL);
  g_option_context_set_summary (context,
                                "Judges the device's video library by what kiv-input-ctrl does "
                                "with its answers.");
  g_option_context_add_main_entries (context, entries, NULL);
  if (!g_option_context_parse (context, &argc, &argv, &error))
    return failure_report (error);
  if (argc > 1)
    return failure_report (g_error_new (G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                                        "unexpected argument '%s'", argv[1]));
  return guard_run (check_all);
}
