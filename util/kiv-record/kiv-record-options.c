// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-record's options and the values that they set. */
#include "kiv-record.h"

#include <string.h>

/* --- Options ------------------------------------------------------------------ */

/* Option values are taken as the bytes given, whatever the locale: the
 * parser would otherwise convert them from the locale's character set, and
 * in the C locale refuse every byte beyond ASCII without naming the option. */
gchar *output_path;
GPtrArray *selectors; /* the empty one first, then the others once each */
gdouble event_seconds;
GArray *extra_inputs; /* of guint */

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
