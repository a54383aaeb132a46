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
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <poll.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gprintf.h>
#include <glib-object.h>

#include <kiv.h>

namespace {

constexpr const gchar program_name[] = "kiv-input-ctrl";

/* Codes of the errors the tool raises itself, in the library's domain. */
constexpr gint error_code_parse = 3;
constexpr gint error_code_input = 5;

/* The rotation wait: one query every 100 ms, at most 100 queries. */
constexpr gint rotation_queries = 100;
constexpr useconds_t rotation_pause_us = 100000;

/* Longest per-input key: "sensor_rotation-2147483648" has 26 characters. */
using KeyBuffer = std::array<gchar, 32>;

struct ObjectUnref
{
  void operator() (gpointer object) const { g_object_unref (object); }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct OptionContextFree
{
  void operator() (GOptionContext *context) const { g_option_context_free (context); }
};
using OptionContextPtr = std::unique_ptr<GOptionContext, OptionContextFree>;

/* Option values, stored by the parser. Their initial values are the ones a
 * run starts with; nothing resets them. */
struct OptionValues
{
  gboolean start = FALSE;
  gboolean stop = FALSE;
  gboolean wait_started = FALSE;
  gboolean wait_events = FALSE;
  gint wait_rotation = -1;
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

/* The selected input: 1, 0 on ambarella, or what "--input" says. Setting
 * options read it while the command line is parsed. */
gint input_number = 1;

/* Made by "--list"; its presence selects list mode. */
KivMap *list_filter = nullptr;

/* Prints "kiv-input-ctrl: MESSAGE" on standard error and ends the run with
 * status 1. Open handles are left to the end of the process. */
[[noreturn]] void
die_with_error (GError *error)
{
  g_fprintf (stderr, "%s: %s\n", program_name, error->message);
  g_error_free (error);
  exit (1);
}

[[noreturn]] void
die_with_new_error (gint code, const gchar *message)
{
  die_with_error (g_error_new_literal (KIV_ERROR, code, message));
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
    die_with_new_error (error_code_input, "unknown error");
}

void
unref_if_present (gpointer object)
{
  if (object)
    g_object_unref (object);
}

/* --- Value conversions of the setting options ------------------------- */

/* The integer conversion of the setting options: leading blanks, a sign, the
 * prefixes 0x/0X (base 16), 0b/0B (base 2) and 0 (base 8), stop at the first
 * foreign character, no digits give 0, and results outside the signed 32-bit
 * range are clamped. Written out rather than left to strtol so that every
 * host gives the same result: the C library of a 64-bit host clamps to 64
 * bits, and older ones know no 0b prefix. */
/* Where the digits of a number begin: after leading blanks and one sign. */
const gchar *
skip_blanks_and_sign (const gchar *text)
{
  while (isspace (static_cast<guchar> (*text)))
    text++;
  if (*text == '-' || *text == '+')
    text++;
  return text;
}

gint32
parse_long (const gchar *text)
{
  errno = 0;
  const gchar *digits = skip_blanks_and_sign (text);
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
  return parse_long (text) != 0;
}

/* "--sensor-control" takes a number, converted as the other boolean options
 * convert it, or one of the words true, false, yes and no. */
gboolean
parse_boolean_word (const gchar *text, gboolean *value)
{
  if (g_ascii_isdigit (*skip_blanks_and_sign (text)))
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

enum class Conversion { fraction, integer, boolean, boolean_word, wdr_mode };

/* An info-map boolean that must hold for a setting to be written, and the
 * line printed (with the converted value) when it does not. */
struct Requirement
{
  const gchar *info_key;
  gboolean default_value;
  const gchar *refusal;
};

constexpr Requirement no_requirement = { nullptr, TRUE, nullptr };
constexpr Requirement sensor_control_for_wdr = {
  "sensor.control", TRUE, "Wdr set to %u not possible when sensor.control is disabled\n"
};
constexpr Requirement sensor_control_for_rotation = {
  "sensor.control", TRUE, "Sensor rotation not possible when sensor.control is disabled\n"
};
constexpr Requirement user_encode_possible = {
  "user_encode.possible", FALSE, "User encode enable is not possible\n"
};

struct SettingRow
{
  const gchar *short_form; /* nullptr when the option has none */
  const gchar *long_form;
  Conversion conversion;
  const gchar *key;
  const gchar *per_input_key; /* format of the key on inputs other than 0 */
  Requirement requirement;
};

/* In the order in which option names are compared. */
constexpr std::array<SettingRow, 11> setting_rows = { {
  { "-f", "--framerate", Conversion::fraction, "framerate", nullptr, no_requirement },
  { "-d", "--max-framerate", Conversion::fraction, "framerate.max", nullptr, no_requirement },
  { "-w", "--wdr-mode", Conversion::wdr_mode, "wdr_mode", nullptr, sensor_control_for_wdr },
  { nullptr, "--sensor-rotation", Conversion::integer, "sensor_rotation", "sensor_rotation%d",
    sensor_control_for_rotation },
  { "-t", "--input-rotation", Conversion::integer, "rotation", "rotation_input%d", no_requirement },
  { nullptr, "--active-vin", Conversion::integer, "active_vin", nullptr, no_requirement },
  { "-a", "--warp-enabled", Conversion::boolean, "warp.enabled", nullptr, no_requirement },
  { "-u", "--user-encode-enabled", Conversion::boolean, "debug.user_encode.enabled", nullptr,
    user_encode_possible },
  { nullptr, "--video-type", Conversion::integer, "video_type", nullptr, no_requirement },
  { nullptr, "--limit-framerate", Conversion::fraction, "framerate.limit", nullptr, no_requirement },
  { nullptr, "--sensor-control", Conversion::boolean_word, "sensor.control", nullptr,
    no_requirement },
} };

const SettingRow *
find_setting_row (const gchar *option_name)
{
  for (const SettingRow &row : setting_rows)
    if (g_strcmp0 (option_name, row.short_form) == 0 || g_strcmp0 (option_name, row.long_form) == 0)
      return &row;
  return nullptr;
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
      value->number = static_cast<guint32> (parse_long (text));
      return TRUE;
    case Conversion::boolean:
      value->flag = parse_boolean (text);
      return TRUE;
    case Conversion::boolean_word:
      if (parse_boolean_word (text, &value->flag))
        return TRUE;
      g_set_error (error, KIV_ERROR, error_code_parse, "failed to parse option '%s'", option_name);
      return FALSE;
    case Conversion::wdr_mode:
      gint mode;
      if (!parse_wdr_mode (text, &mode))
        {
          g_set_error (error, KIV_ERROR, error_code_parse, "invalid WDR mode %s", text);
          return FALSE;
        }
      value->number = static_cast<guint32> (mode);
      return TRUE;
    }
  return FALSE;
}

/* Without sensor control the library still takes the two WDR modes that do
 * not set up the sensor. */
gboolean
wdr_mode_needs_no_sensor_control (guint32 mode)
{
  return mode == 5 || mode == static_cast<guint32> (-1);
}

gboolean
setting_allowed (const SettingRow &row, const SettingValue &value, KivMap *info)
{
  const Requirement &requirement = row.requirement;
  if (!requirement.info_key ||
      kiv_map_get_boolean (info, requirement.info_key, requirement.default_value))
    return TRUE;
  if (row.conversion == Conversion::wdr_mode && wdr_mode_needs_no_sensor_control (value.number))
    return TRUE;
  g_print (requirement.refusal, value.number);
  return FALSE;
}

void
write_setting (KivMap *settings, const SettingRow &row, const SettingValue &value)
{
  KeyBuffer per_input_key;
  const gchar *key = row.key;
  if (row.per_input_key && input_number != 0)
    {
      g_snprintf (per_input_key.data (), per_input_key.size (), row.per_input_key, input_number);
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
 * writes it into the settings map, or prints why it is dropped. */
gboolean
set_setting (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  auto *settings = static_cast<KivMap *> (data);
  GError *call_error = nullptr;

  /* 1. Open the input selected now and read its info map. */
  ObjectPtr<KivInput> input{ kiv_input_new (static_cast<guint> (input_number), &call_error) };
  die_unless_usable (input.get () != nullptr, call_error);
  ObjectPtr<KivMap> info{ kiv_input_get_info (input.get (), &call_error) };
  die_unless_usable (info.get () != nullptr, call_error);

  /* 2. Every setting option needs a value. */
  if (!value)
    {
      g_set_error (error, KIV_ERROR, error_code_parse, "failed to parse option '%s'", option_name);
      return FALSE;
    }

  /* 3. Convert, judge and write. */
  const SettingRow *row = find_setting_row (option_name);
  if (!row)
    return TRUE;
  SettingValue converted{};
  if (!convert_setting (*row, option_name, value, &converted, error))
    return FALSE;
  if (setting_allowed (*row, converted, info.get ()))
    write_setting (settings, *row, converted);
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
      GVariant *dict = g_variant_parse (G_VARIANT_TYPE ("a{sv}"), value, nullptr, nullptr, error);
      if (!dict)
        return FALSE;
      filter = kiv_map_new_from_variant (dict);
      g_variant_unref (dict);
    }
  unref_if_present (list_filter);
  list_filter = filter;
  return TRUE;
}

const gchar *
yes_no (gboolean value)
{
  return value ? "yes" : "no";
}

/* The input table is collected and printed in as few prints as the
 * messages on standard error allow: every print converts its text to the
 * locale's character set and flushes, which would cost more than the row. */
void
print_table (GString *table)
{
  if (table->len == 0)
    return;
  g_print ("%s", table->str);
  g_string_truncate (table, 0);
}

/* A row that fails: the rows before it are printed, then its message in its
 * place, without a line end. */
gboolean
fail_row (GString *table, KivInput *input, const gchar *what)
{
  print_table (table);
  g_printerr ("failed to get input %u %s", kiv_input_get_id (input), what);
  return FALSE;
}

/* Adds one row to the input table. FALSE when the input's settings or info
 * cannot be had; a channel without info or input is passed over silently. */
gboolean
list_input_row (KivChannel *channel, GString *table)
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
    return fail_row (table, input, "settings");
  g_autoptr (KivMap) info = kiv_input_get_info (input, &error);
  if (error || !info)
    return fail_row (table, input, "info");

  const guint id = kiv_input_get_id (input);
  const KivPair32u resolution = kiv_map_get_pair32u (info, "resolution", KivPair32u{ 0, 0 });
  /* "4294967295x4294967295" at the longest. */
  std::array<gchar, 24> resolution_text;
  g_snprintf (resolution_text.data (), resolution_text.size (), "%ux%u", resolution.first,
              resolution.second);
  /* A rotation map that cannot be had shows 0 and does not fail the row. */
  g_autoptr (KivMap) rotation = kiv_input_get_rotation (input, &error);
  const guint32 rotation_default = rotation ? kiv_map_get_uint32 (rotation, "default", 0) : 0;

  g_string_append_printf (table, "%8u    %-10s%10s%8.2f%10u%10s\n", id,
                          yes_no (kiv_map_get_boolean (info, "running", FALSE)),
                          resolution_text.data (), kiv_map_get_double (info, "framerate.max", 0.0),
                          rotation_default,
                          yes_no (kiv_map_get_boolean (info, "crop.possible", FALSE)));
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
      g_printerr ("Failed to get all inputs: %s", error->message);
      complete = FALSE;
    }
  else
    {
      g_autoptr (GString) table = g_string_new (nullptr);
      g_string_append_printf (table, "\033[1m%8s    %-10s%10s%8s%10s%10s\033[0m\n", "Input",
                              "Running", "Resolution", "Max fps", "Rotation", "Crop");
      complete = TRUE;
      for (GList *channel = channels; channel; channel = channel->next)
        if (!list_input_row (static_cast<KivChannel *> (channel->data), table))
          complete = FALSE;
      print_table (table);
    }
  g_list_free_full (channels, unref_if_present);
  return complete;
}

/* --- Start, stop and waiting --------------------------------------------- */

/* Prints the input's events as they arrive; there is no end but a failure
 * or the end of the process. */
[[noreturn]] void
print_events (KivInput *input, GError **error)
{
  for (;;)
    {
      /* poll would wait for ever on a negative descriptor. */
      const gint fd = kiv_input_get_event_fd (input, error);
      die_unless_usable (fd >= 0, *error);

      struct pollfd record = { fd, POLLIN | POLLERR | POLLHUP, 0 };
      /* A signal that interrupts the wait does not end it. Any other poll
       * failure is taken as a pending event: the fetch below tells. */
      while (poll (&record, 1, -1) < 0 && errno == EINTR)
        ;

      KivMap *event = kiv_input_get_event (input, error);
      die_on_error (*error);
      kiv_map_dump (event);
      /* Readers of a pipe see each event as it arrives. */
      fflush (stdout);
      unref_if_present (event);
    }
}

gboolean
wait_input_started (KivInput *input)
{
  g_autoptr (GError) error = nullptr;
  if (kiv_input_wait_for_started (input, &error))
    return TRUE;
  g_printerr ("Failed to wait for input started: %s", error ? error->message : "unknown error");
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

/* The input's info map, which the steps below cannot do without. */
KivMap *
fetch_info (KivInput *input, GError **error)
{
  KivMap *info = kiv_input_get_info (input, error);
  die_unless_usable (info != nullptr, *error);
  return info;
}

void
write_test_palette (KivInput *input, GError **error)
{
  g_autoptr (KivMap) palette = kiv_map_new ();
  kiv_map_set_uint32 (palette, "red", 0);
  kiv_map_set_uint32 (palette, "blue", 1);
  kiv_map_set_uint32 (palette, "green", 2);
  kiv_input_set_palette (input, palette, error);
  die_on_error (*error);
}

/* Sends the whole settings map again, with the offset added. */
void
write_sensor_offset (KivInput *input, guint number, KivMap *settings, GError **error)
{
  const auto x = static_cast<guint32> (options.sensor_offset_x);
  const auto y = static_cast<guint32> (options.sensor_offset_y);

  g_autoptr (KivMap) info = fetch_info (input, error);
  if (!kiv_map_get_boolean (info, "sensor.offset.possible", FALSE))
    {
      g_set_error (error, KIV_ERROR, error_code_input, "No sensor offset on input: %u", number);
      die_with_error (*error);
    }
  kiv_map_set_pair32u (settings, "sensor.offset", x, y);
  kiv_input_set_settings (input, settings, error);
  die_on_error (*error);
  g_printf ("sensor offset: xy[%u,%u]\n", x, y);
}

/* --- Crop, resolution and sensor names ------------------------------------- */

void
print_crop (KivInput *input, guint number, GError **error)
{
  guint32 x = 0, y = 0, w = 0, h = 0;
  if (!kiv_input_get_crop (input, &x, &y, &w, &h, error))
    {
      if (!*error)
        g_set_error_literal (error, KIV_ERROR, error_code_input, "unknown error");
      g_printerr ("Failed getting input %u crop: %s\n", number, (*error)->message);
      die_with_error (*error);
    }
  g_autoptr (KivMap) crop = kiv_map_new ();
  kiv_map_set_pair32u (crop, "crop.xy", x, y);
  kiv_map_set_pair32u (crop, "crop.wh", w, h);
  kiv_map_dump (crop);
}

using ResolutionQuery = gboolean (*) (KivInput *, const gchar *, guint32 *, guint32 *, GError **);

/* A query that fails without saying why still prints what it left. */
void
print_resolution (ResolutionQuery query, KivInput *input, const gchar *selector, GError **error)
{
  guint32 width = 0, height = 0;
  if (!query (input, selector, &width, &height, error))
    die_on_error (*error);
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
print_first_sensor_name (KivInput *input, GError **error)
{
  g_autoptr (KivMap) info = fetch_info (input, error);
  const gchar *name = sensor_name (info, 0);
  if (!name)
    die_with_new_error (error_code_parse, "Error: 'sensor_name0' not in info map");
  g_print ("%s\n", name);
}

void
print_all_sensor_names (KivInput *input, GError **error)
{
  g_autoptr (KivMap) info = fetch_info (input, error);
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

  g_auto (GStrv) keys = g_strsplit (select_keys, ",", 10);
  gsize longest = 0;
  for (gchar **key = keys; *key; key++)
    longest = MAX (longest, strlen (*key));
  const gboolean aligned = g_strv_length (keys) >= 2;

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
dump_input_map (MapQuery query, KivInput *input, GError **error)
{
  g_autoptr (KivMap) map = query (input, error);
  die_on_error (*error);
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
  gchar *text = nullptr;
  size_t length = 0;
  FILE *stream = open_memstream (&text, &length);
  if (!stream)
    exit (1);

  auto *enum_class = static_cast<GEnumClass *> (g_type_class_ref (type));
  fputs (g_type_name (type), stream);
  for (guint i = 0; i < enum_class->n_values; i++)
    fprintf (stream, "%s%s", i == 0 ? "(" : ", ", enum_class->values[i].value_nick);
  fputs (")", stream);
  fclose (stream);
  g_type_class_unref (enum_class);
  return text;
}

gpointer
callback (GOptionArgFunc handler)
{
  return reinterpret_cast<gpointer> (handler);
}

constexpr auto in_main = G_OPTION_FLAG_IN_MAIN;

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
  { "list", 'l', G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK, callback (parse_list_filter),
    "List all inputs with optional filters", nullptr },
};

const GOptionEntry ambarella_framerate_entries[] = {
  { "framerate", 'f', in_main, G_OPTION_ARG_CALLBACK, callback (set_setting), "Input framerate",
    nullptr },
  { "max-framerate", 'd', in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Maximum allowed framerate", nullptr },
  { "limit-framerate", 0, in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Limit maximum allowed framerate", nullptr },
};

/* Its argument description, the list of WDR nicks, is filled in at run time. */
const GOptionEntry wdr_mode_entry = {
  "wdr-mode", 'w', in_main, G_OPTION_ARG_CALLBACK, callback (set_setting), "Input WDR mode",
  nullptr
};

const GOptionEntry ambarella_rotation_entries[] = {
  { "sensor-rotation", 0, in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Sensor Rotation 0, 180", nullptr },
  { "input-rotation", 't', in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Input Rotation 0, 90, 180, 270", nullptr },
};

const GOptionEntry s6lm_entries[] = {
  { "active-vin", 0, in_main, G_OPTION_ARG_CALLBACK, callback (set_setting), "Active vin_id",
    nullptr },
};

const GOptionEntry ambarella_offset_entries[] = {
  { "sensor-offset-x", 'x', in_main, G_OPTION_ARG_INT, &options.sensor_offset_x,
    "Sensor offset x", nullptr },
  { "sensor-offset-y", 'y', in_main, G_OPTION_ARG_INT, &options.sensor_offset_y,
    "Sensor offset y", nullptr },
};

const GOptionEntry norv_main_entries[] = {
  { "video-type", 0, in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Input video_type: 0, 1, 2 (none, pal, ntsc)", nullptr },
  { "test-palette", 'q', in_main, G_OPTION_ARG_NONE, &options.test_palette,
    "Add a test palette map", nullptr },
};

const GOptionEntry shared_debug_entries[] = {
  { "dump-settings", 'S', 0, G_OPTION_ARG_NONE, &options.dump_settings, "Dump settings map",
    nullptr },
  { "dump-info", 'I', 0, G_OPTION_ARG_NONE, &options.dump_info, "Dump info map", nullptr },
  { "select", 0, 0, G_OPTION_ARG_STRING, &options.select_keys,
    "Specify keys to print values for (separated by commas)", nullptr },
  { "json", 0, 0, G_OPTION_ARG_NONE, &options.json, "Use json as dump format", nullptr },
};

const GOptionEntry dump_rotation_entry = {
  "dump-rotation", 0, 0, G_OPTION_ARG_NONE, &options.dump_rotation, "Dump rotation map", nullptr
};

const GOptionEntry ambarella_debug_entries[] = {
  { "print-sensor", 0, 0, G_OPTION_ARG_NONE, &options.print_sensor, "Print vin0 sensor name",
    nullptr },
  { "print-all-sensors", 0, 0, G_OPTION_ARG_NONE, &options.print_all_sensors,
    "Print all sensor names, one per line", nullptr },
  { "warp-enabled", 'a', in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Set warp enabled", nullptr },
  { "user-encode-enabled", 'u', in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Set user encode enabled", nullptr },
  dump_rotation_entry,
  { "sensor-control", 0, in_main, G_OPTION_ARG_CALLBACK, callback (set_setting),
    "Set to true if kiv sets up the sensor", nullptr },
};

const GOptionEntry norv_debug_entries[] = {
  { "dump-palette", 'P', 0, G_OPTION_ARG_NONE, &options.dump_palette, "Dump palette map",
    nullptr },
  dump_rotation_entry,
};

/* One group's entries, closed by an all-zero entry. */
template <gsize capacity> class OptionEntries
{
public:
  template <gsize count> void add (const GOptionEntry (&more)[count])
  {
    for (const GOptionEntry &entry : more)
      add (entry);
  }
  void add (const GOptionEntry &entry) { entries_[used_++] = entry; }
  void add_wdr_mode ()
  {
    add (wdr_mode_entry);
    entries_[used_ - 1].arg_description = describe_enum (kiv_wdr_mode_get_type ());
  }
  GOptionEntry *data () { return entries_.data (); }

private:
  std::array<GOptionEntry, capacity + 1> entries_{};
  gsize used_ = 0;
};

using MainEntries = OptionEntries<19>;
using DebugEntries = OptionEntries<10>;

/* Adds the entries of the platform that the vendor and chip name; any other
 * vendor is refused and ends the run. */
void
add_platform_entries (const gchar *vendor, const gchar *chip, MainEntries &main_entries,
                      DebugEntries &debug_entries)
{
  if (g_strcmp0 (vendor, "norv") == 0)
    {
      main_entries.add_wdr_mode ();
      main_entries.add (norv_main_entries);
      debug_entries.add (norv_debug_entries);
    }
  else if (g_strcmp0 (vendor, "ambarella") == 0)
    {
      main_entries.add (ambarella_framerate_entries);
      main_entries.add_wdr_mode ();
      main_entries.add (ambarella_rotation_entries);
      if (g_strcmp0 (chip, "s6lm") == 0)
        main_entries.add (s6lm_entries);
      main_entries.add (ambarella_offset_entries);
      debug_entries.add (ambarella_debug_entries);
    }
  else
    {
      g_print ("Unknown platform %s!\n", vendor ? vendor : "(none)");
      exit (1);
    }
}

/* --- Action sequence ---------------------------------------------------------- */

/* Steps 2 to 21 of a run, after the command line has been parsed. The input
 * handle is released on return, before everything the caller holds. */
gint
run_actions (KivSystem *system, KivMap *settings, GError **error)
{
  /* 2. System wait; from here on the input number is fixed. */
  if (options.wait_started)
    {
      kiv_system_wait_for_started (system, error);
      die_on_error (*error);
    }
  const guint number = static_cast<guint> (input_number);

  /* 3. List mode: an incomplete table ends the run. */
  if (list_filter && !list_inputs ())
    return -1;

  /* 4. Open the selected input. */
  ObjectPtr<KivInput> input_handle{ kiv_input_new (number, error) };
  die_unless_usable (input_handle.get () != nullptr, *error);
  KivInput *input = input_handle.get ();

  /* 5. Apply the settings map. */
  if (!kiv_map_empty (settings))
    {
      kiv_input_set_settings (input, settings, error);
      die_on_error (*error);
    }

  /* 6.-8. Stop, start (always in this order) and the input wait. */
  if (options.stop)
    {
      kiv_input_stop (input, error);
      die_on_error (*error);
    }
  if (options.start)
    {
      kiv_input_start (input, error);
      die_on_error (*error);
    }
  if (options.wait_started)
    {
      kiv_input_wait_for_started (input, error);
      die_on_error (*error);
    }

  /* 9. Event wait: input 0 has no events; otherwise it never returns. */
  if (options.wait_events)
    {
      if (number == 0)
        die_with_new_error (error_code_input, "No rotation on input: 0");
      print_events (input, error);
    }

  /* 10. Rotation wait: a failure ends the run with the common release. */
  if (options.wait_rotation >= 0 && !wait_for_rotation (input, options.wait_rotation))
    return -1;

  /* 11. Test palette. */
  if (options.test_palette)
    write_test_palette (input, error);

  /* 12.-14. Crop and resolutions. */
  if (options.get_crop)
    print_crop (input, number, error);
  if (options.resolution)
    print_resolution (kiv_input_get_resolution, input, options.resolution, error);
  if (options.resolution_unrotated)
    print_resolution (kiv_input_get_resolution_unrotated, input, options.resolution_unrotated,
                      error);

  /* 15. Sensor offset: only with both coordinates other than 0. */
  if (options.sensor_offset_x != 0 && options.sensor_offset_y != 0)
    write_sensor_offset (input, number, settings, error);

  /* 16.-19. Map dumps, in this order whatever the command line's. */
  if (options.dump_settings)
    dump_input_map (kiv_input_get_settings, input, error);
  if (options.dump_info)
    dump_input_map (kiv_input_get_info, input, error);
  if (options.dump_palette)
    dump_input_map (kiv_input_get_palette, input, error);
  if (options.dump_rotation)
    dump_input_map (kiv_input_get_rotation, input, error);

  /* 20.-21. Sensor names. */
  if (options.print_sensor)
    print_first_sensor_name (input, error);
  if (options.print_all_sensors)
    print_all_sensor_names (input, error);

  return 0;
}

} // namespace

int
main (int argc, char **argv)
{
  /* The run's one error slot: a call has failed when it is set afterwards. */
  GError *error = nullptr;

  /* Start-up: connect, read the system info and tell the platform. The
   * objects below are released in the reverse order of their declaration. */
  ObjectPtr<KivSystem> system{ kiv_system_new (&error) };
  die_unless_usable (system.get () != nullptr, error);
  ObjectPtr<KivMap> system_info{ kiv_system_get_info (system.get (), &error) };
  die_unless_usable (system_info.get () != nullptr, error);
  const gchar *chip = kiv_map_get_string (system_info.get (), "platform.chip", nullptr, nullptr);
  const gchar *vendor = kiv_map_get_string (system_info.get (), "platform.vendor", nullptr, nullptr);
  if (g_strcmp0 (vendor, "ambarella") == 0)
    input_number = 0;

  /* Static: the entries, and the help text of "--wdr-mode" that they point
   * to, live until the process ends. */
  static MainEntries main_entries;
  static DebugEntries debug_entries;
  main_entries.add (shared_main_entries);
  debug_entries.add (shared_debug_entries);
  add_platform_entries (vendor, chip, main_entries, debug_entries);

  /* The option context owns both groups; the settings map is their data. */
  OptionContextPtr context{ g_option_context_new (nullptr) };
  ObjectPtr<KivMap> settings{ kiv_map_new () };
  GOptionGroup *main_group = g_option_group_new ("main", "", "", settings.get (), nullptr);
  GOptionGroup *debug_group
      = g_option_group_new ("debug", "Debug options", "Options for dumping settings and info map",
                            settings.get (), nullptr);
  g_option_group_add_entries (debug_group, debug_entries.data ());
  g_option_context_add_group (context.get (), debug_group);
  g_option_group_add_entries (main_group, main_entries.data ());
  g_option_context_add_group (context.get (), main_group);

  /* 1. Parse; setting options are judged and collected meanwhile. */
  g_option_context_parse (context.get (), &argc, &argv, &error);
  die_on_error (error);

  /* 2.-22. The actions; the return releases input, settings map, option
   * context, system info and system, in this order. */
  return run_actions (system.get (), settings.get (), &error);
}
