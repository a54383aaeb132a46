// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-input-ctrl: inspects and controls the video inputs of the device.
 *
 * One pass from start to exit: connect to the video system and learn the
 * platform, build that platform's option table, parse the command line
 * (setting options are judged and collected into one settings map while
 * parsing), then run the requested actions in a fixed order against one
 * input, release and return. The parts that do it are in the files beside
 * this one (see kiv-input-ctrl.h).
 */

#include "kiv-input-ctrl.h"

int
main (int argc, char **argv)
{
  /* Start-up, before the library is called: standard descriptors that are
   * closed are opened on /dev/null, a file size limit fails the device
   * file's write instead of killing the tool, and from here on output that
   * is lost ends the run with status 1. */
  failure_start (program_name);
  g_set_print_handler (print_noting_failure);

  /* Connect, read the system info and tell the platform. The objects below
   * are released in the reverse order of their declaration. */
  GError *error = nullptr;
  g_autoptr (KivSystem) system = kiv_system_new (&error);
  die_unless_usable (system != nullptr, error);
  g_autoptr (KivMap) system_info = kiv_system_get_info (system, &error);
  die_unless_usable (system_info != nullptr, error);
  const gchar *chip = kiv_map_get_string (system_info, "platform.chip", nullptr, nullptr);
  const gchar *vendor = kiv_map_get_string (system_info, "platform.vendor", nullptr, nullptr);
  /* The initial values that are not 0: the platform's default input, and
   * no rotation wait. */
  input_number = g_strcmp0 (vendor, "ambarella") == 0 ? 0 : 1;
  options.wait_rotation = -1;

  /* The option context owns both groups; the settings map is their data.
   * The argument description of "wdr-mode" outlives them. */
  g_autofree gchar *wdr_mode_description = describe_enum (kiv_wdr_mode_get_type ());
  g_autoptr (KivMap) settings = kiv_map_new ();
  g_autoptr (GOptionContext) context
      = new_option_context (vendor, chip, wdr_mode_description, settings);

  /* Parse; setting options are judged and collected meanwhile. The parser
   * says why whenever it fails, its handlers' failures included. */
  if (!g_option_context_parse (context, &argc, &argv, &error))
    failure_exit (error);

  /* The actions; the return releases input, option context (then the text
   * of "wdr-mode"), settings map, system info and system, in this order. */
  return run_actions (system, settings);
}
