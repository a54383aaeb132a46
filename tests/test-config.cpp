// SPDX-License-Identifier: LGPL-2.1-or-later
// The setting options: how their values are converted, when the input's info
// map refuses them, which input judges them and which receives them, and
// the direct writes of the sensor offset and the test palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "devices.h"
#include "harness.h"
#include "wdr-modes.h"

using namespace kiv_test;

namespace {

// The settings call that sends map (GVariant text, sorted keys) to input n.
std::string settings_call (int n, const std::string &map)
{
  return "input_set_settings " + std::to_string (n) + " " + map;
}

std::vector<std::string> settings_calls (const Result &r)
{
  return calls_of (r.log, "input_set_settings");
}

// The map text of one uint32 entry.
std::string uint32_map (const std::string &key, guint32 value)
{
  return "{'" + key + "': <uint32 " + std::to_string (value) + ">}";
}

const WdrMode &wdr_mode_with_value (int value)
{
  static const std::vector<WdrMode> modes = wdr_modes ();
  auto mode = std::find_if (modes.begin (), modes.end (),
                            [value] (const WdrMode &m) { return m.value == value; });
  if (mode == modes.end ())
    throw std::runtime_error ("the library registers no WDR mode " + std::to_string (value));
  return *mode;
}

// A mode that needs the library to set up the sensor.
const WdrMode &sensor_wdr_mode ()
{
  static const std::vector<WdrMode> modes = wdr_modes ();
  return *std::find_if (modes.begin (), modes.end (), [] (const WdrMode &m) {
    const auto &free = wdr_modes_without_sensor_control;
    return std::find (free.begin (), free.end (), m.value) == free.end ();
  });
}

// ---------------------------------------------------------------------------
// Conversions

struct Conversion {
  std::vector<std::string> args;
  std::string map;  // what the default input receives
};

void expect_conversions (const std::string &system_info, int input,
                         const std::vector<Conversion> &cases)
{
  Device device (device_json (system_info, { input_json (input, R"("user_encode.possible": true)") }));
  for (const auto &c : cases) {
    SCOPED_TRACE (c.args.back ());
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, "");
    EXPECT_EQ (settings_calls (r), std::vector<std::string>{ settings_call (input, c.map) });
  }
}

// Integers: base by prefix, a sign, leading blanks, the first foreign
// character ends the number, and the result is clamped to 32 signed bits on
// every host (a 64-bit long would otherwise let 3000000000 through, and
// 4294967296 would wrap to 0).
TEST (Conversions, Integers)
{
  expect_conversions (ambarella_s6lm, 0, {
    { { "-t", "0x5A" }, uint32_map ("rotation", 90) },
    { { "-t", "0X5a" }, uint32_map ("rotation", 90) },
    { { "-t", "010" }, uint32_map ("rotation", 8) },
    { { "-t", "0b1011010" }, uint32_map ("rotation", 90) },
    { { "-t", "0B11" }, uint32_map ("rotation", 3) },
    { { "-t", "0b01011010" }, uint32_map ("rotation", 90) },
    { { "-t", "-0b101" }, uint32_map ("rotation", 4294967291u) },
    { { "-t", "-90" }, uint32_map ("rotation", 4294967206u) },
    { { "-t", "+7" }, uint32_map ("rotation", 7) },
    { { "-t", " \t42" }, uint32_map ("rotation", 42) },
    // Every white-space character counts, not only blanks and tabs.
    { { "--input-rotation=\n90" }, uint32_map ("rotation", 90) },
    { { "-t", "\r90" }, uint32_map ("rotation", 90) },
    { { "-t", "\v\f 90" }, uint32_map ("rotation", 90) },
    { { "-t", "12abc" }, uint32_map ("rotation", 12) },
    { { "-t", "0x1fg" }, uint32_map ("rotation", 31) },
    { { "-t", "08" }, uint32_map ("rotation", 0) },
    { { "-t", "0b2" }, uint32_map ("rotation", 0) },
    { { "-t", "0x" }, uint32_map ("rotation", 0) },
    { { "-t", "abc" }, uint32_map ("rotation", 0) },
    { { "-t", "- 5" }, uint32_map ("rotation", 0) },
    { { "--input-rotation=" }, uint32_map ("rotation", 0) },
    { { "-t", "2147483647" }, uint32_map ("rotation", 2147483647u) },
    { { "-t", "2147483648" }, uint32_map ("rotation", 2147483647u) },
    { { "-t", "3000000000" }, uint32_map ("rotation", 2147483647u) },
    { { "-t", "4294967296" }, uint32_map ("rotation", 2147483647u) },
    { { "-t", "0x80000000" }, uint32_map ("rotation", 2147483647u) },
    { { "-t", "0b111111111111111111111111111111111" }, uint32_map ("rotation", 2147483647u) },
    { { "-t", "99999999999999999999999" }, uint32_map ("rotation", 2147483647u) },
    { { "-t", "-2147483648" }, uint32_map ("rotation", 2147483648u) },
    { { "-t", "-2147483649" }, uint32_map ("rotation", 2147483648u) },
    { { "-t", "-0x80000001" }, uint32_map ("rotation", 2147483648u) },
    { { "-t", "-99999999999999999999999" }, uint32_map ("rotation", 2147483648u) },
    { { "--sensor-rotation", "0b10110100" }, uint32_map ("sensor_rotation", 180) },
    { { "--active-vin", "0x2" }, uint32_map ("active_vin", 2) },
  });
  expect_conversions (norv, 1, {
    { { "--video-type", "2" }, uint32_map ("video_type", 2) },
    { { "--video-type", "-1" }, uint32_map ("video_type", 4294967295u) },
  });
}

