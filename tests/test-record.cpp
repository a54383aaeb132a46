// SPDX-License-Identifier: LGPL-2.1-or-later
// kiv-record: a device recorded and replayed behaves as the device did for
// the tool (tables, dumps, queries, failures), events included; hostile
// values give a device file that the simulator reads or a clear refusal;
// the recorder changes nothing and writes its file whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

Result record (const Device &device, const Args &args = {})
{
  return run_program ("KIV_RECORD", device, args);
}

// What the tool is asked on a device, input by input.
struct Shape {
  bool norv = false;
  std::vector<unsigned> inputs;
  std::vector<std::string> selectors;  // beside the empty one
  // The default rotation to wait for where it is not the rotation map's.
  std::map<unsigned, std::string> rotations = {};
};

// The default rotation that --wait-rotation waits for on input: the
// rotation map's "default" as the tool dumps it (0 without one).
std::string rotation_default (const Device &device, unsigned input)
{
  Result dump = run_tool (device, { "-i", std::to_string (input), "--dump-rotation", "--select",
                                    "default" });
  std::string value = dump.out.substr (0, dump.out.find ('\n'));
  return value.empty () || dump.status != 0 ? "0" : value;
}

// The tool's command lines that show what the recording must keep.
std::vector<Args> command_lines (const Shape &shape, const Device &original)
{
  std::vector<Args> lines = { { "--list" }, {} };
  for (unsigned input : shape.inputs) {
    std::string n = std::to_string (input);
    Args text = { "-i", n, "-S", "-I", "--dump-rotation" };
    Args json = { "-i", n, "-S", "-I", "--dump-rotation", "--json" };
    if (shape.norv) {
      text.push_back ("-P");
      json.push_back ("-P");
    } else {
      lines.push_back ({ "-i", n, "--print-sensor" });
      lines.push_back ({ "-i", n, "--print-all-sensors" });
    }
    lines.push_back (text);
    lines.push_back (json);
    lines.push_back ({ "-i", n, "--get-crop" });
    for (const std::string &selector : shape.selectors) {
      lines.push_back ({ "-i", n, "-r", selector });
      lines.push_back ({ "-i", n, "-R", selector });
    }
    auto rotation = shape.rotations.find (input);
    lines.push_back ({ "-i", n, "--wait-rotation",
                       rotation != shape.rotations.end () ? rotation->second
                                                          : rotation_default (original, input) });
  }
  return lines;
}

std::string describe (const Args &args, const Result &result)
{
  std::string text = "kiv-input-ctrl";
  for (const std::string &arg : args)
    text += " '" + arg + "'";
  return text + "\n  status " + std::to_string (result.status) + "\n  out: " + result.out +
         "\n  err: " + result.err;
}

// Every command line gives the same status, output and errors on both.
void expect_same_behaviour (const Device &original, const Device &replayed, const Shape &shape)
{
  // A rotation wait that gives up on both makes its pauses at once.
  RunOptions options;
  options.env = { preload_env (g_getenv ("KIV_TEST_FREE_PAUSES")) };
  for (const Args &args : command_lines (shape, original)) {
    Result before = run_tool (original, args, options);
    Result after = run_tool (replayed, args, options);
    EXPECT_EQ (describe (args, before), describe (args, after));
  }
}

// Records the device, checks that the simulator reads the recording and
// that the tool sees the same on both; returns the recording.
std::string expect_round_trip (const std::string &json, const Shape &shape,
                               const Args &extra = {})
{
  Device original (json);
  Args args = extra;
  for (const std::string &selector : shape.selectors)
    if (!selector.empty ()) {
      args.push_back ("--selector");
      args.push_back (selector);
    }
  Result recorded = record (original, args);
  EXPECT_EQ (recorded.status, 0) << recorded.err;
  Device replayed (recorded.out);
  Result shown = run_program ("KIV_SIM", replayed, { "show" });
  EXPECT_EQ (shown.status, 0) << shown.err << recorded.out;
  // Recording the recording gives it again, but for the delays of events,
  // which are measured anew.
  Result again = record (replayed, args);
  EXPECT_EQ (again.status, 0) << again.err;
  if (std::find (args.begin (), args.end (), "--events") == args.end ()) {
    EXPECT_EQ (again.out, recorded.out);
  }
  expect_same_behaviour (original, replayed, shape);
  return recorded.out;
}

TEST (Record, ShippedDevicesReplayAsRecorded)
{
  expect_round_trip (example_device ("default.json"),
                     { false, { 0, 1, 2 }, { "", "main", "second", "none" } });
  expect_round_trip (example_device ("ambarella-s5l.json"), { false, { 0, 1 }, { "", "main" } });
  expect_round_trip (example_device ("norv.json"), { true, { 0, 1 }, { "", "main" } });
}

