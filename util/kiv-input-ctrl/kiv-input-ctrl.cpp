// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-input-ctrl: inspects and controls the video inputs of the device.
 *
 * One pass from start to exit: connect to the video system and learn the
 * platform, build that platform's option table, parse the command line
 * (setting options are judged and collected into one settings map while
 * parsing), then run the requested actions in a fixed order against one
 * input, release and return.
 *
 * C++ is used for RAII and tables only; the program needs no C++ runtime
 * library (no exceptions, no RTTI, no operator new).
 */

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gprintf.h>
#include <glib-object.h>

#include <kiv.h>

#include "stdstreams.h"

namespace {

constexpr const gchar program_name[] = "kiv-input-ctrl";

/* Codes of the errors the tool raises itself, in the library's domain: a
 * value that is bad or not there, and a step that cannot be done. No caller
 * reads them, since every such error ends the run with its message; they
 * stay what they have always been. */
constexpr gint error_code_bad_value = 3;
constexpr gint error_code_failed = 5;

/* The WDR modes that the library takes without sensor control, since they
 * do not set up the sensor: "sensor" and "auto" (-1, stored as uint32). */
constexpr guint32 wdr_mode_sensor = 5;
constexpr guint32 wdr_mode_auto = static_cast<guint32> (-1);

/* "--select" takes at most ten keys: the first nine commas divide, and the
 * tenth key is the rest of the text. */
constexpr gint select_keys_max = 10;

/* The rotation wait: one query every 100 ms, at most 100 queries. */
constexpr gint rotation_queries = 100;
constexpr useconds_t rotation_pause_us = 100000;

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
  gint wait_rotation = 0; /* -1 at start: no rotation wait */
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

OptionValues options;

/* The selected input: 0 on ambarella, else 1, or what "--input" says.
 * Setting options read it while the command line is parsed. */
gint input_number = 0;

/* Made by "--list"; its presence selects list mode. */
KivMap *list_filter = nullptr;

/* --- Standard streams ------------------------------------------------------ */

/* TRUE while the last message on standard error has no line end yet. */
gboolean error_line_open = FALSE;

/* Set once the run has printed its failure line, which is its one. */
gboolean failure_printed = FALSE;

/* Every g_print comes here, the library's and the option parser's too: the
 * text is printed as GLib prints it, and the error of a failed write is
 * kept. ASCII text, as most is, reads the same in every character set that
 * a console uses: it is written as GLib writes it, without the conversion
 * to the locale's character set, whose converter takes some 32 KiB for
 * each print. */
void
print_noting_failure (const gchar *text)
{
  if (g_str_is_ascii (text))
    fputs (text, stdout);
  else
    {
      g_set_print_handler (nullptr);
      g_print ("%s", text);
      g_set_print_handler (print_noting_failure);
    }
  stdstreams_flush_output ();
}

/* Writes out standard output; the error when anything written to it has
 * been lost. */
GError *
lost_output_error ()
{
  if (stdstreams_flush_output ())
    return nullptr;
  return g_error_new (KIV_ERROR, error_code_failed, "failed to write standard output: %s",
                      g_strerror (stdstreams_output_error ()));
}

/* A message on standard error comes after everything printed before it,
 * so that it keeps its place where both streams go into one file. */
G_GNUC_PRINTF (1, 2) void
print_error (const gchar *format, ...)
{
  va_list arguments;
  va_start (arguments, format);
  g_autofree gchar *text = g_strdup_vprintf (format, arguments);
  va_end (arguments);
  stdstreams_flush_output ();
  g_printerr ("%s", text);
  /* No message is empty. */
  error_line_open = text[strlen (text) - 1] != '\n';
}

/* "kiv-input-ctrl: MESSAGE" on a line of its own. */
void
print_failure_line (const gchar *message)
{
  stdstreams_flush_output ();
  g_fprintf (stderr, "%s%s: %s\n", error_line_open ? "\n" : "", program_name, message);
}

/* Prints "kiv-input-ctrl: MESSAGE" on standard error and ends the run with
 * status 1. Open handles are left to the end of the process. */
[[noreturn]] void
die_with_error (GError *error)
{
  print_failure_line (error->message);
  g_error_free (error);
  failure_printed = TRUE;
  exit (1);
}

[[noreturn]] void
die_with_new_error (gint code, const gchar *message)
{
  die_with_error (g_error_new (KIV_ERROR, code, "%s", message));
}

/* A library call has failed when it set the error slot. */
void
die_on_error (GError *error)
{
  if (error)
    die_with_error (error);
}

/* For calls whose result the next step needs (an object, a descriptor): a
 * call that returns none without saying why has failed as well. */
void
die_unless_usable (gboolean usable, GError *error)
{
  die_on_error (error);
  if (!usable)
    die_with_new_error (error_code_failed, "unknown error");
}

/* Run at exit, whichever way the run ends (the option parser ends it after
 * the help): output that was lost makes the run a failure, unless it has
 * failed already. */
void
fail_on_lost_output ()
{
  if (failure_printed)
    return;
  g_autoptr (GError) error = lost_output_error ();
  if (!error)
    return;
  print_failure_line (error->message);
  _exit (1);
}

/* A standard descriptor that is closed at start would be the next file the
 * library opens: the tool's output would land in it. */
void
open_closed_standard_descriptors ()
{
  if (!stdstreams_open_closed ())
    die_with_new_error (error_code_failed, "cannot open /dev/null");
}

void
unref_if_present (gpointer object)
{
  if (object)
    g_object_unref (object);
}

/* --- Value conversions of the setting options ------------------------- */

/* Where the digits of a number begin: after leading white space and one
 * sign. */
const gchar *
skip_space_and_sign (const gchar *text)
{
  /* White space of the C locale: blank, \t, \n, \v, \f and \r. */
  while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
    text++;
  if (*text == '-' || *text == '+')
    text++;
  return text;
}

/* The integer conversion of the setting options: leading white space, a
 * sign, the prefixes 0x/0X (base 16), 0b/0B (base 2) and 0 (base 8), stop at
 * the first foreign character, no digits give 0, and results outside the
 * signed 32-bit range are clamped. Written out rather than left to strtol so
 * that every host gives the same result: the C library of a 64-bit host
 * clamps to 64 bits, and older ones know no 0b prefix. */
gint32
parse_int32 (const gchar *text)
{
  const gchar *digits = skip_space_and_sign (text);
  const gboolean negative = digits > text && digits[-1] == '-';
  if (!g_ascii_isdigit (*digits))
    return 0;

  gint base = 0;
  if (digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B') &&
      (digits[2] == '0' || digits[2] == '1'))
    {
      base = 2;
      digits += 2;
    }
  /* The magnitude saturates at G_MAXINT64, far outside the 32-bit range. */
  const gint64 magnitude = strtoll (digits, nullptr, base);
  const gint64 value = negative ? -magnitude : magnitude;
  return static_cast<gint32> (CLAMP (value, G_MININT32, G_MAXINT32));
}

gboolean
parse_boolean (const gchar *text)
{
  return parse_int32 (text) != 0;
}

/* "--sensor-control" takes a number, converted as the other boolean options
 * convert it, or one of the words true, false, yes and no. */
gboolean
parse_boolean_word (const gchar *text, gboolean *value)
{
  if (g_ascii_isdigit (*skip_space_and_sign (text)))
    *value = parse_boolean (text);
  else if (g_ascii_strcasecmp (text, "true") == 0 || g_ascii_strcasecmp (text, "yes") == 0)
    *value = TRUE;
  else if (g_ascii_strcasecmp (text, "false") == 0 || g_ascii_strcasecmp (text, "no") == 0)
    *value = FALSE;
  else
    return FALSE;
  return TRUE;
}

/* Looks a WDR mode up by its nick only: not by name, not by number. */
gboolean
parse_wdr_mode (const gchar *text, gint *value)
{
  auto *wdr_class = static_cast<GEnumClass *> (g_type_class_ref (kiv_wdr_mode_get_type ()));
  const GEnumValue *member = g_enum_get_value_by_nick (wdr_class, text);
  if (member)
    *value = member->value;
  g_type_class_unref (wdr_class);
  return member != nullptr;
}

/* --- Setting options ---------------------------------------------------- */

enum class Conversion : guint8 { fraction, integer, boolean, boolean_word, wdr_mode };

/* An info-map boolean that must hold for a setting to be written, and the
 * line printed when it does not (the WDR mode prints its own, with the
 * mode's number). */
struct Requirement
{
  const gchar *info_key;
  gboolean default_value;
  const gchar *refusal;
};

enum class Needs : guint8
{
  nothing,
  sensor_control_for_wdr,
  sensor_control_for_rotation,
  user_encode
};

/* In the order of Needs. */
constexpr std::array<Requirement, 4> requirements = { {
  { nullptr, TRUE, nullptr },
  { "sensor.control", TRUE, nullptr },
  { "sensor.control", TRUE, "Sensor rotation not possible when sensor.control is disabled\n" },
  { "user_encode.possible", FALSE, "User encode enable is not possible\n" },
} };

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
constexpr std::array<SettingRow, setting_count> setting_rows = { {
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

/* The parser names an option "-c" or "--long-name", whichever was typed. */
gboolean
names_setting (const SettingRow &row, const gchar *option_name)
{
  if (option_name[1] == '-')
    return g_strcmp0 (option_name + 2, row.long_name) == 0;
  return option_name[1] == row.short_name;
}

/* The row of a setting option. Every setting option's entry is made from
 * its row, so one row names it: a miss is a fault of the option table. */
const SettingRow &
setting_row (const gchar *option_name)
{
  for (const SettingRow &row : setting_rows)
    if (names_setting (row, option_name))
      return row;
  g_error ("no setting row for option %s", option_name);
}

/* A converted setting value, as the map stores it. */
struct SettingValue
{
  gdouble fraction;
  guint32 number;
  gboolean flag;
};

gboolean
convert_setting (const SettingRow &row, const gchar *option_name, const gchar *text,
                 SettingValue *value, GError **error)
{
  switch (row.conversion)
    {
    case Conversion::fraction:
      value->fraction = strtod (text, nullptr);
      return TRUE;
    case Conversion::integer:
      value->number = static_cast<guint32> (parse_int32 (text));
      return TRUE;
    case Conversion::boolean:
      value->flag = parse_boolean (text);
      return TRUE;
    case Conversion::boolean_word:
      if (parse_boolean_word (text, &value->flag))
        return TRUE;
      g_set_error (error, KIV_ERROR, error_code_bad_value, "failed to parse option '%s'",
                   option_name);
      return FALSE;
    case Conversion::wdr_mode:
      gint mode;
      if (!parse_wdr_mode (text, &mode))
        {
          g_set_error (error, KIV_ERROR, error_code_bad_value, "invalid WDR mode %s", text);
          return FALSE;
        }
      value->number = static_cast<guint32> (mode);
      return TRUE;
    }
  return FALSE;
}

gboolean
wdr_mode_needs_no_sensor_control (guint32 mode)
{
  return mode == wdr_mode_sensor || mode == wdr_mode_auto;
}

gboolean
setting_allowed (const SettingRow &row, const SettingValue &value, KivMap *info)
{
  const Requirement &requirement = requirements[static_cast<gsize> (row.needs)];
  if (!requirement.info_key ||
      kiv_map_get_boolean (info, requirement.info_key, requirement.default_value))
    return TRUE;
  if (row.conversion != Conversion::wdr_mode)
    g_print ("%s", requirement.refusal);
  else if (wdr_mode_needs_no_sensor_control (value.number))
    return TRUE;
  else
    g_print ("Wdr set to %u not possible when sensor.control is disabled\n", value.number);
  return FALSE;
}

void
write_setting (KivMap *settings, const SettingRow &row, const SettingValue &value)
{
  KeyBuffer per_input_key;
  const gchar *key = row.key;
  if (row.per_input_prefix && input_number != 0)
    {
      g_snprintf (per_input_key.data (), per_input_key.size (), "%s%d", row.per_input_prefix,
                  input_number);
      key = per_input_key.data ();
    }

  switch (row.conversion)
    {
    case Conversion::fraction:
      kiv_map_set_double (settings, key, value.fraction);
      break;
    case Conversion::integer:
    case Conversion::wdr_mode:
      kiv_map_set_uint32 (settings, key, value.number);
      break;
    case Conversion::boolean:
    case Conversion::boolean_word:
      kiv_map_set_boolean (settings, key, value.flag);
      break;
    }
}

/* The handler of every setting option: judges the option against the info
 * map of the input that is selected at this point of the command line and
 * writes it into the settings map, or prints why it is dropped. The parser
 * hands every setting option a value, as each requires one. */
gboolean
set_setting (const gchar *option_name, const gchar *value, gpointer settings, GError **error)
{
  /* The input selected now and its info map; without them the run ends. */
  GError *call_error = nullptr;
  g_autoptr (KivInput) input = kiv_input_new (static_cast<guint> (input_number), &call_error);
  die_unless_usable (input != nullptr, call_error);
  g_autoptr (KivMap) info = kiv_input_get_info (input, &call_error);
  die_unless_usable (info != nullptr, call_error);

  /* Convert, judge and write. */
  const SettingRow &row = setting_row (option_name);
  SettingValue converted{};
  if (!convert_setting (row, option_name, value, &converted, error))
    return FALSE;
  if (setting_allowed (row, converted, info))
    write_setting (static_cast<KivMap *> (settings), row, converted);
  return TRUE;
}

/* --- Input list ----------------------------------------------------------- */

/* The handler of "--list": makes the list filter, which must be a
 * well-formed dictionary when a text is given. */
gboolean
parse_list_filter (const gchar *option_name, const gchar *value, gpointer, GError **error)
{
  if (g_strcmp0 (option_name, "-l") != 0 && g_strcmp0 (option_name, "--list") != 0)
    return FALSE;
  /* The parser calls an optional-value handler even when it could not
   * convert the value text, with no value and its error already set:
   * parsing must stop there. */
  if (error && *error)
    return FALSE;

  KivMap *filter;
  if (!value)
    filter = kiv_map_new ();
  else
    {
      GVariant *dict = g_variant_parse (G_VARIANT_TYPE_VARDICT, value, nullptr, nullptr, error);
      if (!dict)
        return FALSE;
      filter = kiv_map_new_from_variant (dict);
      g_variant_unref (dict);
    }
  unref_if_present (list_filter);
  list_filter = filter;
  return TRUE;
}

/* "yes" or "no" filling a column of 10, aligned left or right: printed
 * with %s, as padding a field costs printf as much as formatting it. */
const gchar *
yes_no_column (gboolean value, gboolean align_left)
{
  static constexpr const gchar *columns[2][2]
      = { { "        no", "       yes" }, { "no        ", "yes       " } };
  return columns[align_left ? 1 : 0][value ? 1 : 0];
}

/* One line of the input table, formatted on the stack: every field has a
 * bounded width, the longest, a double, 309 digits before its point. The
 * table is ASCII, which every character set that a console uses writes the
 * same, so the line goes into stdout's buffer as it is, where g_print would
 * copy it twice (the print handler prints again), convert it to the
 * locale's character set and flush. */
G_GNUC_PRINTF (1, 2) void
print_table_line (const gchar *format, ...)
{
  std::array<gchar, 512> line;
  va_list arguments;
  va_start (arguments, format);
  g_vsnprintf (line.data (), line.size (), format, arguments);
  va_end (arguments);
  fputs (line.data (), stdout);
  stdstreams_note_output_error ();
}

/* The number of decimal digits of value, counted without a division, which
 * 32-bit ARM makes a call into libgcc_s at -Os. */
gint
decimal_digits (guint32 value)
{
  gint digits = 1;
  for (guint64 limit = 10; value >= limit; limit *= 10)
    digits++;
  return digits;
}

/* A row that fails: its message in its place, without a line end. */
gboolean
fail_row (KivInput *input, const gchar *what)
{
  print_error ("failed to get input %u %s", kiv_input_get_id (input), what);
  return FALSE;
}

/* Prints one row of the input table. FALSE when the input's settings or
 * info cannot be had; a channel without info or input is passed over
 * silently. */
gboolean
list_input_row (KivChannel *channel)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (KivMap) channel_info = kiv_channel_get_info (channel, &error);
  if (!channel_info)
    return TRUE;
  g_clear_error (&error);

  g_autoptr (KivInput) input
      = kiv_input_new (kiv_map_get_uint32 (channel_info, "type.id", 1), &error);
  if (!input || error)
    return TRUE;

  /* Fetched only to tell that the settings can be had. */
  [[maybe_unused]] g_autoptr (KivMap) settings = kiv_input_get_settings (input, &error);
  if (error)
    return fail_row (input, "settings");
  g_autoptr (KivMap) info = kiv_input_get_info (input, &error);
  if (error || !info)
    return fail_row (input, "info");

  const guint id = kiv_input_get_id (input);
  const KivPair32u resolution = kiv_map_get_pair32u (info, "resolution", KivPair32u{ 0, 0 });
  /* "WIDTHxHEIGHT" right-aligned in 10 columns, made in the row's own
   * format: a g_snprintf of its own would cost half as much as the row. */
  const gint resolution_pad
      = MAX (0, 10 - decimal_digits (resolution.first) - 1 - decimal_digits (resolution.second));
  /* A rotation map that cannot be had shows 0 and does not fail the row. */
  g_autoptr (KivMap) rotation = kiv_input_get_rotation (input, &error);
  const guint32 rotation_default = rotation ? kiv_map_get_uint32 (rotation, "default", 0) : 0;

  print_table_line ("%8u    %s%*s%ux%u%8.2f%10u%s\n", id,
                    yes_no_column (kiv_map_get_boolean (info, "running", FALSE), TRUE),
                    resolution_pad, "", resolution.first, resolution.second,
                    kiv_map_get_double (info, "framerate.max", 0.0), rotation_default,
                    yes_no_column (kiv_map_get_boolean (info, "crop.possible", FALSE), FALSE));
  return TRUE;
}

/* Prints the table of all inputs; FALSE when it is incomplete. */
gboolean
list_inputs ()
{
  g_autoptr (KivMap) query = kiv_map_new ();
  kiv_map_set_string (query, "key", "input");
  g_autoptr (GError) error = nullptr;
  GList *channels = kiv_channel_get_filtered (query, &error);

  gboolean complete;
  if (!channels && error)
    {
      print_error ("Failed to get all inputs: %s", error->message);
      complete = FALSE;
    }
  else
    {
      print_table_line ("\033[1m%8s    %-10s%10s%8s%10s%10s\033[0m\n", "Input", "Running",
                        "Resolution", "Max fps", "Rotation", "Crop");
      complete = TRUE;
      for (GList *channel = channels; channel; channel = channel->next)
        if (!list_input_row (static_cast<KivChannel *> (channel->data)))
          complete = FALSE;
    }
  g_list_free_full (channels, unref_if_present);
  return complete;
}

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
      die_on_error (lost_output_error ());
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

/* The input's info map, which the steps below cannot do without. */
KivMap *
fetch_info (KivInput *input)
{
  GError *error = nullptr;
  KivMap *info = kiv_input_get_info (input, &error);
  die_unless_usable (info != nullptr, error);
  return info;
}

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
    die_with_error (g_error_new (KIV_ERROR, error_code_failed, "No sensor offset on input: %u",
                                 number));
  kiv_map_set_pair32u (settings, "sensor.offset", x, y);
  GError *error = nullptr;
  kiv_input_set_settings (input, settings, &error);
  die_on_error (error);
  g_print ("sensor offset: xy[%u,%u]\n", x, y);
}

/* --- Crop, resolution and sensor names ------------------------------------- */

void
print_crop (KivInput *input, guint number)
{
  guint32 x = 0, y = 0, w = 0, h = 0;
  GError *error = nullptr;
  if (!kiv_input_get_crop (input, &x, &y, &w, &h, &error))
    {
      if (!error)
        error = g_error_new (KIV_ERROR, error_code_failed, "unknown error");
      print_error ("Failed getting input %u crop: %s\n", number, error->message);
      die_with_error (error);
    }
  g_autoptr (KivMap) crop = kiv_map_new ();
  kiv_map_set_pair32u (crop, "crop.xy", x, y);
  kiv_map_set_pair32u (crop, "crop.wh", w, h);
  kiv_map_dump (crop);
}

using ResolutionQuery = gboolean (*) (KivInput *, const gchar *, guint32 *, guint32 *, GError **);

/* A query that fails without saying why still prints what it left. */
void
print_resolution (ResolutionQuery query, KivInput *input, const gchar *selector)
{
  guint32 width = 0, height = 0;
  GError *error = nullptr;
  if (!query (input, selector, &width, &height, &error))
    die_on_error (error);
  g_print ("%ux%u\n", width, height);
}

/* Sensor names are the info map's "sensor_name0" to "sensor_name3". */
constexpr gint sensor_name_count = 4;

const gchar *
sensor_name (KivMap *info, gint index)
{
  KeyBuffer key;
  g_snprintf (key.data (), key.size (), "sensor_name%d", index);
  return kiv_map_get_string (info, key.data (), nullptr, nullptr);
}

void
print_first_sensor_name (KivInput *input)
{
  g_autoptr (KivMap) info = fetch_info (input);
  const gchar *name = sensor_name (info, 0);
  if (!name)
    die_with_new_error (error_code_bad_value, "Error: 'sensor_name0' not in info map");
  g_print ("%s\n", name);
}

void
print_all_sensor_names (KivInput *input)
{
  g_autoptr (KivMap) info = fetch_info (input);
  for (gint index = 0; index < sensor_name_count; index++)
    if (const gchar *name = sensor_name (info, index))
      g_print ("%s\n", name);
}

/* --- Map dumps --------------------------------------------------------------- */

/* Prints the map whole, or the values of the selected keys: bare for one
 * key, aligned and type-annotated for several. */
void
dump_map (KivMap *map, const gchar *select_keys)
{
  if (!select_keys)
    {
      kiv_map_dump (map);
      return;
    }

  g_auto (GStrv) keys = g_strsplit (select_keys, ",", select_keys_max);
  gsize longest = 0;
  for (gchar **key = keys; *key; key++)
    longest = MAX (longest, strlen (*key));
  const gboolean aligned = keys[0] && keys[1];

  for (gchar **key = keys; *key; key++)
    {
      g_autoptr (GVariant) value = kiv_map_get_variant (map, *key, nullptr);
      if (!value)
        continue;
      g_autofree gchar *text = g_variant_print (value, aligned);
      if (aligned)
        g_print ("'%s'%*c: <%s>\n", *key, static_cast<int> (longest + 1 - strlen (*key)), ' ', text);
      else
        g_print ("%s\n", text);
    }
}

using MapQuery = KivMap *(*) (KivInput *, GError **);

/* A map that comes back empty-handed without an error prints nothing. */
void
dump_input_map (MapQuery query, KivInput *input)
{
  GError *error = nullptr;
  g_autoptr (KivMap) map = query (input, &error);
  die_on_error (error);
  if (!map)
    return;
  if (options.json)
    kiv_map_dump_json (map);
  else
    dump_map (map, options.select_keys);
}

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

} // namespace