// Fractions: strtod in the POSIX locale, trailing text ignored, and every
// form it reads (hexadecimal, exponents, infinities, NaNs with a payload,
// which the simulated library keeps as a NaN without one). GLib prints a
// double with 17 significant digits.
TEST (Conversions, Fractions)
{
  expect_conversions (ambarella, 0, {
    { { "-f", "29.97" }, "{'framerate': <29.969999999999999>}" },
    { { "-f", "29,97" }, "{'framerate': <29.0>}" },
    { { "-f", "abc" }, "{'framerate': <0.0>}" },
    { { "-f", "30fps" }, "{'framerate': <30.0>}" },
    { { "-f", " 25" }, "{'framerate': <25.0>}" },
    { { "-f", "1e1" }, "{'framerate': <10.0>}" },
    { { "-f", "-1.5" }, "{'framerate': <-1.5>}" },
    { { "-f", "0x10" }, "{'framerate': <16.0>}" },
    { { "-f", "1e3" }, "{'framerate': <1000.0>}" },
    { { "-f", "1e999" }, "{'framerate': <inf>}" },
    { { "-f", "1e-999" }, "{'framerate': <0.0>}" },
    { { "-f", "INF" }, "{'framerate': <inf>}" },
    { { "-f", "-infinity" }, "{'framerate': <-inf>}" },
    { { "-f", "nan" }, "{'framerate': <nan>}" },
    { { "-f", "nan(123)" }, "{'framerate': <nan>}" },
    { { "-f", "-nan(0x7)" }, "{'framerate': <-nan>}" },
    { { "-d", "60" }, "{'framerate.max': <60.0>}" },
    { { "--max-framerate", "7.5" }, "{'framerate.max': <7.5>}" },
    { { "--limit-framerate=15.5" }, "{'framerate.limit': <15.5>}" },
  });
}

// Booleans: the integer conversion, then non-zero; a word has no digits.
TEST (Conversions, Booleans)
{
  expect_conversions (ambarella, 0, {
    { { "-a", "true" }, "{'warp.enabled': <false>}" },
    { { "-a", "2" }, "{'warp.enabled': <true>}" },
    { { "-a", "0x0" }, "{'warp.enabled': <false>}" },
    { { "-a", "0b0" }, "{'warp.enabled': <false>}" },
    { { "-a", "-1" }, "{'warp.enabled': <true>}" },
    { { "-a", "4294967296" }, "{'warp.enabled': <true>}" },
    { { "--warp-enabled", "1" }, "{'warp.enabled': <true>}" },
    { { "-u", "1" }, "{'debug.user_encode.enabled': <true>}" },
    { { "--user-encode-enabled", "0" }, "{'debug.user_encode.enabled': <false>}" },
  });
}