// Faults of every kind that the recorder can meet: with and without an
// error, on a channel, on an input that the channels do not name (given
// with --input), on one resolution query; a channel without an input.
TEST (Record, FaultsReplayWithTheirMessagesAndCodes)
{
  std::string json = device_json (
      ambarella_s6lm,
      { input_json (0, R"("running": true, "sensor_name0": "imx274")",
                    R"("settings": {"framerate": 30.0}, "crop": [0, 0, 64, 48],)"
                    R"( "resolution": {"": [64, 48], "main": [32, 24]})"),
        // Whether an input runs is in its info map: without one, it does not.
        input_json (1, R"("running": false)", R"("rotation": {"default": 90})"),
        input_json (2, R"("running": true)", R"("resolution": {"": [8, 8]})"),
        input_json (3, R"("running": true)") },
      { fault_json ("input_get_info", "no info", R"("input": 1, "code": 4)"),
        R"({"op": "input_get_settings", "input": 2, "error": false})",
        fault_json ("input_get_crop", "crop\\tbroken", R"("input": 0, "code": 7)"),
        fault_json ("input_get_resolution", "sensor asleep", R"("input": 2, "code": 9)"),
        R"({"op": "input_get_resolution_unrotated", "input": 0, "error": false})",
        fault_json ("input_get_rotation", "no rotation map", R"("input": 0)"),
        fault_json ("input_get_default_rotation", "rotation unknown", R"("input": 2)"),
        fault_json ("channel_get_info", "channel gone", R"("input": 3, "code": 12)"),
        R"({"op": "input_get_palette", "input": 1, "error": false})" },
      R"("channels": [0, 1, 2, 3, 7])");
  std::string recording =
      expect_round_trip (json, { false, { 0, 1, 2, 3 }, { "", "main" } }, { "--input", "3" });
  EXPECT_NE (recording.find ("\"message\" : \"channel gone\""), std::string::npos);

  Device device (json);
  Result result = record (device, { "-i", "3", "-s", "main" });
  // A line on standard error for each fault, and the summary.
  std::vector<std::string> errors = lines_of (result.err);
  ASSERT_FALSE (errors.empty ());
  EXPECT_EQ (errors.back (), "kiv-record: recorded 4 inputs and 9 faults");
  EXPECT_NE (result.err.find ("kiv-record: input 1: input_get_info failed: no info (code 4): "
                              "recorded as a fault\n"),
             std::string::npos);
  EXPECT_NE (result.err.find ("input_get_crop failed: crop\\tbroken (code 7)"),
             std::string::npos);
  for (const std::string &line : errors)
    EXPECT_EQ (line.rfind ("kiv-record: ", 0), 0u) << line;
}

TEST (Record, TheListQueryAndTheSystemFailAsRecorded)
{
  for (const std::string &fault :
       { fault_json ("channel_get_filtered", "no channels", R"("code": 3)"),
         std::string (R"({"op": "channel_get_filtered", "error": false})"),
         fault_json ("system_get_info", "system info lost", R"("code": 6)"),
         fault_json ("system_new", "no video system", R"("code": 8)") }) {
    SCOPED_TRACE (fault);
    expect_round_trip (device_json (ambarella, { input_json (0, R"("running": true)"),
                                                 input_json (1, R"("running": true)") },
                                    { fault }),
                       { false, { 0, 1 }, {} }, { "-i", "0", "-i", "1" });
  }
}

// A device that holds what the typing rule has rows for, and values of
// other types, keys and strings that need escapes, a rotation script that
// differs from the rotation map, and scripted events.
std::string odd_device ()
{
  return device_json (
      norv,
      { input_json (0, R"("running": true)",
                    R"("settings": {"mode": "day\u0001\n\"night\"", "caméra": "é€😀",)"
                    R"( "": 0, "big": 4294967295, "rate": 29.97, "tiny": 1.5e-300,)"
                    R"( "pair": [0, 4294967295], "minus": {"gvariant": "int32 -5"},)"
                    R"( "list": {"gvariant": "@as []"}, "dict": {"gvariant": "{'k': <1>}"},)"
                    R"j( "tuple": {"gvariant": "(byte 0x01, int64 -9, 'x', true)"}},)j"
                    R"( "palette": {"black": 16, "white": {"gvariant": "uint16 235"}})"),
        input_json (1, R"("running": true, "resolution": [720, 576])",
                    R"("rotation": {"default": 180}, "rotation_script": [270],)"
                    R"( "events": [{"delay_ms": 100, "event": {"type": "rotation", "value": 90}},)"
                    R"( {"delay_ms": 250, "event": {"type": "signal", "lost": true,)"
                    R"( "at": {"gvariant": "int64 -1"}}}])") });
}

