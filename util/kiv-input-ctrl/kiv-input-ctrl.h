// SPDX-License-Identifier: LGPL-2.1-or-later
/* What the parts of kiv-input-ctrl share: the option values, the table of
 * the setting options and the steps that each part gives the others.
 *
 * The parts, one file per area: the option table (-options), the setting
 * options and their value conversions (-settings), start, stop, waits and
 * the action sequence (-control), what the tool prints of an input
 * (-inspect: the input list, crop, resolutions, sensor names, map dumps),
 * and its standard streams and failures (-failure). They form a static
 * library that the program's main and the tests link.
 *
 * C++ is used for RAII and tables only; the program needs no C++ runtime
 * library (no exceptions, no RTTI, no operator new).
 */
#pragma once

#include <array>

#include <glib.h>
#include <glib-object.h>

#include <kiv.h>

#include "failure.h"

constexpr const gchar program_name[] = "kiv-input-ctrl";

/* Codes of the errors the tool raises itself, in the library's domain: a
 * value that is bad or not there, and a step that cannot be done. No caller
 * reads them, since every such error ends the run with its message; they
 * stay what they have always been. */
constexpr gint error_code_bad_value = 3;
constexpr gint error_code_failed = 5;

/* Longest per-input key: "sensor_rotation-2147483648" has 26 characters. */
using KeyBuffer = std::array<gchar, 32>;

/* Option values, stored by the parser. Their initial values are the ones a
 * run starts with (main sets those that are not 0); nothing resets them. */
struct OptionValues
{
  gboolean start = FALSE;
  gboolean stop = FALSE;
  gboolean wait_started = FALSE;
  gboolean wait_events = FALSE;
  gint wait_rotation = 0; /* set to -1 by main: no rotation wait */
  gboolean test_palette = FALSE;
  gint sensor_offset_x = 0;
  gint sensor_offset_y = 0;
  gboolean get_crop = FALSE;
  const gchar *resolution = nullptr;
  const gchar *resolution_unrotated = nullptr;
  gboolean print_sensor = FALSE;
  gboolean print_all_sensors = FALSE;
  gboolean dump_settings = FALSE;
  gboolean dump_info = FALSE;
  gboolean dump_palette = FALSE;
  gboolean dump_rotation = FALSE;
  const gchar *select_keys = nullptr;
  gboolean json = FALSE;
};

extern OptionValues options;

/* The selected input: 0 on ambarella, else 1, or what "--input" says.
 * Setting options read it while the command line is parsed. */
extern gint input_number;

/* Made by "--list"; its presence selects list mode. */
extern KivMap *list_filter;

/* --- Standard streams and failures (kiv-input-ctrl-failure.cpp) ----------- */

/* Every g_print comes here, the library's and the option parser's too. */
void print_noting_failure (const gchar *text);

/* A message on standard error, after everything printed before it. */
G_GNUC_PRINTF (1, 2) void print_error (const gchar *format, ...);

/* Prints "kiv-input-ctrl: MESSAGE" on standard error and ends the run with
 * status 1, as failure_exit (failure.h) does. */
[[noreturn]] void die_with_new_error (gint code, const gchar *message);

/* A library call has failed when it set the error slot. */
void die_on_error (GError *error);

/* For calls whose result the next step needs: a call that returns none
 * without saying why has failed as well. */
void die_unless_usable (gboolean usable, GError *error);

void unref_if_present (gpointer object);

/* --- Setting options (kiv-input-ctrl-settings.cpp) ------------------------ */

enum class Conversion : guint8 { fraction, integer, boolean, boolean_word, wdr_mode };

enum class Needs : guint8
{
  nothing,
  sensor_control_for_wdr,
  sensor_control_for_rotation,
  user_encode
};

/* A setting option: its entry in the option table, made from the row (see
 * SETTING_ENTRY), and what it writes into the settings map. */
struct SettingRow
{
  const gchar *long_name;
  const gchar *description;
  const gchar *key;
  /* The key on inputs other than 0 is this, then the input number. */
  const gchar *per_input_prefix;
  gchar short_name; /* 0 when the option has none */
  Conversion conversion;
  Needs needs;
};

enum Setting
{
  framerate,
  max_framerate,
  limit_framerate,
  wdr_mode,
  sensor_rotation,
  input_rotation,
  active_vin,
  warp_enabled,
  user_encode_enabled,
  video_type,
  sensor_control,
  setting_count
};