// "sensor-control" takes a number or a yes/no word in any letter case, and
// writes the boolean the info map reports under the same key.
TEST (Conversions, SensorControl)
{
  expect_conversions (ambarella, 0, {
    { { "--sensor-control", "1" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "0" }, "{'sensor.control': <false>}" },
    { { "--sensor-control", "2" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "0x0" }, "{'sensor.control': <false>}" },
    { { "--sensor-control", " 1" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "+1" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "-1" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "\t+0" }, "{'sensor.control': <false>}" },
    { { "--sensor-control", "true" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "TRUE" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "Yes" }, "{'sensor.control': <true>}" },
    { { "--sensor-control", "no" }, "{'sensor.control': <false>}" },
    { { "--sensor-control", "fAlSe" }, "{'sensor.control': <false>}" },
  });

  Device device (device_json (ambarella, three_inputs ()));
  for (const char *word : { "maybe", "on", "" }) {
    SCOPED_TRACE (word);
    Result r = run_tool (device, { "--sensor-control", word });
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, "kiv-input-ctrl: failed to parse option '--sensor-control'\n");
    EXPECT_TRUE (settings_calls (r).empty ());
  }
}

// The library copies "sensor.control" into the info map, so a later run
// judges sensor settings by it, as the option's help text promises.
TEST (Conversions, SensorControlDecidesLaterRuns)
{
  Device device (device_json (ambarella, three_inputs ()));
  ASSERT_EQ (run_tool (device, { "--sensor-control", "no" }).status, 0);
  Result r = run_tool (device, { "--sensor-rotation", "180" });
  EXPECT_EQ (r.out, "Sensor rotation not possible when sensor.control is disabled\n");
  EXPECT_TRUE (settings_calls (r).empty ());
}

TEST (Conversions, WdrModesByNick)
{
  std::vector<Conversion> cases;
  for (const auto &mode : wdr_modes ())
    cases.push_back ({ { "-w", mode.nick },
                       uint32_map ("wdr_mode", static_cast<guint32> (mode.value)) });
  const WdrMode last = wdr_modes ().back ();
  cases.push_back ({ { "--wdr-mode=" + last.nick },
                     uint32_map ("wdr_mode", static_cast<guint32> (last.value)) });
  expect_conversions (ambarella, 0, cases);
  expect_conversions (norv, 1, cases);
}

// Only an exact nick names a mode, also where sensor control would refuse
// it: not another letter case, not the member's name, not its number.
TEST (Conversions, RejectsWhatIsNoWdrNick)
{
  const WdrMode &mode = sensor_wdr_mode ();
  std::string upper = mode.nick;
  std::transform (upper.begin (), upper.end (), upper.begin (), g_ascii_toupper);
  const std::string texts[] = { upper, mode.name,
                                std::to_string (mode.value), "" };
  for (const char *sensor_control : { "true", "false" }) {
    Device device (device_json (ambarella, { input_json (0, std::string ("\"sensor.control\": ") +
                                                                sensor_control) }));
    for (const auto &text : texts) {
      SCOPED_TRACE (std::string (sensor_control) + " " + text);
      Result r = run_tool (device, { "-f", "30", "-w", text });
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.out, "");
      EXPECT_EQ (r.err, "kiv-input-ctrl: invalid WDR mode " + text + "\n");
      EXPECT_TRUE (settings_calls (r).empty ());
    }
  }
}

TEST (Conversions, AValueIsRequired)
{
  Device device (device_json (ambarella, three_inputs ()));
  for (const char *option : { "-f", "--sensor-rotation", "-u", "--sensor-control" }) {
    SCOPED_TRACE (option);
    Result r = run_tool (device, { option });
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.err, std::string ("kiv-input-ctrl: Missing argument for ") + option + "\n");
  }
}

// ---------------------------------------------------------------------------
// Refusals by the info map

