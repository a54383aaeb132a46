// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-input-ctrl's option table: the options that every platform has and
 * those of each platform, in the order of the help text, and the values that
 * the parser stores. */

#include <cstdlib>

#include "kiv-input-ctrl.h"

OptionValues options;
gint input_number = 0;
KivMap *list_filter = nullptr;

/* --- Option table ----------------------------------------------------------- */

/* Collects the text "KivWdrMode(nick1, nick2, ...)" for a help line. */
gchar *
describe_enum (GType type)
{
  GString *text = g_string_new (g_type_name (type));
  auto *enum_class = static_cast<GEnumClass *> (g_type_class_ref (type));
  for (guint i = 0; i < enum_class->n_values; i++)
    g_string_append_printf (text, "%s%s", i == 0 ? "(" : ", ", enum_class->values[i].value_nick);
  g_type_class_unref (enum_class);
  g_string_append_printf (text, ")");
  return g_string_free (text, FALSE);
}

namespace {

constexpr auto in_main = G_OPTION_FLAG_IN_MAIN;

/* The entry of a setting option, made from its row. A macro, not a
 * function: the cast of the handler is then part of a constant initialiser,
 * and the entries are data rather than code run at start-up. */
#define SETTING_ENTRY(setting)                                                                     \
  {                                                                                                \
    setting_rows[setting].long_name, setting_rows[setting].short_name, in_main,                    \
        G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (set_setting),                           \
        setting_rows[setting].description, nullptr                                                 \
  }

/* The entries of each group, array after array in the order of the help
 * text; each array is closed by an empty entry. */

const GOptionEntry shared_main_entries[] = {
  { "input", 'i', in_main, G_OPTION_ARG_INT, &input_number, "Input number (default 0)", nullptr },
  { "start", 's', in_main, G_OPTION_ARG_NONE, &options.start, "Start Input", nullptr },
  { "stop", 'p', in_main, G_OPTION_ARG_NONE, &options.stop, "Stop Input", nullptr },
  { "wait-started", 0, in_main, G_OPTION_ARG_NONE, &options.wait_started,
    "Wait for input to start", nullptr },
  { "wait-events", 0, in_main, G_OPTION_ARG_NONE, &options.wait_events, "Wait for events",
    nullptr },
  { "wait-rotation", 0, in_main, G_OPTION_ARG_INT, &options.wait_rotation,
    "Wait for a rotation to be set", nullptr },
  { "get-crop", 0, in_main, G_OPTION_ARG_NONE, &options.get_crop, "Get input crop", nullptr },
  { "resolution", 'r', in_main, G_OPTION_ARG_STRING, &options.resolution, "Get resolution",
    nullptr },
  { "resolution-unrotated", 'R', in_main, G_OPTION_ARG_STRING, &options.resolution_unrotated,
    "Get resolution unrotated", nullptr },
  { "list", 'l', G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
    reinterpret_cast<gpointer> (parse_list_filter), "List all inputs with optional filters",
    nullptr },
  {},
};

const GOptionEntry ambarella_framerate_entries[] = {
  SETTING_ENTRY (framerate),
  SETTING_ENTRY (max_framerate),
  SETTING_ENTRY (limit_framerate),
  {},
};

const GOptionEntry ambarella_rotation_entries[] = {
  SETTING_ENTRY (sensor_rotation),
  SETTING_ENTRY (input_rotation),
  {},
};

const GOptionEntry s6lm_entries[] = {
  SETTING_ENTRY (active_vin),
  {},
};

const GOptionEntry ambarella_offset_entries[] = {
  { "sensor-offset-x", 'x', in_main, G_OPTION_ARG_INT, &options.sensor_offset_x,
    "Sensor offset x", nullptr },
  { "sensor-offset-y", 'y', in_main, G_OPTION_ARG_INT, &options.sensor_offset_y,
    "Sensor offset y", nullptr },
  {},
};

const GOptionEntry norv_main_entries[] = {
  SETTING_ENTRY (video_type),
  { "test-palette", 'q', in_main, G_OPTION_ARG_NONE, &options.test_palette,
    "Add a test palette map", nullptr },
  {},
};

const GOptionEntry shared_debug_entries[] = {
  { "dump-settings", 'S', 0, G_OPTION_ARG_NONE, &options.dump_settings, "Dump settings map",
    nullptr },
  { "dump-info", 'I', 0, G_OPTION_ARG_NONE, &options.dump_info, "Dump info map", nullptr },
  { "select", 0, 0, G_OPTION_ARG_STRING, &options.select_keys,
    "Specify keys to print values for (separated by commas)", nullptr },
  { "json", 0, 0, G_OPTION_ARG_NONE, &options.json, "Use json as dump format", nullptr },
  {},
};

constexpr GOptionEntry dump_rotation_entry = {
  "dump-rotation", 0, 0, G_OPTION_ARG_NONE, &options.dump_rotation, "Dump rotation map", nullptr
};

const GOptionEntry ambarella_debug_entries[] = {
  { "print-sensor", 0, 0, G_OPTION_ARG_NONE, &options.print_sensor, "Print vin0 sensor name",
    nullptr },
  { "print-all-sensors", 0, 0, G_OPTION_ARG_NONE, &options.print_all_sensors,
    "Print all sensor names, one per line", nullptr },
  SETTING_ENTRY (warp_enabled),
  SETTING_ENTRY (user_encode_enabled),
  dump_rotation_entry,
  SETTING_ENTRY (sensor_control),
  {},
};

const GOptionEntry norv_debug_entries[] = {
  { "dump-palette", 'P', 0, G_OPTION_ARG_NONE, &options.dump_palette, "Dump palette map",
    nullptr },
  dump_rotation_entry,
  {},
};

/* The one entry whose argument description, the list of WDR nicks, is made
 * at run time: it gets a small array of its own, which the group copies. */
void
add_wdr_mode_entry (GOptionGroup *main_group, const gchar *description)
{
  GOptionEntry entries[] = { SETTING_ENTRY (wdr_mode), {} };
  entries[0].arg_description = description;
  g_option_group_add_entries (main_group, entries);
}

/* Adds the entries of the platform that the vendor and chip name; any other
 * vendor is refused and ends the run. */
void
add_platform_entries (const gchar *vendor, const gchar *chip, const gchar *wdr_mode_description,
                      GOptionGroup *main_group, GOptionGroup *debug_group)
{
  if (g_strcmp0 (vendor, "norv") == 0)
    {
      add_wdr_mode_entry (main_group, wdr_mode_description);
      g_option_group_add_entries (main_group, norv_main_entries);
      g_option_group_add_entries (debug_group, norv_debug_entries);
    }
  else if (g_strcmp0 (vendor, "ambarella") == 0)
    {
      g_option_group_add_entries (main_group, ambarella_framerate_entries);
      add_wdr_mode_entry (main_group, wdr_mode_description);
      g_option_group_add_entries (main_group, ambarella_rotation_entries);
      if (g_strcmp0 (chip, "s6lm") == 0)
        g_option_group_add_entries (main_group, s6lm_entries);
      g_option_group_add_entries (main_group, ambarella_offset_entries);
      g_option_group_add_entries (debug_group, ambarella_debug_entries);
    }
  else
    {
      g_print ("Unknown platform %s!\n", vendor ? vendor : "(none)");
      exit (1);
    }
}

} // namespace

GOptionContext *
new_option_context (const gchar *vendor, const gchar *chip, const gchar *wdr_mode_description,
                    KivMap *settings)
{
  GOptionContext *context = g_option_context_new (nullptr);
  GOptionGroup *main_group = g_option_group_new ("main", "", "", settings, nullptr);
  GOptionGroup *debug_group
      = g_option_group_new ("debug", "Debug options", "Options for dumping settings and info map",
                            settings, nullptr);
  g_option_group_add_entries (main_group, shared_main_entries);
  g_option_group_add_entries (debug_group, shared_debug_entries);
  add_platform_entries (vendor, chip, wdr_mode_description, main_group, debug_group);
  g_option_context_add_group (context, debug_group);
  g_option_context_add_group (context, main_group);
  return context;
}
