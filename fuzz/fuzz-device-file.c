// SPDX-License-Identifier: LGPL-2.1-or-later
/* fuzz-device-file.c: a libFuzzer target for the simulated library's loader
 * of device files.
 *
 * Any text either loads or fails with one "Bad device file" error, without a
 * crash, a leak or undefined behaviour. What loads must also survive what
 * the library does with it later: every map of an input is written back as
 * JSON text after a change and must read back to the same typed values,
 * every scripted event is sent as its JSON text and must read back as a map,
 * and the whole device written back must load to the same device. A
 * query's load, which releases the document as it reads it, must give the
 * same device or the same error.
 */
#include "kiv-sim-private.h"

#include <stdint.h>
#include <string.h>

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
  for (guint i = 0; events && i < events->len; i++)
    {
      const gchar *line = g_array_index (events, SimEvent, i).line;
      g_autoptr (GError) error = NULL;
      KivMap *event = sim_map_parse_json_line (line, strlen (line), &error);
      g_assert_no_error (error);
      g_object_unref (event);
    }
}

/* Every map of the device, in file order, as typed text. */
static void
describe_map (GString *text, const gchar *name, KivMap *map)
{
  g_autofree gchar *typed = sim_map_print_sorted (map);
  g_string_append_printf (text, "%s %s\n", name, typed);
}

static gchar *
describe_device (SimDevice *device)
{
  GString *text = g_string_new (NULL);

  describe_map (text, "system.info", device->system_info);
  for (guint i = 0; i < device->inputs->len; i++)
    {
      SimInput *input = g_ptr_array_index (device->inputs, i);
      g_string_append_printf (text, "input %u\n", input->id);
      for (guint kind = 0; kind < SIM_N_MAPS; kind++)
        describe_map (text, "map", input->maps[kind]);
      describe_map (text, "resolution", input->resolution);
      describe_map (text, "resolution_unrotated", input->resolution_unrotated);
      for (guint e = 0; input->events && e < input->events->len; e++)
        g_string_append_printf (text, "event %s\n",
                                g_array_index (input->events, SimEvent, e).line);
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
  g_autoptr (SimDevice) again = sim_device_parse (written, strlen (written), "WRITTEN", TRUE,
                                                    &error);
  g_assert_no_error (error);

  g_autofree gchar *after = describe_device (again);
  g_assert_cmpstr (before, ==, after);
  g_autofree gchar *rewritten = sim_device_to_text (again);
  g_assert_cmpstr (written, ==, rewritten);
}

/* A query's load, which releases the document as it reads it, gives the
 * same device or the same error. */
static void
check_query_load (const gchar *text, gsize size, SimDevice *device, const GError *error)
{
  g_autoptr (GError) query_error = NULL;
  g_autoptr (SimDevice) query = sim_device_parse (text, size, "FILE", FALSE, &query_error);

  g_assert_true ((query == NULL) == (device == NULL));
  if (device)
    {
      g_autofree gchar *kept = describe_device (device);
      g_autofree gchar *released = describe_device (query);
      g_assert_cmpstr (kept, ==, released);
    }
  else
    g_assert_cmpstr (query_error->message, ==, error->message);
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
  check_device_round_trip (device);
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  /* As the library reads a file: its bytes, NULs too, and a NUL after them. */
  g_autofree gchar *text = g_malloc (size + 1);
  memcpy (text, data, size);
  text[size] = '\0';
  GError *error = NULL;
  SimDevice *device = sim_device_parse (text, size, "FILE", TRUE, &error);

  check_query_load (text, size, device, error);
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