// A refused setting prints why and is dropped; the others are still sent,
// and a map left empty is not sent at all.
TEST (Refusals, InfoMapDecidesSensorAndUserEncodeSettings)
{
  const WdrMode &sensor_mode = sensor_wdr_mode ();
  const std::string sensor_nick = sensor_mode.nick;
  const std::string sensor_value = std::to_string (sensor_mode.value);
  const std::string wdr_refusal =
      "Wdr set to " + sensor_value + " not possible when sensor.control is disabled\n";
  const std::string rotation_refusal =
      "Sensor rotation not possible when sensor.control is disabled\n";
  const std::string encode_refusal = "User encode enable is not possible\n";
  const auto [five, minus_one] = wdr_modes_without_sensor_control;
  const std::string five_nick = wdr_mode_with_value (five).nick;
  const std::string minus_one_nick = wdr_mode_with_value (minus_one).nick;

  struct Case {
    std::string info;
    std::vector<std::string> args;
    std::string out;
    std::string map;  // empty: no settings call
  };
  const std::string control_off = R"("sensor.control": false)";
  const std::string control_on = R"("sensor.control": true)";
  const Case cases[] = {
    { control_off, { "-w", sensor_nick }, wdr_refusal, "" },
    { control_off, { "-w", five_nick }, "", uint32_map ("wdr_mode", five) },
    // -1 is stored as uint32.
    { control_off, { "-w", minus_one_nick }, "", uint32_map ("wdr_mode", 4294967295u) },
    { control_off, { "--sensor-rotation", "180" }, rotation_refusal, "" },
    // The numbers of the two WDR modes that need no sensor control are no
    // exception for the sensor rotation.
    { control_off, { "--sensor-rotation", std::to_string (five) }, rotation_refusal, "" },
    { control_off, { "--sensor-rotation", std::to_string (minus_one) }, rotation_refusal, "" },
    { control_off, { "-w", sensor_nick, "--sensor-rotation", "180", "-f", "30" },
      wdr_refusal + rotation_refusal, "{'framerate': <30.0>}" },
    { control_off, { "-t", "90" }, "", uint32_map ("rotation", 90) },
    { control_on, { "-w", sensor_nick }, "", uint32_map ("wdr_mode", sensor_mode.value) },
    { control_on, { "--sensor-rotation", "180" }, "", uint32_map ("sensor_rotation", 180) },
    { "", { "-w", sensor_nick }, "", uint32_map ("wdr_mode", sensor_mode.value) },
    { "", { "--sensor-rotation", "180" }, "", uint32_map ("sensor_rotation", 180) },
    { R"("user_encode.possible": true)", { "-u", "1" }, "",
      "{'debug.user_encode.enabled': <true>}" },
    { R"("user_encode.possible": false)", { "-u", "1" }, encode_refusal, "" },
    { "", { "-u", "1" }, encode_refusal, "" },
    { "", { "-u", "0", "-a", "1" }, encode_refusal, "{'warp.enabled': <true>}" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.info + " " + c.args.front () + " " + c.args[1]);
    Device device (device_json (ambarella, { input_json (0, c.info) }));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.out, c.out);
    EXPECT_EQ (r.err, "");
    std::vector<std::string> expected;
    if (!c.map.empty ())
      expected.push_back (settings_call (0, c.map));
    EXPECT_EQ (settings_calls (r), expected);
  }
}