int
main (int argc, char **argv)
{
  /* Start-up, before the library is called: standard descriptors that are
   * closed are opened on /dev/null, and from here on output that is lost
   * ends the run with status 1. */
  open_closed_standard_descriptors ();
  g_set_print_handler (print_noting_failure);
  atexit (fail_on_lost_output);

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
  g_autoptr (GOptionContext) context = g_option_context_new (nullptr);
  g_autoptr (KivMap) settings = kiv_map_new ();
  GOptionGroup *main_group = g_option_group_new ("main", "", "", settings, nullptr);
  GOptionGroup *debug_group
      = g_option_group_new ("debug", "Debug options", "Options for dumping settings and info map",
                            settings, nullptr);
  g_option_group_add_entries (main_group, shared_main_entries);
  g_option_group_add_entries (debug_group, shared_debug_entries);
  add_platform_entries (vendor, chip, wdr_mode_description, main_group, debug_group);
  g_option_context_add_group (context, debug_group);
  g_option_context_add_group (context, main_group);

  /* Parse; setting options are judged and collected meanwhile. The parser
   * says why whenever it fails, its handlers' failures included. */
  if (!g_option_context_parse (context, &argc, &argv, &error))
    die_with_error (error);

  /* The actions; the return releases input, settings map, option
   * context (then the text of "wdr-mode"), system info and system, in this
   * order. */
  return run_actions (system, settings);
}
