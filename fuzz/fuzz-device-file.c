// SPDX-License-Identifier: LGPL-2.1-or-later
/* fuzz-device-file.c: a libFuzzer target for the simulated library's loader
 * of device files.
 *
 * Any text either loads or fails with one "Bad device file" error, without a
 * crash, a leak or undefined behaviour. What loads must also survive what
 * the library does with it later: every map of an input is written back as
 * JSON text after a change and must read back to the same typed values, and
 * every scripted event is sent as its JSON text and must read back as a map.
 */
#include "kiv-sim-private.h"

#include <stdint.h>

/* The map written as the library writes it, read back and compared by its
 * typed text, which tells 0.0 from -0.0 and uint32 1 from int32 1. */
static void
check_map_round_trip (KivMap *map)
{
  JsonNode *written = sim_map_to_json (map);
  gchar *text = json_to_string (written, FALSE);
  GError *error = NULL;
  JsonNode *reread = json_from_string (text, &error);
  g_assert_no_error (error);
  KivMap *again = sim_map_from_json (reread, NULL, "map", &error);
  g_assert_no_error (error);

  gchar *before = sim_map_print_sorted (map);
  gchar *after = sim_map_print_sorted (again);
  g_assert_cmpstr (before, ==, after);

  g_free (after);
  g_free (before);
  g_object_unref (again);
  json_node_unref (reread);
  g_free (text);
  json_node_unref (written);
}

static void
check_events_read_back (GArray *events)
{
  for (guint i = 0; i < events->len; i++)
    {
      GError *error = NULL;
      KivMap *event = sim_map_parse_json_line (g_array_index (events, SimEvent, i).line, &error);
      g_assert_no_error (error);
      g_object_unref (event);
    }
}

static void
check_device (SimDevice *device)
{
  for (guint i = 0; i < device->inputs->len; i++)
    {
      SimInput *input = g_ptr_array_index (device->inputs, i);
      for (guint kind = 0; kind < SIM_N_MAPS; kind++)
        check_map_round_trip (input->maps[kind]);
      check_events_read_back (input->events);
    }
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  /* The library reads a file as text that ends at its first NUL. */
  gchar *text = g_strndup ((const gchar *) data, size);
  GError *error = NULL;
  SimDevice *device = sim_device_parse (text, "FILE", &error);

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
      g_error_free (error);
    }
  g_free (text);
  return 0;
}
