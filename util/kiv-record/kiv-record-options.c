// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-record's options and the values that they set. */
#include "kiv-record.h"
#include "option-values.h"

/* --- Options ------------------------------------------------------------------ */

gchar *output_path;
GPtrArray *selectors; /* the empty one first, then the others once each */
gdouble event_seconds;
GArray *extra_inputs; /* of guint, each once */

static gboolean
add_input (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) data;
  return option_value_add_input (option_name, value, extra_inputs, error);
}

static gboolean
add_selector (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  (void) option_name, (void) data, (void) error;
  option_value_add_once (selectors, value);
  return TRUE;
}

/* A day: longer than any recording of events needs. */
#define MAX_EVENT_SECONDS 86400.0

static gboolean
set_event_seconds (const gchar *option_name, const gchar *value, gpointer data,
                   GError **error)
{
  (void) data;
  return option_value_seconds (option_name, value, 0, MAX_EVENT_SECONDS, &event_seconds, error);
}

/* Option values are taken as the bytes given (G_OPTION_FLAG_FILENAME),
 * whatever the locale: the parser would otherwise convert them from the
 * locale's character set, and in the C locale refuse every byte beyond
 * ASCII without naming the option. */
const GOptionEntry record_option_entries[] = {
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