/* In the order of Setting. */
inline constexpr std::array<SettingRow, setting_count> setting_rows = { {
  { "framerate", "Input framerate", "framerate", nullptr, 'f', Conversion::fraction,
    Needs::nothing },
  { "max-framerate", "Maximum allowed framerate", "framerate.max", nullptr, 'd',
    Conversion::fraction, Needs::nothing },
  { "limit-framerate", "Limit maximum allowed framerate", "framerate.limit", nullptr, 0,
    Conversion::fraction, Needs::nothing },
  { "wdr-mode", "Input WDR mode", "wdr_mode", nullptr, 'w', Conversion::wdr_mode,
    Needs::sensor_control_for_wdr },
  { "sensor-rotation", "Sensor Rotation 0, 180", "sensor_rotation", "sensor_rotation", 0,
    Conversion::integer, Needs::sensor_control_for_rotation },
  { "input-rotation", "Input Rotation 0, 90, 180, 270", "rotation", "rotation_input", 't',
    Conversion::integer, Needs::nothing },
  { "active-vin", "Active vin_id", "active_vin", nullptr, 0, Conversion::integer,
    Needs::nothing },
  { "warp-enabled", "Set warp enabled", "warp.enabled", nullptr, 'a', Conversion::boolean,
    Needs::nothing },
  { "user-encode-enabled", "Set user encode enabled", "debug.user_encode.enabled", nullptr, 'u',
    Conversion::boolean, Needs::user_encode },
  { "video-type", "Input video_type: 0, 1, 2 (none, pal, ntsc)", "video_type", nullptr, 0,
    Conversion::integer, Needs::nothing },
  /* The info map reports the value under the same key. */
  { "sensor-control", "Set to true if kiv sets up the sensor", "sensor.control", nullptr, 0,
    Conversion::boolean_word, Needs::nothing },
} };

/* A converted setting value, as the map stores it. */
struct SettingValue
{
  gdouble fraction;
  guint32 number;
  gboolean flag;
};

/* The value conversions of the setting options. */
gint32 parse_int32 (const gchar *text);
gboolean parse_boolean (const gchar *text);
gboolean parse_boolean_word (const gchar *text, gboolean *value);
gboolean parse_wdr_mode (const gchar *text, gint *value);

/* The row of the setting option that the parser names "-c" or
 * "--long-name". */
const SettingRow &setting_row (const gchar *option_name);

gboolean convert_setting (const SettingRow &row, const gchar *option_name, const gchar *text,
                          SettingValue *value, GError **error);

/* The handler of every setting option (an option table's callback). */
gboolean set_setting (const gchar *option_name, const gchar *value, gpointer settings,
                      GError **error);

/* --- The option table (kiv-input-ctrl-options.cpp) ------------------------ */

/* Collects the text "KivWdrMode(nick1, nick2, ...)" for a help line. */
gchar *describe_enum (GType type);

/* The option context of the platform that the vendor and chip name, with
 * the settings map as its groups' data; any other vendor is refused and
 * ends the run. The description of "wdr-mode" must outlive the context. */
GOptionContext *new_option_context (const gchar *vendor, const gchar *chip,
                                    const gchar *wdr_mode_description, KivMap *settings);

/* --- Inspection (kiv-input-ctrl-queries.cpp) ------------------------------ */

/* The handler of "--list". */
gboolean parse_list_filter (const gchar *option_name, const gchar *value, gpointer,
                            GError **error);

/* Prints the table of all inputs; FALSE when it is incomplete. */
gboolean list_inputs ();

/* The input's info map, which a step cannot do without: the run ends when
 * it cannot be had. */
KivMap *fetch_info (KivInput *input);

void print_crop (KivInput *input, guint number);

using ResolutionQuery = gboolean (*) (KivInput *, const gchar *, guint32 *, guint32 *, GError **);
void print_resolution (ResolutionQuery query, KivInput *input, const gchar *selector);

void print_first_sensor_name (KivInput *input);
void print_all_sensor_names (KivInput *input);

using MapQuery = KivMap *(*) (KivInput *, GError **);
void dump_input_map (MapQuery query, KivInput *input);

/* --- Control and waits (kiv-input-ctrl-control.cpp) ----------------------- */

/* The actions of a run, after the command line has been parsed, in their
 * fixed order. */
gint run_actions (KivSystem *system, KivMap *settings);
