// SPDX-License-Identifier: LGPL-2.1-or-later
// What the tool prints about inputs: the table of all inputs, the dumps of
// the selected input's maps, its crop, resolutions and sensor names, byte
// for byte, and how a failure of each query ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

// The header of the input table, bold on a terminal.
const std::string header =
    "\x1b[1m   Input    Running   Resolution Max fps  Rotation      Crop\x1b[0m\n";

// An input with every column filled in, and its row.
std::string full_input (int id)
{
  return input_json (
      id,
      R"("running": true, "resolution": [1920, 1080], "framerate.max": 30.0, "crop.possible": true)",
      R"("rotation": {"default": 0})");
}

std::string full_row (int id)
{
  return "       " + std::to_string (id) + "    yes        1920x1080   30.00         0       yes\n";
}

TEST (InputList, PrintsOneRowPerChannelInChannelOrder)
{
  // Input 1 has none of the row's keys and its rotation map cannot be had;
  // the values of input 2 are wider than their columns; channel 9 names no
  // input and the channel info of 5 cannot be had, so both are passed over.
  const std::string sparse_input =
      input_json (1, "", R"("rotation": {"default": 180}, "resolution": {"": [640, 480]})");
  const std::string wide_input = input_json (
      2, R"("running": true, "resolution": [123456, 654321], "framerate.max": 123456.5)",
      R"("rotation": {"default": 90})");
  // Input 3's rotation map has no default: its column shows 0.
  const std::string undecided_input =
      input_json (3, R"("running": true)", R"("rotation": {"preferred": 90})");
  Device device (device_json (
      norv,
      { full_input (0), sparse_input, wide_input, undecided_input,
        input_json (5, R"("running": true)") },
      { fault_json ("input_get_rotation", "no rotation", R"("input": 1)"),
        fault_json ("channel_get_info", "no channel", R"("input": 5)") },
      R"("channels": [2, 9, 5, 0, 3, 1])"));
  // After a complete table the run goes on with the selected input.
  Result result = run_tool (device, { "-l", "-r", "" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, header +
                             "       2    yes       123456x654321123456.50        90        no\n" +
                             full_row (0) +
                             "       3    yes              0x0    0.00         0        no\n" +
                             "       1    no               0x0    0.00         0        no\n" +
                             "640x480\n");
  EXPECT_EQ (result.err, "");
}

// The largest values fill their columns as printf's own fields would: a
// resolution wider than its column, a framerate of 309 digits.
TEST (InputList, TheLargestValuesAsPrintfFormatsThem)
{
  const double fastest = 1.7976931348623157e308;
  Device device (device_json (
      norv,
      { input_json (2147483647, R"("running": true, "resolution": [4294967295, 4294967295],)"
                                 R"( "framerate.max": 1.7976931348623157e308,)"
                                 R"( "crop.possible": true)",
                    R"("rotation": {"default": 4294967295})") }));
  g_autofree gchar *row = g_strdup_printf ("%8u    %-10s%10s%8.2f%10u%10s\n", 2147483647u,
                                           "yes", "4294967295x4294967295", fastest,
                                           4294967295u, "yes");
  Result result = run_tool (device, { "-l", "-i", "2147483647" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, header + row);
  EXPECT_EQ (result.err, "");
}

// A width or height that is a power of ten has one digit more than the
// number below it, and the padding of the right-aligned column one less.
TEST (InputList, TheResolutionColumnAtPowersOfTen)
{
  struct Case {
    guint32 width, height;
    const char *column;  // ten wide, or wider without padding
  };
  const Case cases[] = {
    { 999, 99, "    999x99" },  { 1000, 100, "  1000x100" }, { 10000, 1000, "10000x1000" },
    { 100000, 10, " 100000x10" }, { 1, 10, "      1x10" },
  };
  std::vector<std::string> inputs;
  std::string rows, channels;
  for (const auto &c : cases) {
    const int id = static_cast<int> (inputs.size ());
    inputs.push_back (input_json (id, R"("resolution": [)" + std::to_string (c.width) + ", " +
                                          std::to_string (c.height) + "]"));
    rows += "       " + std::to_string (id) + "    no        " + c.column +
            "    0.00         0        no\n";
    channels += (channels.empty () ? "" : ", ") + std::to_string (id);
  }
  Device device (device_json (norv, inputs, {}, R"("channels": [)" + channels + "]"));
  Result result = run_tool (device, { "-l", "-i", "0" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, header + rows);
  EXPECT_EQ (result.err, "");
}

// A channel whose info map names no input stands for input 1.
TEST (InputList, AChannelWithoutAnInputNumberListsInputOne)
{
  Device device (device_json (
      norv,
      { full_input (0),
        input_json (1, R"("running": true, "resolution": [640, 480])",
                    R"("rotation": {"default": 270})"),
        full_input (2) },
      {}, R"("channels": [0, 2])"));
  RunOptions options;
  options.env = { preload_env (g_getenv ("KIV_TEST_BARE_CHANNELS")) };
  Result result = run_tool (device, { "-l" }, options);
  const std::string row = "       1    yes          640x480    0.00       270        no\n";
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, header + row + row);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (calls_of (result.log, "input_new"),
             (Lines{ "input_new 1", "input_new 1", "input_new 1" }));
}

// A call that returns its result with an error beside it has failed, as
// the error says: an input opened so is passed over as one that cannot be
// opened, and settings or an info map fetched so fail the row.
TEST (InputList, AResultWithAnErrorBesideItIsAFailure)
{
  struct Case {
    const char *call;
    std::string err;
    int status;
  };
  for (const Case &c : { Case{ "input_new", "", 0 },
                         Case{ "input_get_settings", "failed to get input 2 settings", 255 },
                         Case{ "input_get_info", "failed to get input 2 info", 255 } }) {
    SCOPED_TRACE (c.call);
    Device device (device_json (norv, { full_input (0), full_input (2), full_input (1) }));
    RunOptions options;
    options.env = { preload_env (g_getenv ("KIV_TEST_ERROR_BESIDE_RESULT")),
                    { "KIV_TEST_ERROR_CALL", c.call },
                    { "KIV_TEST_ERROR_INPUT", "2" } };
    Result result = run_tool (device, { "-l" }, options);
    EXPECT_EQ (result.status, c.status);
    EXPECT_EQ (result.out, header + full_row (0) + full_row (1));
    EXPECT_EQ (result.err, c.err);
  }
}

// A row that fails prints its message without a line end in place of the
// row; the other rows are printed, then the run ends with 255 before the
// selected input is opened.
TEST (InputList, AFailingRowEndsTheRunWith255AfterTheTable)
{
  Device device (device_json (
      norv, { input_json (0), input_json (1), full_input (2) },
      { fault_json ("input_get_settings", "no settings", R"("input": 0)"),
        fault_json ("input_get_info", "no info", R"("input": 1)") }));
  Result result = run_tool (device, { "-l", "-p", "--get-crop" });
  EXPECT_EQ (result.status, 255);
  EXPECT_EQ (result.out, header + full_row (2));
  EXPECT_EQ (result.err, "failed to get input 0 settingsfailed to get input 1 info");
  // The info of a row whose settings failed is not fetched.
  EXPECT_EQ (calls_of (result.log, "input_get_info"),
             (Lines{ "input_get_info 1", "input_get_info 2" }));
  EXPECT_EQ (calls_of (result.log, "input_new"),
             (Lines{ "input_new 0", "input_new 1", "input_new 2" }));
  EXPECT_EQ (calls_of_any (result.log, { "input_stop", "input_get_crop" }), Lines{});
}

// On one stream, as on a terminal, each failure message stands where its
// row would: after the rows before it and before the rows after it.
TEST (InputList, FailureMessagesKeepTheirPlaceAmongTheRows)
{
  Device device (device_json (
      norv, { full_input (0), input_json (1), full_input (2) },
      { fault_json ("input_get_info", "no info", R"("input": 1)") }));
  RunOptions options;
  options.merge_output = true;
  Result result = run_tool (device, { "-l" }, options);
  EXPECT_EQ (result.status, 255);
  EXPECT_EQ (result.out, header + full_row (0) + "failed to get input 1 info" + full_row (2));
}

TEST (InputList, FailuresOfTheChannelQueryAndOfTheSelectedInput)
{
  struct Case {
    const char *name;
    std::string device;
    std::string out;
    std::string err;
    int status;
    Lines opened;  // inputs opened for the actions after the table
  };
  const std::string input_1 = input_json (1);
  const Case cases[] = {
    { "the query fails",
      device_json (norv, { input_1 }, { fault_json ("channel_get_filtered", "bus down") }), "",
      "Failed to get all inputs: bus down", 255, {} },
    { "the query yields nothing without an error",
      device_json (norv, { input_1 },
                   { fault_json ("channel_get_filtered", "x", R"("error": false)") }),
      header, "", 0, { "input_new 1" } },
    { "no channels", device_json (norv, { input_1 }, {}, R"("channels": [])"), header, "", 0,
      { "input_new 1" } },
    { "the selected input cannot be opened", device_json (norv, { full_input (0) }),
      header + full_row (0), "kiv-input-ctrl: No such input: 1\n", 1,
      { "input_new 0", "input_new 1" } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    Device device (c.device);
    Result result = run_tool (device, { "-l" });
    EXPECT_EQ (result.status, c.status);
    EXPECT_EQ (result.out, c.out);
    EXPECT_EQ (result.err, c.err);
    EXPECT_EQ (calls_of (result.log, "input_new"), c.opened);
  }
}

// The filter is only checked for being a dictionary: every well-formed one
// lists the same table, printed once however often the option is given;
// the input number and the dump options do not change it.
TEST (InputList, AnyWellFormedFilterListsTheSameTable)
{
  const std::vector<Lines> command_lines = {
    { "-l" },
    { "--list" },
    { "-l", "{}" },
    { "--list={'key': <'output'>, 'id': <uint32 3>}" },
    { "-l", "{'a': <1>}", "--list" },
    { "-l", "-i", "0", "--json", "--select=running" },
  };
  for (const auto &args : command_lines) {
    SCOPED_TRACE (args.back ());
    Device device (device_json (norv, { full_input (0), input_json (1) }, {}, R"("channels": [0])"));
    Result result = run_tool (device, args);
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, header + full_row (0));
    EXPECT_EQ (result.err, "");
    EXPECT_EQ (calls_of (result.log, "channel_get_filtered").size (), 1u);
  }
}

// GLib's own message for text that is not an "a{sv}" dictionary.
std::string dictionary_parse_error (const std::string &text)
{
  GError *error = nullptr;
  GVariant *value =
      g_variant_parse (G_VARIANT_TYPE ("a{sv}"), text.c_str (), nullptr, nullptr, &error);
  if (value)
    g_variant_unref (value);
  std::string message = error ? error->message : "(parsed)";
  g_clear_error (&error);
  return message;
}

TEST (InputList, AMalformedFilterEndsTheRunWhileParsing)
{
  for (const char *text : { "", "word", "42", "[1]", "{'a': 1}", "{} x" }) {
    for (const Lines &args : { Lines{ std::string ("--list=") + text },
                               Lines{ "-l", "{}", std::string ("--list=") + text } }) {
      SCOPED_TRACE (args.back ());
      Device device (device_json (norv, { full_input (0), input_json (1) }));
      Result result = run_tool (device, args);
      EXPECT_EQ (result.status, 1);
      EXPECT_EQ (result.out, "");
      EXPECT_EQ (result.err, "kiv-input-ctrl: " + dictionary_parse_error (text) + "\n");
      EXPECT_EQ (calls_of_any (result.log, { "channel_get_filtered", "input_new" }), Lines{});
    }
  }
}

// The info map that the selected-key cases pick from: a boolean, a double,

// A filter text the parser cannot convert from the locale's character set
// (ASCII here) stops parsing at once: no later option is handled, so the
// setting after it is neither judged nor refused.
TEST (InputList, AnUnconvertibleFilterStopsParsing)
{
  Device device (device_json (norv, { full_input (0), input_json (1) }));
  Result result = run_tool (device, { "-l", "\xff", "-i", "0", "-w", "linear" });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.out, "");
  EXPECT_EQ (result.err.rfind ("kiv-input-ctrl: ", 0), 0u) << result.err;
  EXPECT_EQ (std::count (result.err.begin (), result.err.end (), '\n'), 1) << result.err;
  EXPECT_EQ (calls_of_any (result.log, { "channel_get_filtered", "input_new" }), Lines{});
}
// a string, a uint32, a pair, a key outside ASCII and the empty key.
const std::string picked_info =
    R"("running": true, "framerate.max": 30.0, "name": "cam", "count": 90, )"
    R"("resolution": [1920, 1080], "größe": 5, "": "blank")";

TEST (MapDump, SelectedKeys)
{
  struct Case {
    const char *select;
    const char *out;
  };
  const Case cases[] = {
    // One key: its value alone, without type keywords.
    { "framerate.max", "30.0\n" },
    { "count", "90\n" },
    { "resolution", "(1920, 1080)\n" },
    { "absent", "" },
    // Several: quoted keys, colons in one column, type keywords where the
    // value alone would not show its type; absent keys are passed over.
    { "running,framerate.max,crop.possible", "'running'       : <true>\n"
                                             "'framerate.max' : <30.0>\n" },
    { "count,resolution,name", "'count'      : <uint32 90>\n"
                               "'resolution' : <(uint32 1920, uint32 1080)>\n"
                               "'name'       : <'cam'>\n" },
    { "absent,missing", "" },
    // Keys are taken literally: a blank becomes part of the key, a key
    // given twice is printed twice, an empty piece is the empty key.
    { "running, count", "'running' : <true>\n" },
    { "name,name", "'name' : <'cam'>\n'name' : <'cam'>\n" },
    { "running,", "'running' : <true>\n''        : <'blank'>\n" },
    { "", "" },
    // The tenth piece is the rest of the text, looked up as one key; its
    // length still sets the column.
    { "running,x1,x2,x3,x4,x5,x6,x7,x8,count,name", "'running'    : <true>\n" },
    // Widths are counted in bytes: "größe" has seven.
    { "größe,name", "'größe' : <uint32 5>\n'name'    : <'cam'>\n" },
  };
  Device device (device_json (norv, { input_json (1, picked_info) }));
  RunOptions options;
  // Text outside ASCII passes the option parser and g_print unchanged.
  options.env = { { "CHARSET", "UTF-8" } };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.select);
    Result result = run_tool (device, { "-I", std::string ("--select=") + c.select }, options);
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, c.out);
    EXPECT_EQ (result.err, "");
  }
}

