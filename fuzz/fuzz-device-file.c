// SPDX-License-Identifier: LGPL-2.1-or-later
/* fuzz-device-file.c: a libFuzzer target for the simulated library's loader
 * of device files.
 *
 * Any text either loads or fails with one "Bad device file" error, without a
 * crash, a leak or undefined behaviour. The loader reads the text token by
 * token once a check has passed it as one well-formed JSON document, so
 * that check must accept exactly what a strict JSON parser (jansson)
 * accepts, but for the differences that the format makes on purpose. What
 * loads must also survive what the library does with it later: every map is
 * written as JSON text and must read back to the same typed values, every
 * scripted event is sent as its JSON text and must read back as a map, and
 * the whole device written back must load to the same device and be written
 * back the same.
 */
#include "kiv-sim-json.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jansson.h>

/* Ends the run so that libFuzzer keeps the input: g_error's trap is no
 * signal that it catches. */
static void G_GNUC_NORETURN
disagree (const gchar *what, const gchar *message)
{
  fprintf (stderr, "%s: %s\n", what, message);
  abort ();
}

/* Whether the text is only blanks: no document, which the check passes for
 * the loader to name ("empty document"). */
static gboolean
is_blank (const gchar *text, size_t size)
{
  for (size_t i = 0; i < size; i++)
    if (!strchr (" \t\r\n", text[i]) || text[i] == '\0')
      return FALSE;
  return TRUE;
}

/* The check passes what jansson reads as one document of any kind, and
 * refuses what jansson refuses. Differences on purpose: an empty text, which
 * the loader names itself; nesting deeper than the format uses, which the
 * check refuses; a number beyond a double's range, which reads as an
 * infinity; and a NUL byte, which the check refuses wherever it stands and
 * jansson reads, in some places, as the end of the text. Lone surrogate
 * escapes, \u0000 and integers beyond 64 bits both refuse. */
static void
check_as_strict_parser (const gchar *text, size_t size)
{
  g_autoptr (GError) error = NULL;
  gboolean checked = devfile_json_check (text, size, DEVFILE_MAX_DEPTH, &error);
  json_error_t strict_error;
  json_t *strict = json_loadb (text, size, JSON_DECODE_ANY, &strict_error);

  if (strict)
    json_decref (strict);
  if (checked && !strict)
    {
      if (is_blank (text, size) || strstr (strict_error.text, "real number overflow"))
        return;
      disagree ("the check passed what jansson refuses", strict_error.text);
    }
  if (!checked && strict && !strstr (error->message, "nested deeper than") &&
      !memchr (text, '\0', size))
    disagree ("the check refused what jansson reads", error->message);
}

/* The map written as the library writes it, read back and compared by its
 * typed text, which tells 0.0 from -0.0 and uint32 1 from int32 1. */
static void
check_map_round_trip (KivMap *map)
{
  g_autofree gchar *line = sim_map_to_json_line (map);
  g_autoptr (GError) error = NULL;
  g_autoptr (KivMap) again = sim_map_parse_json_line (line, strlen (line), &error);
  g_assert_no_error (error);

  g_autofree gchar *before = sim_map_print_sorted (map);
  g_autofree gchar *after = sim_map_print_sorted (again);
  g_assert_cmpstr (before, ==, after);
}

static void
check_events_read_back (GArray *events)
{
  for (guint i = 0; events && i < events->len; i++)
    {
      const gchar *line = g_array_index (events, SimEvent, i).line;
      g_autoptr (GError) error = NULL;
      g_autoptr (KivMap) event = sim_map_parse_json_line (line, strlen (line), &error);
      g_assert_no_error (error);
      g_assert_nonnull (event);
    }
}

static void
describe_map (GString *text, const gchar *name, KivMap *map)
{
  g_autofree gchar *typed = sim_map_print_sorted (map);
  g_string_append_printf (text, "%s %s\n", name, typed);
}