TEST (Record, OddValuesAndScriptedEventsReplay)
{
  std::string recording =
      expect_round_trip (odd_device (), { true, { 0, 1 }, { "" }, { { 1, "270" } } },
                         { "--events", "0.6" });
  EXPECT_NE (recording.find ("\"rotation_script\" : [\n        270\n      ]"), std::string::npos);

  // The scripted events come back in order when the tool waits for them.
  for (const std::string &json : { odd_device (), recording }) {
    Device device (json);
    Process waiter (device, { "-i", "1", "--wait-events" });
    ASSERT_TRUE (waiter.wait_for_out ("at: int64 -1\n")) << waiter.out () << waiter.err ();
    EXPECT_EQ (waiter.out (), "type: 'rotation'\nvalue: uint32 90\n"
                              "type: 'signal'\nlost: true\nat: int64 -1\n");
  }
}

// The delays of events sent from outside, from the time the recorder
// watches: within this much of the times they were sent at, as a loaded
// machine or an emulator may be late to send or to read.
constexpr long long event_tolerance_ms = 300;

long long number_after (const std::string &text, const std::string &key, size_t from = 0)
{
  size_t at = text.find (key, from);
  return at == std::string::npos ? -1 : std::stoll (text.substr (at + key.size ()));
}

TEST (Record, EventsSentWhileRecordingReplayInOrder)
{
  Device device (device_json (norv, { input_json (1, R"("running": true)") }));
  RunOptions options = program_options ("KIV_RECORD");
  gint64 started = g_get_monotonic_time ();
  Process recorder (device, { "--events", "1.5" }, options);
  // kiv-sim waits until the recorder watches the input's events.
  ASSERT_EQ (run_program ("KIV_SIM", device, { "event", "--wait=10", "1",
                                               R"({"type": "rotation", "value": 90})" })
                 .status,
             0);
  long long first_ms = (g_get_monotonic_time () - started) / 1000;
  g_usleep (500 * 1000);
  ASSERT_EQ (run_program ("KIV_SIM", device, { "event", "1", R"({"type": "stop"})" }).status, 0);
  Result result = recorder.finish ();
  ASSERT_EQ (result.status, 0) << result.err;
  EXPECT_NE (result.err.find ("kiv-record: recording events for 1.5 s\n"), std::string::npos);

  long long first = number_after (result.out, "\"delay_ms\" : ");
  long long second = number_after (result.out, "\"delay_ms\" : ", result.out.find ("\"value\" : 90"));
  ASSERT_GE (first, 0) << result.out;
  ASSERT_GE (second, 0) << result.out;
  // The recorder watched before the first event could be sent.
  EXPECT_LE (first, first_ms + event_tolerance_ms);
  EXPECT_NEAR (second - first, 500, event_tolerance_ms);

  Device replayed (result.out);
  Process waiter (replayed, { "-i", "1", "--wait-events" });
  ASSERT_TRUE (waiter.wait_for_out ("type: 'stop'\n")) << waiter.out () << waiter.err ();
  EXPECT_EQ (waiter.out (), "type: 'rotation'\nvalue: uint32 90\ntype: 'stop'\n");
}