// The dumps come in the order settings, info, palette, rotation whatever
// the command line's, once each, all with the same select keys.
TEST (MapDump, DumpsInTheToolsOrder)
{
  struct Case {
    Lines args;
    const char *out;
  };
  const Case cases[] = {
    { { "--dump-rotation", "-P", "-I", "-S", "-S" },
      "framerate: 25.0\nrunning: true\nred: uint32 0\ndefault: uint32 90\n" },
    { { "--dump-rotation", "-P", "-I", "-S", "--select=default,framerate" },
      "'framerate' : <25.0>\n'default'   : <uint32 90>\n" },
    // The modifiers alone dump nothing.
    { { "--select=running", "--json" }, "" },
  };
  Device device (device_json (norv, { input_json (1, R"("running": true)",
                                                  R"("settings": {"framerate": 25.0}, )"
                                                  R"("palette": {"red": 0}, )"
                                                  R"("rotation": {"default": 90})") }));
  for (const auto &c : cases) {
    SCOPED_TRACE (c.args.back ());
    Result result = run_tool (device, c.args);
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, c.out);
    EXPECT_EQ (result.err, "");
  }
}

// With --json the whole map is printed as JSON; the select keys play no part.
TEST (MapDump, JsonIgnoresTheSelectKeys)
{
  Device device (device_json (norv, { input_json (1, R"("running": true, "framerate.max": 30.0)") }));
  Result result = run_tool (device, { "-I", "--json", "--select=running" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, "{\"running\":true,\"framerate.max\":30.0}\n");
  EXPECT_EQ (result.err, "");
}

// A map that comes back absent without an error prints nothing, in every
// form of the dump, and is never handed to the library (which would refuse
// it with a critical, fatal in the tests).
TEST (MapDump, AnAbsentMapPrintsNothing)
{
  const std::string no_error = R"("error": false)";
  Device device (device_json (
      norv,
      { input_json (1, R"("running": true)",
                    R"("settings": {"framerate": 25.0}, "palette": {"red": 0}, )"
                    R"("rotation": {"default": 90})") },
      { fault_json ("input_get_settings", "x", no_error),
        fault_json ("input_get_info", "x", no_error),
        fault_json ("input_get_palette", "x", no_error),
        fault_json ("input_get_rotation", "x", no_error) }));
  const Lines dumps = { "-S", "-I", "-P", "--dump-rotation" };
  for (const Lines &form : { Lines{}, Lines{ "--select=running" },
                             Lines{ "--select=framerate,red,default" }, Lines{ "--json" } }) {
    SCOPED_TRACE (form.empty () ? "whole" : form[0]);
    Lines args = dumps;
    args.insert (args.end (), form.begin (), form.end ());
    Result result = run_tool (device, args);
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, "");
    EXPECT_EQ (calls_of_any (result.log, { "input_get_settings", "input_get_info",
                                           "input_get_palette", "input_get_rotation" }),
               (Lines{ "input_get_settings 1", "input_get_info 1", "input_get_palette 1",
                       "input_get_rotation 1" }));
  }
}