static void
describe_array (GString *text, const gchar *name, GArray *values)
{
  g_string_append (text, name);
  for (guint i = 0; values && i < values->len; i++)
    g_string_append_printf (text, " %u", g_array_index (values, guint32, i));
  g_string_append_c (text, '\n');
}

static void
describe_input (GString *text, SimInput *input)
{
  const guint32 *crop = sim_input_crop (input);
  GArray *events = sim_input_events (input);

  g_string_append_printf (text, "input %u, start %u ms, timeout %u ms\n", input->id,
                          input->start_delay_ms, input->start_timeout_ms);
  for (guint kind = 0; kind < SIM_N_MAPS; kind++)
    describe_map (text, "map", sim_input_map (input, kind));
  if (crop)
    g_string_append_printf (text, "crop %u %u %u %u\n", crop[0], crop[1], crop[2], crop[3]);
  describe_array (text, "rotation script", sim_input_rotation_script (input));
  for (guint e = 0; events && e < events->len; e++)
    {
      SimEvent *event = &g_array_index (events, SimEvent, e);
      g_string_append_printf (text, "event %u %s\n", event->delay_ms, event->line);
    }
}

/* The whole device as text, for comparing two. */
static gchar *
describe_device (SimDevice *device)
{
  GString *text = g_string_new (NULL);

  describe_map (text, "system.info", device->system_info);
  g_string_append_printf (text, "system %d, start %u ms, timeout %u ms\n",
                          device->system_running, device->system_start_delay_ms,
                          device->system_start_timeout_ms);
  for (guint i = 0; i < device->n_inputs; i++)
    describe_input (text, &device->inputs[i]);
  describe_array (text, "channels", device->channels);
  for (guint i = 0; i < device->faults->len; i++)
    {
      SimFault *fault = g_ptr_array_index (device->faults, i);
      g_string_append_printf (text, "fault %s %d %u %u %d %d %s\n", fault->op,
                              fault->any_input, fault->input, fault->call, fault->error,
                              fault->code, fault->message);
    }
  return g_string_free (text, FALSE);
}

/* What loads is written back as a change writes it, and that text loads to
 * the same device and is written back the same. */
static void
check_device_round_trip (SimDevice *device)
{
  g_autofree gchar *before = describe_device (device);
  g_autofree gchar *written = sim_device_to_text (device);
  g_autoptr (GError) error = NULL;
  g_autoptr (SimDevice) again = sim_device_parse (written, strlen (written), "WRITTEN",
                                                  &error);
  g_assert_no_error (error);

  g_autofree gchar *after = describe_device (again);
  g_assert_cmpstr (before, ==, after);
  g_autofree gchar *rewritten = sim_device_to_text (again);
  g_assert_cmpstr (written, ==, rewritten);
}

static void
check_device (SimDevice *device)
{
  check_map_round_trip (device->system_info);
  for (guint i = 0; i < device->n_inputs; i++)
    {
      SimInput *input = &device->inputs[i];
      for (guint kind = 0; kind < SIM_N_MAPS; kind++)
        check_map_round_trip (sim_input_map (input, kind));
      check_events_read_back (sim_input_events (input));
    }
  check_device_round_trip (device);
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  /* As the library reads a file: its bytes, NULs too, and a NUL after them. */
  g_autofree gchar *text = g_malloc (size + 1);
  memcpy (text, data, size);
  text[size] = '\0';

  check_as_strict_parser (text, size);
  GError *error = NULL;
  SimDevice *device = sim_device_parse (text, size, "FILE", &error);
  if (device)
    {
      g_assert_no_error (error);
      check_device (device);
      sim_device_free (device);
    }
  else
    {
      g_assert_true (error && error->domain == KIV_ERROR);
      g_assert_true (g_str_has_prefix (error->message, "Bad device file FILE: "));
      /* Every message is one line. */
      g_assert_null (strchr (error->message, '\n'));
      g_error_free (error);
    }
  return 0;
}