// Refusals are printed while parsing, before anything the actions print.
TEST (Refusals, ComeBeforeTheActionsOutput)
{
  Device device (device_json (ambarella, { input_json (0, R"("sensor.control": false)",
                                                       R"("resolution": {"main": [640, 480]})") }));
  Result r = run_tool (device, { "-r", "main", "--sensor-rotation", "180" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, "Sensor rotation not possible when sensor.control is disabled\n640x480\n");
}

// ---------------------------------------------------------------------------
// Which input judges a setting, under which key, and which receives it

// The calls of a run whose setting options were judged against the inputs
// judged (in order), and whose settings map went to input sent.
std::vector<std::string> setting_run_log (const std::vector<int> &judged, int sent,
                                          const std::string &map)
{
  std::vector<std::string> log = { "system_new", "system_get_info" };
  for (int n : judged) {
    std::string input = std::to_string (n);
    log.insert (log.end (), { "input_new " + input, "input_get_info " + input,
                              "input_free " + input });
  }
  std::string input = std::to_string (sent);
  log.push_back ("input_new " + input);
  if (!map.empty ())
    log.push_back (settings_call (sent, map));
  log.insert (log.end (), { "input_free " + input, "system_free" });
  return log;
}

TEST (InputOrder, SettingsAreJudgedByTheInputSelectedSoFar)
{
  struct Case {
    std::vector<std::string> args;
    std::vector<int> judged;
    int sent;
    std::string map;
    std::string out;
  };
  const std::string rotation_refusal =
      "Sensor rotation not possible when sensor.control is disabled\n";
  const Case cases[] = {
    { { "-t", "90" }, { 0 }, 0, uint32_map ("rotation", 90), "" },
    { { "-i", "0", "-t", "90" }, { 0 }, 0, uint32_map ("rotation", 90), "" },
    { { "-i", "1", "-t", "90" }, { 1 }, 1, uint32_map ("rotation_input1", 90), "" },
    { { "-t", "90", "-i", "1" }, { 0 }, 1, uint32_map ("rotation", 90), "" },
    { { "-i", "2", "--sensor-rotation", "180" }, { 2 }, 2,
      uint32_map ("sensor_rotation2", 180), "" },
    { { "--sensor-rotation", "180", "-i", "1" }, { 0 }, 1,
      uint32_map ("sensor_rotation", 180), "" },
    { { "-i", "1", "--sensor-rotation", "180" }, { 1 }, 1, "", rotation_refusal },
    { { "-t", "90", "-i", "1", "-t", "180", "-i", "2" }, { 0, 1 }, 2,
      "{'rotation': <uint32 90>, 'rotation_input1': <uint32 180>}", "" },
    { { "-f", "25", "-f", "30" }, { 0, 0 }, 0, "{'framerate': <30.0>}", "" },
    { { "-t", "90", "-t", "0x5A", "-t", "270" }, { 0, 0, 0 }, 0, uint32_map ("rotation", 270), "" },
  };
  // Input 1 leaves the sensor to others; 0 and 2 say nothing (the default).
  Device device (device_json (ambarella, { input_json (0), input_json (1, R"("sensor.control": false)"),
                                           input_json (2) }));
  for (const auto &c : cases) {
    std::string args;
    for (const auto &arg : c.args)
      args += arg + " ";
    SCOPED_TRACE (args);
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.out, c.out);
    EXPECT_EQ (r.err, "");
    EXPECT_EQ (r.log, setting_run_log (c.judged, c.sent, c.map));
  }
}

TEST (InputOrder, PerInputKeysOnNorv)
{
  Device device (device_json (norv, three_inputs ()));
  Result r = run_tool (device, { "-w", sensor_wdr_mode ().nick, "-i", "0", "--video-type", "1" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.log, setting_run_log ({ 1, 0 }, 0,
                                     "{'video_type': <uint32 1>, 'wdr_mode': <uint32 " +
                                         std::to_string (sensor_wdr_mode ().value) + ">}"));
}

// The key holds the input number whole, the longest one too: input
// -2147483648 is the library's input 2147483648.
TEST (InputOrder, PerInputKeysHoldTheWholeInputNumber)
{
  Device device (
      device_json (ambarella, { input_json (0), R"({"id": 2147483648, "info": {}})" }));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
    { { "-i", "-2147483648", "--sensor-rotation", "0" },
      "input_set_settings 2147483648 {'sensor_rotation-2147483648': <uint32 0>}" },
    { { "--input=-2147483648", "-t", "270" },
      "input_set_settings 2147483648 {'rotation_input-2147483648': <uint32 270>}" },
  };
  for (const auto &[args, call] : cases) {
    SCOPED_TRACE (call);
    Result r = run_tool (device, args);
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.err, "");
    EXPECT_EQ (settings_calls (r), std::vector<std::string>{ call });
  }
}

// A setting option opens its input while parsing: a failure there ends the
// run before any action.
TEST (InputOrder, LibraryFailuresWhileJudgingEndTheRun)
{
  struct Case {
    std::vector<std::string> faults;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
    { {}, { "-i", "7", "-f", "30", "-i", "0" }, "No such input: 7" },
    { { fault_json ("input_get_info", "no info", R"("input": 1)") },
      { "-f", "30", "-i", "1", "-t", "90" }, "no info" },
    { { fault_json ("input_new", "busy", R"("call": 2)") }, { "-f", "30", "-t", "90" }, "busy" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.err);
    Device device (device_json (ambarella, three_inputs (), c.faults));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, "kiv-input-ctrl: " + c.err + "\n");
    EXPECT_TRUE (settings_calls (r).empty ());
  }
}

// ---------------------------------------------------------------------------
// Applying the settings map

