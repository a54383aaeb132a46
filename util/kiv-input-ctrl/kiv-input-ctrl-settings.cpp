// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-input-ctrl's setting options: their values converted, judged against
 * the info map of the input selected at that point of the command line, and
 * collected into one settings map while the command line is parsed. */

#include <cstdlib>

#include "kiv-input-ctrl.h"
namespace {

/* The WDR modes that the library takes without sensor control, since they
 * do not set up the sensor: "sensor" and "auto" (-1, stored as uint32). */
constexpr guint32 wdr_mode_sensor = 5;
constexpr guint32 wdr_mode_auto = static_cast<guint32> (-1);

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

} // namespace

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

namespace {

/* An info-map boolean that must hold for a setting to be written, and the
 * line printed when it does not (the WDR mode prints its own, with the
 * mode's number). */
struct Requirement
{
  const gchar *info_key;
  gboolean default_value;
  const gchar *refusal;
};

/* In the order of Needs. */
constexpr std::array<Requirement, 4> requirements = { {
  { nullptr, TRUE, nullptr },
  { "sensor.control", TRUE, nullptr },
  { "sensor.control", TRUE, "Sensor rotation not possible when sensor.control is disabled\n" },
  { "user_encode.possible", FALSE, "User encode enable is not possible\n" },
} };

/* The parser names an option "-c" or "--long-name", whichever was typed. */
gboolean
names_setting (const SettingRow &row, const gchar *option_name)
{
  if (option_name[1] == '-')
    return g_strcmp0 (option_name + 2, row.long_name) == 0;
  return option_name[1] == row.short_name;
}

} // namespace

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

namespace {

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

} // namespace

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