// One settings value of every kind that a map can hold, or keys that are
// hard to carry: the recording is a device file that the simulator reads
// and that dumps the same, or a refusal on one line that names the map.
TEST (Record, HostileValuesGiveADeviceFileOrAClearRefusal)
{
  std::string long_key (70000, 'k');
  std::string many_keys;
  for (int i = 0; i < 20000; i++)
    many_keys += (i ? ", \"" : "\"") + std::to_string (i) + "\": " + std::to_string (i);
  std::string deep = "1";
  for (int i = 0; i < 40; i++)
    deep = "[" + deep + "]";
  const std::vector<std::string> settings = {
    R"("v": {"gvariant": "int16 -3"}, "w": {"gvariant": "uint16 7"})",
    R"("v": {"gvariant": "uint64 18446744073709551615"}, "w": {"gvariant": "int64 -9223372036854775808"})",
    R"("v": {"gvariant": "handle 3"}, "w": {"gvariant": "objectpath '/a/b'"})",
    R"("v": {"gvariant": "signature 'a{sv}'"}, "w": {"gvariant": "b'bytes\\x01'"})",
    R"("v": {"gvariant": "@ms nothing"}, "w": {"gvariant": "@ms 'x'"})",
    R"("v": {"gvariant": "<<'deep'>>"}, "w": {"gvariant": "@a{sv} {}"})",
    R"("v": {"gvariant": "[[1, 2], [3]]"}, "w": {"gvariant": "@ay []"})",
    R"("v": {"gvariant": "[)" + deep + R"(]"})",
    R"("v": {"gvariant": "inf"}, "w": {"gvariant": "nan"})",
    R"("v": 1e22, "w": -0.0, "x": 5e-324)",
    R"("v": "\u0001\u001f\u007f\t\\\"", "w": "", "\u0002\n": true)",
    "\"" + long_key + "\": \"" + std::string (100000, 'v') + "\"",
    many_keys,
  };
  for (const std::string &members : settings) {
    SCOPED_TRACE (members.substr (0, 120));
    std::string json = device_json (ambarella, { input_json (0, R"("running": true)",
                                                             "\"settings\": {" + members + "}") });
    Device original (json);
    Result recorded = record (original);
    ASSERT_TRUE (recorded.status == 0 || recorded.status == 1) << recorded.err;
    if (recorded.status == 1) {
      std::vector<std::string> errors = lines_of (recorded.err);
      ASSERT_EQ (errors.size (), 1u) << recorded.err;
      EXPECT_EQ (errors[0].rfind ("kiv-record: the JSON dump of input 0's settings map ", 0), 0u)
          << errors[0];
      EXPECT_EQ (recorded.out, "");
      continue;
    }
    Device replayed (recorded.out);
    EXPECT_EQ (run_program ("KIV_SIM", replayed, { "show" }).status, 0);
    for (const Args &args : { Args{ "-S" }, Args{ "-S", "--json" } }) {
      Result before = run_tool (original, args);
      Result after = run_tool (replayed, args);
      EXPECT_EQ (describe (args, before), describe (args, after));
    }
  }
}

TEST (Record, ItOnlyLooks)
{
  std::string json = odd_device ();
  Device device (json);
  Result result = record (device, { "-i", "5", "-s", "main", "--events", "0.3" });
  ASSERT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (device.read (), json);
  for (const std::string &line : result.log)
    for (const char *change : { "set_", "start", "stop", "wait_for" })
      EXPECT_EQ (line.find (change), std::string::npos) << line;
}

TEST (Record, OutputFileIsWrittenWholeOrNotAtAll)
{
  Device device (example_device ("norv.json"));
  std::string file = device.dir () + "/camera.json";
  Result to_stdout = record (device);
  Result to_file = record (device, { "-o", file });
  EXPECT_EQ (to_file.status, 0) << to_file.err;
  EXPECT_EQ (to_file.out, "");
  EXPECT_EQ (read_file (file), to_stdout.out);

  // A refusal leaves the file as it was.
  std::string deep = "1";
  for (int i = 0; i < 40; i++)
    deep = "[" + deep + "]";
  Device refused (device_json (norv, { input_json (0, "", R"("settings": {"v": {"gvariant": ")" +
                                                              deep + R"("}})") }));
  write_file (file, "old");
  Result failed = record (refused, { "-o", file });
  EXPECT_EQ (failed.status, 1);
  EXPECT_EQ (read_file (file), "old");

  for (const Args &args : { Args{ "-o", device.dir () + "/no/such/folder.json" },
                            Args{ "--input", "-1" }, Args{ "--events", "-2" }, Args{ "extra" },
                            Args{ "--bogus" } }) {
    Result bad = record (device, args);
    EXPECT_EQ (bad.status, 1) << args[0];
    EXPECT_EQ (lines_of (bad.err).size (), 1u) << bad.err;
    EXPECT_EQ (bad.err.rfind ("kiv-record: ", 0), 0u) << bad.err;
  }

  RunOptions full = program_options ("KIV_RECORD");
  full.output = Output::full;
  Result lost = run_tool (device, {}, full);
  EXPECT_EQ (lost.status, 1);
  EXPECT_EQ (lost.err, "kiv-record: failed to write standard output: No space left on device\n");
}

// The recording that the booted ARMv7-A camera printed on its console
// (scripts/camera-in-a-box.sh sets these), against the device it recorded.
TEST (Record, RecordingOfTheCameraInABoxReplays)
{
  const char *device_file = g_getenv ("KIV_BOX_DEVICE");
  const char *recording_file = g_getenv ("KIV_BOX_RECORDING");
  if (!device_file || !recording_file)
    GTEST_SKIP () << "runs in scripts/camera-in-a-box.sh";
  Device original (read_file (device_file));
  Device replayed (read_file (recording_file));
  EXPECT_EQ (run_program ("KIV_SIM", replayed, { "show" }).status, 0);
  expect_same_behaviour (original, replayed, { false, { 0, 1, 2 }, { "", "main", "second" } });
}

}  // namespace