// Inputs 1 and 2 of a norv device, with a crop and resolutions.
std::string measured_inputs (const std::vector<std::string> &faults = {})
{
  const std::string sizes = R"("crop": [16, 8, 1280, 720], )"
                            R"("resolution": {"": [1920, 1080], "main": [1280, 720]}, )"
                            R"("resolution_unrotated": {"main": [720, 1280]})";
  return device_json (norv, { input_json (1, "", sizes), input_json (2, "", sizes) }, faults);
}

TEST (Crop, IsPrintedAsAPlainDumpWhateverTheDumpOptions)
{
  Device device (measured_inputs ());
  Result result = run_tool (device, { "--get-crop", "--json", "--select=crop.xy" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, "crop.xy: (uint32 16, uint32 8)\ncrop.wh: (uint32 1280, uint32 720)\n");
  EXPECT_EQ (result.err, "");
}

// A failed query prints its own line with the input number, then the
// common error line; FALSE without an error is a failure as well.
TEST (Crop, AFailedQueryEndsTheRun)
{
  struct Case {
    const char *name;
    std::string fault_members;
    const char *err;
  };
  const Case cases[] = {
    { "with an error", "", "Failed getting input 2 crop: no crop\nkiv-input-ctrl: no crop\n" },
    { "without an error", R"("error": false)",
      "Failed getting input 2 crop: unknown error\nkiv-input-ctrl: unknown error\n" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    Device device (measured_inputs ({ fault_json ("input_get_crop", "no crop", c.fault_members) }));
    Result result = run_tool (device, { "-i", "2", "--get-crop", "-r", "main" });
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, c.err);
  }
}

TEST (Resolution, QueriesWithTheTextAsGiven)
{
  struct Case {
    const char *name;
    Lines args;
    std::vector<std::string> faults;
    const char *out;
    const char *err;
    int status;
    Lines calls;
  };
  const std::string no_error = R"("error": false)";
  const Case cases[] = {
    { "empty selector", { "-r", "" }, {}, "1920x1080\n", "", 0,
      { "input_get_resolution 1 ''" } },
    { "both, rotated first", { "-R", "main", "-r", "main" }, {}, "1280x720\n720x1280\n", "", 0,
      { "input_get_resolution 1 'main'", "input_get_resolution_unrotated 1 'main'" } },
    { "FALSE without an error prints what the query left",
      { "--resolution=main", "--resolution-unrotated=main" },
      { fault_json ("input_get_resolution", "x", no_error),
        fault_json ("input_get_resolution_unrotated", "x", no_error) },
      "0x0\n0x0\n", "", 0,
      { "input_get_resolution 1 'main'", "input_get_resolution_unrotated 1 'main'" } },
    { "the rotated query fails", { "-r", "main", "-R", "main" },
      { fault_json ("input_get_resolution", "no such selector") }, "",
      "kiv-input-ctrl: no such selector\n", 1, { "input_get_resolution 1 'main'" } },
    { "the unrotated query fails", { "-r", "main", "-R", "main" },
      { fault_json ("input_get_resolution_unrotated", "no such selector") }, "1280x720\n",
      "kiv-input-ctrl: no such selector\n", 1,
      { "input_get_resolution 1 'main'", "input_get_resolution_unrotated 1 'main'" } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    Device device (measured_inputs (c.faults));
    Result result = run_tool (device, c.args);
    EXPECT_EQ (result.status, c.status);
    EXPECT_EQ (result.out, c.out);
    EXPECT_EQ (result.err, c.err);
    EXPECT_EQ (calls_of_any (result.log, { "input_get_resolution",
                                           "input_get_resolution_unrotated" }),
               c.calls);
  }
}

TEST (SensorNames, AreReadFromTheFirstFourIndices)
{
  struct Case {
    const char *name;
    const char *info;
    Lines args;
    std::vector<std::string> faults;
    const char *out;
    const char *err;
    int status;
    size_t info_fetches;
  };
  const char *gaps = R"("sensor_name1": "imx1", "sensor_name3": "imx3", "sensor_name4": "imx4")";
  const char *first = R"("sensor_name0": "imx0", "sensor_name2": "imx2", "sensor_name5": "imx5")";
  const char *not_there = "kiv-input-ctrl: Error: 'sensor_name0' not in info map\n";
  const Case cases[] = {
    { "all, with gaps", gaps, { "--print-all-sensors" }, {}, "imx1\nimx3\n", "", 0, 1 },
    { "the first, absent", gaps, { "--print-sensor" }, {}, "", not_there, 1, 1 },
    { "both, the first absent", gaps, { "--print-all-sensors", "--print-sensor" }, {}, "",
      not_there, 1, 1 },
    { "both, each from its own fetch", first, { "--print-all-sensors", "--print-sensor" }, {},
      "imx0\nimx0\nimx2\n", "", 0, 2 },
    { "none at all", "", { "--print-all-sensors" }, {}, "", "", 0, 1 },
    { "the info map cannot be had", first, { "--print-all-sensors" },
      { fault_json ("input_get_info", "no info") }, "", "kiv-input-ctrl: no info\n", 1, 1 },
    // GLib prints text outside ASCII in the locale's character set, here
    // the C locale's, with a question mark for each character it lacks.
    { "outside ASCII", R"("sensor_name0": "größe")", { "--print-sensor" }, {}, "gr??e\n", "", 0,
      1 },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    Device device (device_json (ambarella, { input_json (0, c.info) }, c.faults));
    Result result = run_tool (device, c.args);
    EXPECT_EQ (result.status, c.status);
    EXPECT_EQ (result.out, c.out);
    EXPECT_EQ (result.err, c.err);
    EXPECT_EQ (calls_of (result.log, "input_get_info").size (), c.info_fetches);
  }
}

TEST (SensorNames, AreNoOptionsOnNorv)
{
  for (const char *option : { "--print-sensor", "--print-all-sensors" }) {
    SCOPED_TRACE (option);
    Device device (device_json (norv, { input_json (1, R"("sensor_name0": "imx0")") }));
    Result result = run_tool (device, { option });
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, std::string ("kiv-input-ctrl: Unknown option ") + option + "\n");
  }
}

// Crop, resolutions, dumps and sensor names come in the tool's order, not
// the command line's.
TEST (Inspection, PrintsInTheToolsOrder)
{
  Device device (device_json (ambarella,
                              { input_json (0, R"("running": true, "sensor_name0": "imx0")",
                                            R"("crop": [0, 0, 8, 4], )"
                                            R"("resolution": {"main": [8, 4]}, )"
                                            R"("resolution_unrotated": {"main": [4, 8]})") }));
  Result result = run_tool (device, { "--print-sensor", "-I", "--select=running", "-R", "main",
                                      "-r", "main", "--get-crop" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, "crop.xy: (uint32 0, uint32 0)\ncrop.wh: (uint32 8, uint32 4)\n"
                         "8x4\n4x8\ntrue\nimx0\n");
  EXPECT_EQ (result.err, "");
}

}  // namespace