// A setting shows in the input's settings after it was applied.
TEST (Apply, SettingsDumpShowsTheAppliedMap)
{
  Device device (device_json (ambarella, { input_json (0, "", R"("settings": {"framerate": 25.0})") }));
  Result r = run_tool (device, { "-S", "--select", "framerate", "-f", "30" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, "30.0\n");
}

// ---------------------------------------------------------------------------
// Sensor offset

std::string offset_map (const std::string &x, const std::string &y, const std::string &before = "")
{
  return "{" + before + "'sensor.offset': <(uint32 " + x + ", uint32 " + y + ")>}";
}

TEST (SensorOffset, IsWrittenOnlyWithBothCoordinates)
{
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
    std::string out;
    int status;
    std::string err;
  };
  const Case cases[] = {
    { { "-x", "10", "-y", "20" }, { settings_call (0, offset_map ("10", "20")) },
      "sensor offset: xy[10,20]\n", 0, "" },
    { { "-y", "20", "-x", "10" }, { settings_call (0, offset_map ("10", "20")) },
      "sensor offset: xy[10,20]\n", 0, "" },
    { { "-x", "10" }, {}, "", 0, "" },
    { { "-y", "5" }, {}, "", 0, "" },
    { { "-x", "0", "-y", "5" }, {}, "", 0, "" },
    { { "-x", "10", "-y", "20", "-y", "0" }, {}, "", 0, "" },
    { { "-x", "-1", "-y", "1" }, { settings_call (0, offset_map ("4294967295", "1")) },
      "sensor offset: xy[4294967295,1]\n", 0, "" },
    { { "--sensor-offset-x=-5", "--sensor-offset-y=-2147483648" },
      { settings_call (0, offset_map ("4294967291", "2147483648")) },
      "sensor offset: xy[4294967291,2147483648]\n", 0, "" },
    // The second call sends the whole settings map again.
    { { "-x", "10", "-y", "20", "-f", "30" },
      { settings_call (0, "{'framerate': <30.0>}"),
        settings_call (0, offset_map ("10", "20", "'framerate': <30.0>, ")) },
      "sensor offset: xy[10,20]\n", 0, "" },
    // Input 1 has no offset capability, input 2 says it has none.
    { { "-i", "1", "-x", "10", "-y", "20" }, {}, "", 1,
      "kiv-input-ctrl: No sensor offset on input: 1\n" },
    { { "-f", "30", "-i", "2", "-x", "10", "-y", "20" },
      { settings_call (2, "{'framerate': <30.0>}") }, "", 1,
      "kiv-input-ctrl: No sensor offset on input: 2\n" },
  };
  Device device (device_json (ambarella,
                              { input_json (0, R"("sensor.offset.possible": true)"), input_json (1),
                                input_json (2, R"("sensor.offset.possible": false)") }));
  for (const auto &c : cases) {
    SCOPED_TRACE (c.args[0] + " " + c.args[1]);
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, c.status);
    EXPECT_EQ (r.out, c.out);
    EXPECT_EQ (r.err, c.err);
    EXPECT_EQ (settings_calls (r), c.calls);
  }
}

// A refused offset ends the run: no dump follows, no line is printed.
TEST (SensorOffset, FailuresEndTheRunBeforeTheDumps)
{
  struct Case {
    std::vector<std::string> faults;
    std::string err;
  };
  const Case cases[] = {
    { { fault_json ("input_set_settings", "offset refused") }, "offset refused" },
    { { fault_json ("input_get_info", "no info", R"("call": 1)") }, "no info" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.err);
    Device device (device_json (ambarella, { input_json (0, R"("sensor.offset.possible": true)") },
                                c.faults));
    Result r = run_tool (device, { "-x", "1", "-y", "1", "-S" });
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, "kiv-input-ctrl: " + c.err + "\n");
    EXPECT_TRUE (calls_of (r.log, "input_get_settings").empty ());
  }
}

// ---------------------------------------------------------------------------
// Test palette

TEST (TestPalette, WritesRedBlueGreenInThisOrder)
{
  Device device (device_json (norv, three_inputs ()));
  Result r = run_tool (device, { "-q" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (calls_of (r.log, "input_set_palette"),
             std::vector<std::string>{
                 "input_set_palette 1 {'blue': <uint32 1>, 'green': <uint32 2>, 'red': <uint32 0>}" });
  EXPECT_TRUE (settings_calls (r).empty ());

  // The log sorts the keys; the palette itself keeps the order of writing.
  Result dump = run_tool (device, { "-P" });
  EXPECT_EQ (dump.out, "red: uint32 0\nblue: uint32 1\ngreen: uint32 2\n");
}

}  // namespace
