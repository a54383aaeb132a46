// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-input-ctrl's control of an input (start, stop, the test palette, the
 * sensor offset), its waits, and the sequence of a run's actions. */

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "stdstreams.h"

#include "kiv-input-ctrl.h"

namespace {

/* The rotation wait: one query every 100 ms, at most 100 queries. */
constexpr gint rotation_queries = 100;
constexpr useconds_t rotation_pause_us = 100000;

/* --- Start, stop and waiting --------------------------------------------- */

/* Prints the input's events as they arrive; there is no end but a failure
 * or the end of the process. */
[[noreturn]] void
print_events (KivInput *input)
{
  for (;;)
    {
      GError *error = nullptr;
      /* poll would wait for ever on a negative descriptor. */
      const gint fd = kiv_input_get_event_fd (input, &error);
      die_unless_usable (fd >= 0, error);

      struct pollfd record = { fd, POLLIN | POLLERR | POLLHUP, 0 };
      /* A signal that interrupts the wait does not end it. Any other poll
       * failure is taken as a pending event: the fetch below tells. */
      while (poll (&record, 1, -1) < 0 && errno == EINTR)
        ;

      KivMap *event = kiv_input_get_event (input, &error);
      die_on_error (error);
      kiv_map_dump (event);
      unref_if_present (event);
      /* Readers of a pipe see each event as it arrives; a reader that has
       * gone ends the wait. */
      failure_exit_on_lost_output ();
    }
}

gboolean
wait_input_started (KivInput *input)
{
  g_autoptr (GError) error = nullptr;
  if (kiv_input_wait_for_started (input, &error))
    return TRUE;
  print_error ("Failed to wait for input started: %s", error ? error->message : "unknown error");
  return FALSE;
}

/* Waits until the input's default rotation is the wanted one, then until the
 * input runs. A query that fails counts as a mismatch: its value was never
 * read. */
gboolean
wait_for_rotation (KivInput *input, gint wanted)
{
  for (gint remaining = rotation_queries; remaining > 0; remaining--)
    {
      g_autoptr (GError) error = nullptr;
      const guint32 rotation = kiv_input_get_default_rotation (input, &error);
      if (!error && rotation == static_cast<guint32> (wanted))
        return wait_input_started (input);
      usleep (rotation_pause_us);
    }
  return FALSE;
}

/* --- Sensor offset and test palette ---------------------------------------- */

/* The steps below end the run when a library call fails, each with an
 * error slot of its own. */

void
write_test_palette (KivInput *input)
{
  g_autoptr (KivMap) palette = kiv_map_new ();
  kiv_map_set_uint32 (palette, "red", 0);
  kiv_map_set_uint32 (palette, "blue", 1);
  kiv_map_set_uint32 (palette, "green", 2);
  GError *error = nullptr;
  kiv_input_set_palette (input, palette, &error);
  die_on_error (error);
}

/* Sends the whole settings map again, with the offset added. */
void
write_sensor_offset (KivInput *input, guint number, KivMap *settings)
{
  const auto x = static_cast<guint32> (options.sensor_offset_x);
  const auto y = static_cast<guint32> (options.sensor_offset_y);

  g_autoptr (KivMap) info = fetch_info (input);
  if (!kiv_map_get_boolean (info, "sensor.offset.possible", FALSE))
    failure_exit (g_error_new (KIV_ERROR, error_code_failed, "No sensor offset on input: %u",
                                 number));
  kiv_map_set_pair32u (settings, "sensor.offset", x, y);
  GError *error = nullptr;
  kiv_input_set_settings (input, settings, &error);
  die_on_error (error);
  g_print ("sensor offset: xy[%u,%u]\n", x, y);
}

} // namespace

/* --- Action sequence ---------------------------------------------------------- */

/* The actions of a run, after the command line has been parsed, in their
 * fixed order: every library call that fails ends the run, from this
 * function's error slot or the step's own. The input handle is released on
 * return, before everything the caller holds. */
gint
run_actions (KivSystem *system, KivMap *settings)
{
  GError *error = nullptr;

  /* The system wait; from here on the input number is fixed. */
  if (options.wait_started)
    {
      kiv_system_wait_for_started (system, &error);
      die_on_error (error);
    }
  const guint number = static_cast<guint> (input_number);

  /* List mode: an incomplete table ends the run. The table is written out
   * before the waits below, which can be long: a script reading it from a
   * pipe has it at once, not at the end of the run. */
  if (list_filter && !list_inputs ())
    return -1;
  stdstreams_flush_output ();

  /* Open the selected input. */
  g_autoptr (KivInput) input = kiv_input_new (number, &error);
  die_unless_usable (input != nullptr, error);

  /* Apply the settings map. */
  if (!kiv_map_empty (settings))
    {
      kiv_input_set_settings (input, settings, &error);
      die_on_error (error);
    }

  /* Stop, start (always in this order) and the input wait. */
  if (options.stop)
    {
      kiv_input_stop (input, &error);
      die_on_error (error);
    }
  if (options.start)
    {
      kiv_input_start (input, &error);
      die_on_error (error);
    }
  if (options.wait_started)
    {
      kiv_input_wait_for_started (input, &error);
      die_on_error (error);
    }

  /* The event wait: input 0 has no events; otherwise it never returns. */
  if (options.wait_events)
    {
      if (number == 0)
        die_with_new_error (error_code_failed, "No rotation on input: 0");
      print_events (input);
    }

  /* The rotation wait: a failure ends the run with the common release. */
  if (options.wait_rotation >= 0 && !wait_for_rotation (input, options.wait_rotation))
    return -1;

  /* The test palette. */
  if (options.test_palette)
    write_test_palette (input);

  /* Crop and resolutions. */
  if (options.get_crop)
    print_crop (input, number);
  if (options.resolution)
    print_resolution (kiv_input_get_resolution, input, options.resolution);
  if (options.resolution_unrotated)
    print_resolution (kiv_input_get_resolution_unrotated, input, options.resolution_unrotated);

  /* The sensor offset: only with both coordinates other than 0. */
  if (options.sensor_offset_x != 0 && options.sensor_offset_y != 0)
    write_sensor_offset (input, number, settings);

  /* The map dumps, in this order whatever the command line's. */
  if (options.dump_settings)
    dump_input_map (kiv_input_get_settings, input);
  if (options.dump_info)
    dump_input_map (kiv_input_get_info, input);
  if (options.dump_palette)
    dump_input_map (kiv_input_get_palette, input);
  if (options.dump_rotation)
    dump_input_map (kiv_input_get_rotation, input);

  /* Sensor names. */
  if (options.print_sensor)
    print_first_sensor_name (input);
  if (options.print_all_sensors)
    print_all_sensor_names (input);

  /* The return releases the input. */
  return 0;
}
