// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's parts alone, linked from its static library (util/kiv-input-ctrl/):
// the value conversions of the setting options and each platform's option
// table, a call per case. No process and no device: the simulated library
// gives the WDR modes' type only.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "kiv-input-ctrl.h"

namespace {

struct Int32Case {
  const gchar *text;
  gint32 value;
};

// Signs, white space, the prefixes of bases 16, 8 and 2, the stop at a
// foreign character and the clamp to 32 bits, alike on every host.
TEST (ToolConversions, Int32)
{
  const Int32Case cases[] = {
    { "12", 12 },
    { "-12", -12 },
    { "+7x", 7 },
    { " \t\n\v\f\r5", 5 },
    { "0x1F", 31 },
    { "-0X10", -16 },
    { "010", 8 },
    { "0b101", 5 },
    { "-0B11", -3 },
    { "0b2", 0 },
    { "1e3", 1 },
    { "2147483647", G_MAXINT32 },
    { "2147483648", G_MAXINT32 },
    { "-2147483648", G_MININT32 },
    { "-99999999999999999999999", G_MININT32 },
    { "0xffffffffffffffffffff", G_MAXINT32 },
    { "abc", 0 },
    { "-", 0 },
    { "", 0 },
  };
  for (const Int32Case &c : cases)
    EXPECT_EQ (parse_int32 (c.text), c.value) << "'" << c.text << "'";
}

struct BooleanCase {
  const gchar *text;
  bool known;
  bool value;
};

// The boolean options take a number, "--sensor-control" also the words
// true, yes, false and no in any case, and nothing else.
TEST (ToolConversions, Booleans)
{
  const BooleanCase cases[] = {
    { "1", true, true },   { "0", true, false },     { "0x0", true, false },
    { " -2", true, true }, { "yes", true, true },    { "TRUE", true, true },
    { "No", true, false }, { "false", true, false }, { "maybe", false, false },
    { "", false, false },  { "yes ", false, false },
  };
  for (const BooleanCase &c : cases) {
    SCOPED_TRACE (std::string ("'") + c.text + "'");
    gboolean value = !c.value;
    EXPECT_EQ (bool (parse_boolean_word (c.text, &value)), c.known);
    if (c.known) {
      EXPECT_EQ (bool (value), c.value);
    }
    if (c.known && g_ascii_isdigit (c.text[strspn (c.text, " -")])) {
      EXPECT_EQ (bool (parse_boolean (c.text)), c.value);
    }
  }
}

struct WdrCase {
  const gchar *text;
  bool known;
  gint value;
};

// A WDR mode is known by its nick alone: not by its name, its number or
// another case.
TEST (ToolConversions, WdrModes)
{
  const WdrCase cases[] = {
    { "auto", true, -1 },   { "off", true, 0 },     { "linear", true, 1 },
    { "dol2", true, 2 },    { "dol4", true, 4 },    { "sensor", true, 5 },
    { "AUTO", false, 0 },   { "0", false, 0 },      { "KIV_WDR_MODE_OFF", false, 0 },
    { "", false, 0 },
  };
  for (const WdrCase &c : cases) {
    SCOPED_TRACE (std::string ("'") + c.text + "'");
    gint value = 42;
    EXPECT_EQ (bool (parse_wdr_mode (c.text, &value)), c.known);
    EXPECT_EQ (value, c.known ? c.value : 42);
  }
}

struct SettingCase {
  const gchar *option_name;
  const gchar *text;
  // The value converted, or the message of the refusal.
  gdouble fraction;
  const gchar *refusal;
};

// The conversions as the setting options make them, found by the name that
// the parser gives, short or long: a framerate is a C double and stops at a
// foreign character; the words and WDR modes refuse what they do not know.
TEST (ToolConversions, SettingOptions)
{
  const SettingCase cases[] = {
    { "-f", "25", 25.0, nullptr },
    { "--framerate", "29.97", 29.97, nullptr },
    { "--framerate", " 7.5fps", 7.5, nullptr },
    { "-d", "1e1", 10.0, nullptr },
    { "--limit-framerate", "fast", 0.0, nullptr },
    { "--sensor-control", "maybe", 0, "failed to parse option '--sensor-control'" },
    { "-w", "bogus", 0, "invalid WDR mode bogus" },
    { "--wdr-mode", "5", 0, "invalid WDR mode 5" },
  };
  for (const SettingCase &c : cases) {
    SCOPED_TRACE (std::string (c.option_name) + " " + c.text);
    const SettingRow &row = setting_row (c.option_name);
    SettingValue value{};
    g_autoptr (GError) error = nullptr;
    bool converted = convert_setting (row, c.option_name, c.text, &value, &error);
    if (c.refusal) {
      ASSERT_FALSE (converted);
      ASSERT_NE (error, nullptr);
      EXPECT_STREQ (error->message, c.refusal);
    } else {
      ASSERT_TRUE (converted) << error->message;
      EXPECT_EQ (row.conversion, Conversion::fraction);
      EXPECT_DOUBLE_EQ (value.fraction, c.fraction);
    }
  }
}

struct Platform {
  const gchar *vendor;
  const gchar *chip;
};

const Platform platforms[] = { { "ambarella", "s6lm" }, { "ambarella", "s5l" },
                               { "norv", nullptr } };

// The help text of the platform's option table, as the tool builds it.
std::string platform_help (const Platform &platform)
{
  g_autofree gchar *wdr_modes = describe_enum (kiv_wdr_mode_get_type ());
  g_autoptr (KivMap) settings = kiv_map_new ();
  g_autoptr (GOptionContext) context
      = new_option_context (platform.vendor, platform.chip, wdr_modes, settings);
  g_autofree gchar *help = g_option_context_get_help (context, FALSE, nullptr);
  return help;
}

// Each setting row is the entry of an option of some platform, under its
// long name and with its short one: the rows and the option table agree.
TEST (ToolOptionTable, EverySettingRowIsAnOption)
{
  std::vector<std::string> helps;
  for (const Platform &platform : platforms)
    helps.push_back (platform_help (platform));
  for (const SettingRow &row : setting_rows) {
    SCOPED_TRACE (row.long_name);
    std::string entry = row.short_name ? std::string ("-") + row.short_name + ", --" : "--";
    entry += row.long_name;
    bool listed = false;
    for (const std::string &help : helps)
      listed = listed || help.find ("  " + entry + " ") != std::string::npos ||
               help.find ("  " + entry + "=") != std::string::npos;
    EXPECT_TRUE (listed) << entry;
  }
}

struct ParseCase {
  Platform platform;
  std::vector<const gchar *> args;
  // The parser's message, or nullptr when the arguments parse.
  const gchar *refusal;
};

// Forgets what a parse stored: the strings are the parser's copies.
void reset_options ()
{
  g_free (const_cast<gchar *> (options.resolution));
  g_free (const_cast<gchar *> (options.resolution_unrotated));
  g_free (const_cast<gchar *> (options.select_keys));
  options = OptionValues{};
  input_number = 0;
}

// What each platform's table takes and refuses, and where the values of
// the options that need no device go.
TEST (ToolOptionTable, ParsesThePlatformsOptions)
{
  const ParseCase cases[] = {
    { platforms[0], { "-i", "2", "-s", "--get-crop", "-r", "main", "--select", "a,b", "--json" },
      nullptr },
    { platforms[2], { "--input=2", "--start", "--get-crop", "--resolution=main", "--select=a,b",
                      "--json" }, nullptr },
    { platforms[1], { "--active-vin", "1" }, "Unknown option --active-vin" },
    { platforms[2], { "-x", "3" }, "Unknown option -x" },
    { platforms[2], { "--framerate", "25" }, "Unknown option --framerate" },
    { platforms[0], { "--video-type", "1" }, "Unknown option --video-type" },
    { platforms[0], { "-i", "two" }, "Cannot parse integer value “two” for -i" },
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE (std::string (c.platform.vendor) + " " + c.args[0]);
    reset_options ();
    g_autofree gchar *wdr_modes = describe_enum (kiv_wdr_mode_get_type ());
    g_autoptr (KivMap) settings = kiv_map_new ();
    g_autoptr (GOptionContext) context
        = new_option_context (c.platform.vendor, c.platform.chip, wdr_modes, settings);
    std::vector<gchar *> argv = { const_cast<gchar *> ("kiv-input-ctrl") };
    for (const gchar *arg : c.args)
      argv.push_back (const_cast<gchar *> (arg));
    gchar **args = argv.data ();
    gint argc = static_cast<gint> (argv.size ());
    g_autoptr (GError) error = nullptr;
    bool parsed = g_option_context_parse (context, &argc, &args, &error);
    if (c.refusal) {
      ASSERT_FALSE (parsed);
      EXPECT_STREQ (error->message, c.refusal);
      continue;
    }
    ASSERT_TRUE (parsed) << error->message;
    EXPECT_EQ (argc, 1);
    EXPECT_EQ (input_number, 2);
    EXPECT_TRUE (options.start);
    EXPECT_FALSE (options.stop);
    EXPECT_TRUE (options.get_crop);
    EXPECT_STREQ (options.resolution, "main");
    EXPECT_STREQ (options.select_keys, "a,b");
    EXPECT_TRUE (options.json);
    EXPECT_TRUE (kiv_map_empty (settings));
  }
  reset_options ();
}

} // namespace
