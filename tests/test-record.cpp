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

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

Result record (const Device &device, const Args &args = {})
{
  return run_program ("KIV_RECORD", device, args);
}

// What a recording holds, whatever its layout: the value at a path of
// members and indices ("inputs[1].events[0].delay_ms") as compact JSON, or
// "(none)" where it holds no such value.
std::string json_at (const std::string &json, const std::string &path)
{
  g_autoptr (JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, json.c_str (), (gssize) json.size (), nullptr))
    return "(not JSON)";
  JsonNode *node = json_parser_get_root (parser);
  for (size_t at = 0; node && at < path.size ();) {
    if (path[at] == '.')
      at++;
    if (path[at] == '[') {
      size_t close = path.find (']', at);
      guint index = (guint) std::stoul (path.substr (at + 1, close - at - 1));
      JsonArray *array = JSON_NODE_HOLDS_ARRAY (node) ? json_node_get_array (node) : nullptr;
      node = array && index < json_array_get_length (array) ? json_array_get_element (array, index)
                                                            : nullptr;
      at = close + 1;
      continue;
    }
    size_t end = std::min (path.find_first_of (".[", at), path.size ());
    std::string member = path.substr (at, end - at);
    JsonObject *object = JSON_NODE_HOLDS_OBJECT (node) ? json_node_get_object (node) : nullptr;
    node = object && json_object_has_member (object, member.c_str ())
               ? json_object_get_member (object, member.c_str ())
               : nullptr;
    at = end;
  }
  if (!node)
    return "(none)";
  g_autofree gchar *text = json_to_string (node, FALSE);
  return text;
}

// The recording's faults of the operation op, as compact JSON, in order.
std::vector<std::string> faults_of (const std::string &json, const std::string &op)
{
  std::vector<std::string> faults;
  g_autoptr (JsonParser) parser = json_parser_new ();
  JsonObject *root = json_parser_load_from_data (parser, json.c_str (), (gssize) json.size (),
                                                 nullptr)
                         ? json_node_get_object (json_parser_get_root (parser))
                         : nullptr;
  JsonArray *all = root && json_object_has_member (root, "faults")
                       ? json_object_get_array_member (root, "faults")
                       : nullptr;
  for (guint i = 0; all && i < json_array_get_length (all); i++) {
    JsonObject *fault = json_array_get_object_element (all, i);
    if (op == json_object_get_string_member (fault, "op")) {
      g_autofree gchar *text = json_to_string (json_array_get_element (all, i), FALSE);
      faults.push_back (text);
    }
  }
  return faults;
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
  // The failed channel's id is the first that kiv-record(1) names.
  EXPECT_EQ (faults_of (recording, "channel_get_info"),
             std::vector<std::string>{ R"({"op":"channel_get_info","input":4294967295,)"
                                       R"("message":"channel gone","code":12})" });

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
         std::string (R"({"op": "system_get_info", "error": false})"),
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
  EXPECT_EQ (json_at (recording, "inputs[1].rotation_script"), "[270]");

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

  ASSERT_EQ (json_at (result.out, "inputs[0].events[0].event"),
             R"({"type":"rotation","value":90})");
  ASSERT_EQ (json_at (result.out, "inputs[0].events[1].event"), R"({"type":"stop"})");
  long long first = std::stoll (json_at (result.out, "inputs[0].events[0].delay_ms"));
  long long second = std::stoll (json_at (result.out, "inputs[0].events[1].delay_ms"));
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
// and that dumps the same.
TEST (Record, HostileValuesAreRecorded)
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
    // The library shows each of these values: the recording keeps it.
    Result recorded = record (original);
    ASSERT_EQ (recorded.status, 0) << recorded.err;
    Device replayed (recorded.out);
    EXPECT_EQ (run_program ("KIV_SIM", replayed, { "show" }).status, 0);
    for (const Args &args : { Args{ "-S" }, Args{ "-S", "--json" } }) {
      Result before = run_tool (original, args);
      Result after = run_tool (replayed, args);
      EXPECT_EQ (describe (args, before), describe (args, after));
    }
  }
}

// A value that a camera's library holds but that GLib's value text cannot
// give back (here an array of a subnormal double, put in by a preloaded
// library) is left out with a note, and the recording replays.
TEST (Record, AValueThatWouldNotReadBackIsLeftOut)
{
  Device original (device_json (ambarella, { input_json (0, R"("running": true)",
      R"("settings": {"unreadable": 1, "fine": 2})") }));
  RunOptions options;
  options.program = g_getenv ("KIV_RECORD");
  options.env = { preload_env (g_getenv ("KIV_TEST_UNREADABLE_VALUES")) };
  Result recorded = run_tool (original, {}, options);
  ASSERT_EQ (recorded.status, 0) << recorded.err;
  EXPECT_NE (recorded.err.find ("kiv-record: input 0's settings map: the value of 'unreadable' "
                                "would not read back from a device file (number too big for "
                                "any type): left out\n"),
             std::string::npos)
      << recorded.err;
  Device replayed (recorded.out);
  Result settings = run_tool (replayed, { "-S", "--json" });
  EXPECT_EQ (settings.status, 0) << settings.err;
  EXPECT_NE (settings.out.find ("\"fine\""), std::string::npos) << settings.out;
  EXPECT_EQ (settings.out.find ("unreadable"), std::string::npos) << settings.out;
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

// Inputs whose settings each hold a string of this many bytes.
std::string inputs_with_long_strings (int inputs, size_t bytes)
{
  std::vector<std::string> list;
  for (int i = 0; i < inputs; i++)
    list.push_back (input_json (i, "", R"("settings": {"text": ")" + std::string (bytes, 'x') +
                                           "\"}"));
  return device_json (ambarella, list);
}

// A device of one byte array whose recorded text, "[byte 0x01, 0x01, ...]",
// is three times its own and more than a device file may hold.
std::string too_large_even_compact ()
{
  std::string bytes = "@ay [1";
  bytes.reserve (1500000);
  for (int i = 1; i < 740000; i++)
    bytes += ",1";
  return device_json (norv, { input_json (0, "", R"("settings": {"v": {"gvariant": ")" + bytes +
                                                     R"(]"}})") });
}

// A recording is written laid out where it fits a device file, else
// compactly, and refused only where even that does not fit.
TEST (Record, ALargeRecordingIsWrittenCompactly)
{
  // Inputs whose settings hold pairs, five times their size laid out.
  std::vector<std::string> inputs;
  for (int i = 0; i < 250; i++) {
    std::string pairs;
    for (int key = 0; key < 400; key++)
      pairs += (key ? ", \"" : "\"") + std::to_string (key) + "\": [1, 2]";
    inputs.push_back (input_json (i, "", "\"settings\": {" + pairs + "}"));
  }
  Device device (device_json (norv, inputs));
  Result result = record (device);
  ASSERT_EQ (result.status, 0) << result.err;
  EXPECT_GT (result.out.size (), 1u << 20);
  EXPECT_LE (result.out.size (), 4u << 20);
  EXPECT_NE (result.out.find ("{\"id\":0,\"info\":{},\"settings\":{\"0\":[1,2],"),
             std::string::npos);
  EXPECT_NE (result.err.find ("bytes laid out, more than the 4194304 that a device file may "
                              "have: written without its layout, in "),
             std::string::npos)
      << result.err;
  Device replayed (result.out);
  for (const Args &args : { Args{ "-i", "249", "-S", "--json" }, Args{ "--list" } })
    EXPECT_EQ (describe (args, run_tool (device, args)), describe (args, run_tool (replayed, args)));

  // One of exactly the size limit is laid out, and one a byte larger not.
  Device probe (inputs_with_long_strings (1, 1000));
  size_t probe_size = record (probe).out.size ();
  for (size_t extra : { 0, 1 }) {
    SCOPED_TRACE (extra);
    Device limit (inputs_with_long_strings (1, 1000 + (4u << 20) - probe_size + extra));
    Result at_limit = record (limit);
    ASSERT_EQ (at_limit.status, 0) << at_limit.err;
    if (extra == 0) {
      EXPECT_EQ (at_limit.out.size (), 4u << 20);
    }
    EXPECT_EQ (at_limit.out.rfind ("{\n  \"system\" : {\n", 0) == 0, extra == 0);
    EXPECT_EQ (at_limit.err.find ("written without its layout") != std::string::npos, extra == 1);
  }

  // One that fits is laid out, however large.
  Device fits (inputs_with_long_strings (2, 1500000));
  Result laid_out = record (fits);
  ASSERT_EQ (laid_out.status, 0) << laid_out.err;
  EXPECT_GT (laid_out.out.size (), 3000000u);
  EXPECT_EQ (laid_out.out.rfind ("{\n  \"system\" : {\n", 0), 0u);

  Device larger (too_large_even_compact ());
  Result refused = record (larger);
  EXPECT_EQ (refused.status, 1);
  EXPECT_EQ (refused.out, "");
  EXPECT_NE (refused.err.find ("bytes even without its layout, more than the 4194304 that a "
                               "device file may have: nothing written\n"),
             std::string::npos)
      << refused.err;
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
  Device refused (too_large_even_compact ());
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

// Options that preload the odd library with these oddities.
RunOptions odd_library (const std::string &oddities, const char *program = nullptr)
{
  RunOptions options;
  if (program)
    options.program = g_getenv (program);
  options.env = { preload_env (g_getenv ("KIV_TEST_ODD_LIBRARY")), { "KIV_TEST_ODD", oddities } };
  options.timeout_ms = 10000;
  return options;
}

// The tool's command lines give the same on the odd library's device as on
// its recording.
void expect_same_on_odd_device (const Device &original, const std::string &oddities,
                                const Device &replayed, const std::vector<Args> &lines)
{
  RunOptions replay;
  replay.timeout_ms = 10000;
  for (const Args &args : lines)
    EXPECT_EQ (describe (args, run_tool (original, args, odd_library (oddities))),
               describe (args, run_tool (replayed, args, replay)));
}

// Channels whose info holds no input number are read as the tool reads
// them: as input 1.
TEST (Record, ChannelsWithoutAnInputNumberAreInput1)
{
  Device device (device_json (norv, { input_json (1, R"("running": true)"),
                                      input_json (2, R"("running": true)") }));
  RunOptions bare;
  bare.program = g_getenv ("KIV_RECORD");
  bare.env = { preload_env (g_getenv ("KIV_TEST_BARE_CHANNELS")) };
  Result recorded = run_tool (device, {}, bare);
  ASSERT_EQ (recorded.status, 0) << recorded.err;
  EXPECT_NE (recorded.err.find ("kiv-record: channel 2: its info has no uint32 \"type.id\": "
                                "recorded as 1, as the tool reads it\n"),
             std::string::npos)
      << recorded.err;
  Device replayed (recorded.out);
  bare.program.clear ();
  EXPECT_EQ (describe ({ "--list" }, run_tool (device, { "--list" }, bare)),
             describe ({ "--list" }, run_tool (replayed, { "--list" })));
}

// A list that comes with an error is the tool's list all the same; a
// channel whose info fails gets an id that no channel and no input uses,
// even at the top of the range.
TEST (Record, ChannelsReplayAsTheToolSeesThem)
{
  std::string inputs = join_json ({ input_json (0, R"("running": true)"),
                                    R"({"id": 3000000000, "info": {"running": true}})",
                                    R"({"id": 4294967294, "info": {"running": false}})",
                                    R"({"id": 4294967295, "info": {"resolution": [8, 8]}})" });
  for (const std::string &list_fault :
       { std::string (), fault_json ("channel_get_filtered", "list incomplete",
                                     R"("code": 3, "list": true)") }) {
    SCOPED_TRACE (list_fault);
    std::string json = R"({"system": {"info": {"platform.vendor": "ambarella"}}, "inputs": [)" +
                       inputs + R"(], "channels": [4294967295, 5, 0, 6], "faults": [)" +
                       join_json ({ fault_json ("channel_get_info", "gone", R"("input": 5)"),
                                    fault_json ("channel_get_info", "gone too",
                                                R"("input": 6)") }) +
                       (list_fault.empty () ? "" : ", " + list_fault) + "]}";
    std::string recording =
        expect_round_trip (json, { false, { 0, 3000000000u, 4294967294u }, {} },
                           { "-i", "3000000000", "-i", "4294967294" });
    EXPECT_EQ (json_at (recording, "channels"), "[4294967295,4294967293,0,4294967292]");
    std::vector<std::string> list_faults = faults_of (recording, "channel_get_filtered");
    EXPECT_EQ (list_faults, list_fault.empty ()
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{ R"({"op":"channel_get_filtered",)"
                                                            R"("message":"list incomplete",)"
                                                            R"("code":3,"list":true})" });
  }

  // Info that comes with an error is used, as the tool uses it.
  Device device (device_json (ambarella, { input_json (0, R"("running": true)"),
                                           input_json (1, R"("running": false)") }));
  Result recorded = run_tool (device, {}, odd_library ("channel-info-error", "KIV_RECORD"));
  ASSERT_EQ (recorded.status, 0) << recorded.err;
  EXPECT_NE (recorded.err.find ("kiv-record: channel 2: its info came with an error, which a "
                                "device file cannot hold: the info is recorded as the tool uses "
                                "it, the error left out: channel info incomplete\n"),
             std::string::npos)
      << recorded.err;
  Device replayed (recorded.out);
  expect_same_on_odd_device (device, "channel-info-error", replayed,
                             { { "--list" }, { "-i", "1", "-I" } });
}

// An event fetch that fails is replayed as a fetch that fails at the same
// call, and an event descriptor that fails later as well; the other
// inputs' events are still recorded, whatever their values.
TEST (Record, FailedEventCallsReplayAsTheyFailed)
{
  std::string line_4095 = R"({"type":")" + std::string (4084, 'x') + R"("})";
  ASSERT_EQ (line_4095.size (), 4095u);
  Device device (device_json (
      norv,
      { input_json (1, R"("running": true)",
                    R"("events": [{"delay_ms": 50, "event": {"type": "a"}},)"
                    R"( {"delay_ms": 150, "event": {"type": "b"}}])"),
        input_json (2, R"("running": true)",
                    R"("events": [{"delay_ms": 100, "event": )" + line_4095 + "}," +
                        R"( {"delay_ms": 300, "event": {"type": "c", "big":)"
                        R"( {"gvariant": "uint64 18446744073709551615"}}}])") },
      { fault_json ("input_get_event", "fetch failed", R"("input": 1, "call": 2, "code": 7)") }));
  Result recorded = record (device, { "--events", "0.6" });
  ASSERT_EQ (recorded.status, 0) << recorded.err;
  EXPECT_EQ (faults_of (recorded.out, "input_get_event"),
             std::vector<std::string>{ R"({"op":"input_get_event","input":1,"call":2,)"
                                       R"("message":"fetch failed","code":7})" });
  EXPECT_NE (recorded.out.find (std::string (4084, 'x')), std::string::npos);
  EXPECT_NE (recorded.out.find ("uint64 18446744073709551615"), std::string::npos);
  Device replayed (recorded.out);
  RunOptions timeout;
  timeout.timeout_ms = 10000;
  Args args = { "-i", "1", "--wait-events" };
  Result before = run_tool (device, args, timeout);
  EXPECT_EQ (before.status, 1);
  EXPECT_EQ (before.out, "type: 'a'\n");
  EXPECT_EQ (describe (args, before), describe (args, run_tool (replayed, args, timeout)));
  for (const Device *shown : { &device, &replayed }) {
    Process waiter (*shown, { "-i", "2", "--wait-events" });
    ASSERT_TRUE (waiter.wait_for_out ("big: uint64 18446744073709551615\n"))
        << waiter.out () << waiter.err ();
    EXPECT_EQ (waiter.out (), "type: '" + std::string (4084, 'x') + "'\ntype: 'c'\n"
                              "big: uint64 18446744073709551615\n");
  }

  Device later (device_json (norv, { input_json (1, R"("running": true)",
                                                 R"("events": [{"delay_ms": 50, "event":)"
                                                 R"( {"type": "a"}}])") }));
  Result fd_recorded =
      run_tool (later, { "--events", "0.4" }, odd_library ("event-fd-fails-later", "KIV_RECORD"));
  ASSERT_EQ (fd_recorded.status, 0) << fd_recorded.err;
  EXPECT_EQ (faults_of (fd_recorded.out, "input_get_event_fd"),
             std::vector<std::string>{ R"({"op":"input_get_event_fd","input":1,"call":2,)"
                                       R"("message":"event channel lost","code":6})" });
  Device fd_replayed (fd_recorded.out);
  expect_same_on_odd_device (later, "event-fd-fails-later", fd_replayed,
                             { { "-i", "1", "--wait-events" } });
}

// A fetch that gives no event and no error is passed over by the tool,
// which waits on: it is recorded at its call, and so are the events after
// it, with a line that calls it no failure. A first fetch that fails is
// recorded with its call too.
TEST (Record, AFetchThatGivesNothingIsRecordedAtItsCall)
{
  const std::string events = R"("events": [{"delay_ms": 50, "event": {"type": "a"}},)"
                             R"( {"delay_ms": 150, "event": {"type": "b"}},)"
                             R"( {"delay_ms": 250, "event": {"type": "c"}}])";
  Device device (device_json (norv, { input_json (1, R"("running": true)", events) },
                              { R"({"op": "input_get_event", "input": 1, "call": 2, "error": false})" }));
  Result recorded = record (device, { "-e", "0.6" });
  ASSERT_EQ (recorded.status, 0) << recorded.err;
  EXPECT_EQ (recorded.err, "kiv-record: recording events for 0.6 s\n"
                           "kiv-record: input 1: input_get_event call 2 gave no event and no "
                           "error, which the tool passes over: recorded at its call\n"
                           "kiv-record: recorded 1 input and 1 fault\n");
  EXPECT_EQ (faults_of (recorded.out, "input_get_event"),
             std::vector<std::string>{ R"({"op":"input_get_event","input":1,"call":2,"error":false})" });
  EXPECT_EQ (json_at (recorded.out, "inputs[0].events[0].event"), R"({"type":"a"})");
  EXPECT_EQ (json_at (recorded.out, "inputs[0].events[1].event"), "{}");
  EXPECT_EQ (json_at (recorded.out, "inputs[0].events[2].event"), R"({"type":"c"})");
  Device replayed (recorded.out);
  for (const Device *shown : { &device, &replayed }) {
    Process waiter (*shown, { "-i", "1", "--wait-events" });
    ASSERT_TRUE (waiter.wait_for_out ("type: 'c'\n")) << waiter.out () << waiter.err ();
    EXPECT_EQ (waiter.out (), "type: 'a'\ntype: 'c'\n");
    EXPECT_TRUE (waiter.running ());
  }

  Device first (device_json (norv, { input_json (1, R"("running": true)", events) },
                             { fault_json ("input_get_event", "no fetch",
                                           R"("input": 1, "call": 1, "code": 5)") }));
  Result first_recorded = record (first, { "-e", "0.3" });
  ASSERT_EQ (first_recorded.status, 0) << first_recorded.err;
  EXPECT_EQ (faults_of (first_recorded.out, "input_get_event"),
             std::vector<std::string>{ R"({"op":"input_get_event","input":1,"call":1,)"
                                       R"("message":"no fetch","code":5})" });
  EXPECT_EQ (json_at (first_recorded.out, "inputs[0].events[0].event"), "{}");
}

// An event descriptor that fails at its first call fails for every call,
// with an error or without; a window without events writes no list.
TEST (Record, EventDescriptorsThatFailAreRecordedForEveryCall)
{
  const std::pair<std::string, std::string> cases[] = {
    { fault_json ("input_get_event_fd", "no events", R"("input": 1, "code": 3)"),
      R"({"op":"input_get_event_fd","input":1,"message":"no events","code":3})" },
    { R"({"op": "input_get_event_fd", "input": 1, "error": false})",
      R"({"op":"input_get_event_fd","input":1,"error":false})" },
    { "", "" },
  };
  for (const auto &[fault, recorded_fault] : cases) {
    SCOPED_TRACE (fault);
    Device device (device_json (norv, { input_json (1, R"("running": true)") },
                                fault.empty () ? std::vector<std::string>{}
                                               : std::vector<std::string>{ fault }));
    Result recorded = record (device, { "-e", "0.2" });
    ASSERT_EQ (recorded.status, 0) << recorded.err;
    EXPECT_EQ (faults_of (recorded.out, "input_get_event_fd"),
               fault.empty () ? std::vector<std::string>{}
                              : std::vector<std::string>{ recorded_fault });
    EXPECT_EQ (json_at (recorded.out, "inputs[0].events"), "(none)");
    if (fault.empty ())
      continue;
    Device replayed (recorded.out);
    Args args = { "-i", "1", "--wait-events" };
    EXPECT_EQ (describe (args, run_tool (device, args)), describe (args, run_tool (replayed, args)));
  }
}

// A resolution query that fails for every selector is one fault; that each
// selector fails as the first is said only where there are several.
TEST (Record, AResolutionThatFailsForEverySelectorIsOneFault)
{
  Device device (device_json (ambarella, { input_json (0, R"("running": true)",
                                                       R"("resolution": {"": [8, 8], "main": [4, 4]})") },
                              { fault_json ("input_get_resolution", "asleep",
                                            R"("input": 0, "code": 9)") }));
  const std::string several =
      "kiv-record: input 0: input_get_resolution failed for 2 selectors: each fails as the first\n";
  for (const Args &args : { Args{}, Args{ "-s", "main" } }) {
    SCOPED_TRACE (args.size ());
    Result recorded = record (device, args);
    ASSERT_EQ (recorded.status, 0) << recorded.err;
    EXPECT_EQ (faults_of (recorded.out, "input_get_resolution"),
               std::vector<std::string>{ R"({"op":"input_get_resolution","input":0,)"
                                         R"("message":"asleep","code":9})" });
    EXPECT_EQ (recorded.err.find ("each fails as the first") != std::string::npos, !args.empty ())
        << recorded.err;
    if (!args.empty ()) {
      EXPECT_NE (recorded.err.find (several), std::string::npos) << recorded.err;
    }
  }
}

// The state after the window of events is read as one: a rotation changed
// meanwhile shows on every input as it is at the end, and the recording
// holds no rotation script that the device does not have.
TEST (Record, TheStateAfterTheEventsIsOneSnapshot)
{
  Device device (device_json (norv, { input_json (0, R"("running": true)"),
                                      input_json (1, R"("running": true)") }));
  RunOptions options;
  options.program = g_getenv ("KIV_RECORD");
  Process recorder (device, { "--events", "1" }, options);
  ASSERT_EQ (run_program ("KIV_SIM", device, { "event", "--wait=10", "1", R"({"type": "x"})" })
                 .status,
             0);
  ASSERT_EQ (run_program ("KIV_SIM", device, { "rotation", "0", "180" }).status, 0);
  Result result = recorder.finish ();
  ASSERT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (result.out.find ("rotation_script"), std::string::npos) << result.out;
  Device replayed (result.out);
  EXPECT_EQ (run_tool (replayed, { "-i", "0", "--dump-rotation" }).out, "default: uint32 180\n");
  EXPECT_EQ (run_program ("KIV_SIM", replayed, { "rotation", "0", "90" }).status, 0);
}

// What the library shows that a device file cannot hold as it is: text
// that is not UTF-8 in a key, a value and a message, a negative code, an
// input opened with an error as well, one that gives another number.
TEST (Record, WhatADeviceFileCannotHoldIsReported)
{
  Device device (device_json (norv, { input_json (1, R"("running": true)",
                                                  R"("settings": {"name": "x", "rate": 25})") }));
  Result recorded = run_tool (device, {}, odd_library ("odd-text,other-id", "KIV_RECORD"));
  ASSERT_EQ (recorded.status, 0) << recorded.err;
  for (const char *line :
       { "kiv-record: input 1's settings map: the value of 'name' 'caf\\351' is not UTF-8: "
         "recorded as 'caf\\357\\277\\275'\n",
         "kiv-record: input 1: input_get_palette failed with the code -3, which a device file "
         "cannot hold: recorded as 1\n",
         "kiv-record: input 1: input_get_palette failed: palette caf\xef\xbf\xbd\\nlost (code 1): "
         "recorded as a fault\n",
         "kiv-record: input 1: it gives its number as 2, which a device file cannot hold: "
         "recorded as 1\n" })
    EXPECT_NE (recorded.err.find (line), std::string::npos) << line << "\n" << recorded.err;
  // The key that is not UTF-8, which the dump shows with U+FFFD, is
  // left out, and why said; the rest of the map is kept.
  EXPECT_NE (recorded.err.find ("kiv-record: input 1's settings map: the key "
                                "'caf\\357\\277\\275' of its JSON dump has no value: its dump "
                                "may show bytes that are not UTF-8 as U+FFFD, and the library "
                                "lists no keys, so its own bytes cannot be asked for: left out\n"),
             std::string::npos)
      << recorded.err;
  EXPECT_EQ (json_at (recorded.out, "inputs[0].settings"),
             "{\"name\":\"caf\xef\xbf\xbd\",\"rate\":25}");
  EXPECT_EQ (faults_of (recorded.out, "input_get_palette"),
             std::vector<std::string>{ "{\"op\":\"input_get_palette\",\"input\":1,\"message\":"
                                       "\"palette caf\xef\xbf\xbd\\nlost\",\"code\":1}" });
  for (const std::string &line : lines_of (recorded.err))
    EXPECT_EQ (line.rfind ("kiv-record: ", 0), 0u) << line;

  // Keys that the dump shows as one text, with U+FFFD: the key that has
  // that text is recorded, and each other entry said to be left out.
  Result lookalikes = run_tool (device, {}, odd_library ("odd-text,lookalikes", "KIV_RECORD"));
  ASSERT_EQ (lookalikes.status, 0) << lookalikes.err;
  EXPECT_EQ (json_at (lookalikes.out, "inputs[0].settings"),
             "{\"name\":\"caf\xef\xbf\xbd\",\"rate\":25,\"caf\xef\xbf\xbd\":9}");
  const std::string again = "kiv-record: input 1's settings map: the key 'caf\\357\\277\\275' "
                            "comes again in its JSON dump: its dump may show bytes that are not "
                            "UTF-8 as U+FFFD, and the library lists no keys, so another entry "
                            "that it shows so cannot be asked for: left out";
  std::vector<std::string> errors = lines_of (lookalikes.err);
  EXPECT_EQ (std::count (errors.begin (), errors.end (), again), 2) << lookalikes.err;

  // A key that the dump names twice is written once.
  Result twice = run_tool (device, {}, odd_library ("key-twice", "KIV_RECORD"));
  ASSERT_EQ (twice.status, 0) << twice.err;
  EXPECT_EQ (json_at (twice.out, "inputs[0].settings"), R"({"rate":25})");
  EXPECT_EQ (lines_of (twice.err).size (), 1u) << twice.err;

  Result half_open = run_tool (device, { "-i", "1" }, odd_library ("input-new-error", "KIV_RECORD"));
  ASSERT_EQ (half_open.status, 0) << half_open.err;
  Device replayed (half_open.out);
  expect_same_on_odd_device (device, "input-new-error", replayed,
                             { { "--list" }, { "-i", "1", "-S" } });
}

// The names in a folder, but for the device's own files and the runs'
// output.
std::vector<std::string> folder_names (const std::string &folder)
{
  std::vector<std::string> names;
  GDir *dir = g_dir_open (folder.c_str (), 0, nullptr);
  for (const char *name; dir && (name = g_dir_read_name (dir));) {
    std::string entry = name;
    if (entry.rfind ("run", 0) != 0 && entry.rfind ("device.json", 0) != 0 &&
        entry != "calls.log")
      names.push_back (entry);
  }
  if (dir)
    g_dir_close (dir);
  std::sort (names.begin (), names.end ());
  return names;
}

// Runs the recorder with files of this process's children limited to
// bytes, as `ulimit -f` limits them.
Result record_with_file_limit (const Device &device, const Args &args, rlim_t bytes)
{
  RunOptions options = program_options ("KIV_RECORD");
  options.file_limit = bytes;
  return run_tool (device, args, options);
}

void expect_one_line (const Result &result, const std::string &line)
{
  EXPECT_EQ (result.status, 1) << result.err;
  EXPECT_EQ (result.err, "kiv-record: " + line + "\n");
  EXPECT_EQ (result.out, "");
}

// The keys come from each map's JSON dump, read as JSON (the odd library
// prints a file for the dump of a map that holds "dump"): a dump that is
// not JSON fails the run at its byte; what a library may print beside a
// device file's JSON passes, and a key that cannot be asked for or held is
// left out, with its reason.
TEST (Record, DumpsAreReadAsJson)
{
  Device device (device_json (norv, { input_json (1, R"("running": true)",
                                                  R"("settings": {"dump": 1, "caméra😀": 5,)"
                                                  R"( "deep": 2, "big": 3, "rate": 4, "inf": 7,)"
                                                  R"( "hidden": 6})") }));
  const std::string dump = device.dir () + "/dump.json";
  RunOptions options = odd_library ("dump-file", "KIV_RECORD");
  options.env.push_back ({ "KIV_TEST_DUMP", dump });
  const std::string not_json = "the JSON dump of input 1's settings map is not a JSON object (at ";
  const std::pair<std::string, std::string> refused[] = {
    { R"({"framerate":[30.0}, "wdr_mode":0})",
      "byte 19: unexpected character `}', expected `,' or `]')" },
    { std::string ("{\"dump\": 1, \"framerate\0x\": 1}", 29), "byte 23: a NUL character)" },
    { "  [1]", "byte 3)" },
    { R"({"dump": 1} {})", "byte 13: text after the end of the document)" },
  };
  for (const auto &[text, place] : refused) {
    SCOPED_TRACE (text);
    write_file (dump, text);
    expect_one_line (run_tool (device, {}, options), not_json + place);
  }

  std::string deep = "1";
  for (int i = 0; i < 40; i++)
    deep = "[" + deep + "]";
  write_file (dump, "{\"caf\xe9\": 0, \"cam\\u00e9ra\\ud83d\\ude00\": 0, \"a\\u0000b\": 0, "
                    "\"\\ud800\": 0, \"deep\": " + deep + ", \"big\": 18446744073709551616, "
                    "\"rate\": 1e+22.0, \"inf\": -inf.0, \"dump\": nan.0}\n");
  Result recorded = run_tool (device, {}, options);
  ASSERT_EQ (recorded.status, 0) << recorded.err;
  EXPECT_EQ (json_at (recorded.out, "inputs[0].settings"),
             R"({"caméra😀":5,"deep":2,"big":3,"rate":4,"inf":7,"dump":1})");
  const std::string map = "kiv-record: input 1's settings map: ";
  EXPECT_EQ (lines_of (recorded.err),
             (std::vector<std::string>{
                 map + "the key 'caf\\351' of its JSON dump is not UTF-8, which a device file "
                       "cannot hold: left out",
                 map + "a key of its JSON dump ('a\\000b') holds a NUL character (\\u0000), "
                       "which no key asked for can hold: left out",
                 map + "the key '\\355\\240\\200' of its JSON dump is not UTF-8, which a device "
                       "file cannot hold: left out",
                 "kiv-record: recorded 1 input and 0 faults" }));
}

// -o writes only regular files: what is not one is refused and left as it
// is, a symbolic link is followed, a file keeps its mode, and no run, not
// even one that a file size limit stops, leaves a file beside the target.
TEST (Record, TheOutputOptionHarmsNothing)
{
  Device device (example_device ("norv.json"));
  const std::string dir = device.dir ();
  std::string recording = record (device).out;

  ASSERT_EQ (mkfifo ((dir + "/fifo").c_str (), 0644), 0);
  ASSERT_EQ (mkdir ((dir + "/folder").c_str (), 0755), 0);
  int sock = socket (AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = dir + "/socket";
  ASSERT_LT (socket_path.size (), sizeof address.sun_path);
  socket_path.copy (address.sun_path, socket_path.size ());
  ASSERT_EQ (bind (sock, reinterpret_cast<sockaddr *> (&address), sizeof address), 0);
  ASSERT_EQ (symlink ("fifo", (dir + "/to-fifo").c_str ()), 0);
  for (const auto &[name, type] : std::vector<std::pair<std::string, mode_t>>{
           { "fifo", S_IFIFO }, { "folder", S_IFDIR }, { "socket", S_IFSOCK },
           { "to-fifo", S_IFIFO } }) {
    SCOPED_TRACE (name);
    std::string path = dir + "/" + name;
    expect_one_line (record (device, { "-o", path }), path + " is not a regular file: nothing written");
    struct stat st;
    ASSERT_EQ (stat (path.c_str (), &st), 0);
    EXPECT_EQ (st.st_mode & S_IFMT, type);
  }
  close (sock);

  // A link to a file, and one to a file still to be made.
  write_file (dir + "/real.json", "old");
  ASSERT_EQ (symlink ("real.json", (dir + "/link").c_str ()), 0);
  ASSERT_EQ (symlink ((dir + "/new.json").c_str (), (dir + "/dangling").c_str ()), 0);
  for (const char *link : { "link", "dangling" }) {
    ASSERT_EQ (record (device, { "-o", dir + "/" + link }).status, 0);
    EXPECT_EQ (read_file (dir + "/" + link), recording);
    struct stat st;
    ASSERT_EQ (lstat ((dir + "/" + link).c_str (), &st), 0);
    EXPECT_TRUE (S_ISLNK (st.st_mode)) << link;
  }

  std::string file = dir + "/camera.json";
  write_file (file, "old");
  ASSERT_EQ (chmod (file.c_str (), 0604), 0);
  ASSERT_EQ (record (device, { "-o", file }).status, 0);
  struct stat st;
  ASSERT_EQ (stat (file.c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 07777, 0604u);
  EXPECT_EQ (read_file (file), recording);

  // A target that another program replaces between the writing and the
  // rename is not renamed over: the run fails and leaves the new one as it
  // is, and nothing beside it.
  std::string replaced = dir + "/replaced.json";
  write_file (replaced, "old");
  RunOptions replacing = odd_library ("replaced-target", "KIV_RECORD");
  replacing.env.push_back ({ "KIV_TEST_TARGET", replaced });
  Result raced = run_tool (device, { "-o", replaced }, replacing);
  EXPECT_EQ (raced.status, 1);
  EXPECT_EQ (lines_of (raced.err).size (), 1u) << raced.err;
  EXPECT_NE (raced.err.find (replaced), std::string::npos) << raced.err;
  ASSERT_EQ (lstat (replaced.c_str (), &st), 0);
  EXPECT_TRUE (S_ISFIFO (st.st_mode));
  EXPECT_NE (access ((dir + "/.replaced.json.kiv-record").c_str (), F_OK), 0);

  // A recording larger than the limit fails on one line, and leaves the
  // target as it was and nothing beside it; what a killed run left under
  // the name it renames from is removed.
  Device large (inputs_with_long_strings (8, 20000));
  write_file (large.dir () + "/camera.json", "old");
  write_file (large.dir () + "/.camera.json.kiv-record", "partial");
  Result limited = record_with_file_limit (large, { "-o", large.dir () + "/camera.json" }, 65536);
  expect_one_line (limited, "cannot write " + large.dir () + "/camera.json: File too large");
  EXPECT_EQ (read_file (large.dir () + "/camera.json"), "old");
  EXPECT_EQ (folder_names (large.dir ()), std::vector<std::string>{ "camera.json" });
  ASSERT_EQ (record (large, { "-o", large.dir () + "/camera.json" }).status, 0);
  EXPECT_EQ (folder_names (large.dir ()), std::vector<std::string>{ "camera.json" });
}

// -o writes by the rules of every writer of device files: links as the
// kernel follows them (a loop or more than 40 refused, a link that
// protected_symlinks guards not followed), a file that its user may not
// write refused, root included, owner and mode kept, and nothing that an
// earlier run left beside the file in the way.
TEST (Record, TheOutputFileIsWrittenOnlyWhereTheRulesAllow)
{
  Device device (example_device ("norv.json"));
  device.share ();
  const std::string dir = device.dir ();
  const std::string recording = record (device).out;
  const std::string target = dir + "/target.json";
  ASSERT_EQ (symlink ("lb", (dir + "/la").c_str ()), 0);
  ASSERT_EQ (symlink ("la", (dir + "/lb").c_str ()), 0);
  std::string planted = make_planted_link (dir, target);
  const std::string read_only = dir + "/read-only.json";
  const std::string root_s = dir + "/root-s.json";
  const User user = unprivileged_user ();
  const bool root = geteuid () == 0;

  struct Case {
    std::string path;
    mode_t mode;               // the target's, made anew before the run
    bool unprivileged;         // run as unprivileged_user ()
    std::string problem;       // empty: written
  };
  std::vector<Case> cases = {
    { dir + "/la", 0644, false, "Too many levels of symbolic links" },
    { make_link_chain (dir, "long", 41, target), 0644, false, "Too many levels of symbolic links" },
    { make_link_chain (dir, "chain", 40, target), 0644, false, "" },
    { read_only, 0444, false, "Permission denied" },
  };
  if (!planted.empty ())
    cases.push_back ({ planted, 0644, false, "Permission denied" });
  if (root)
    cases.push_back ({ root_s, 0644, true, "Permission denied" });
  for (const Case &c : cases) {
    SCOPED_TRACE (c.path);
    g_autofree gchar *file = g_file_read_link (c.path.c_str (), nullptr);
    const std::string written = file ? target : c.path;
    write_file (written, "old");
    ASSERT_EQ (chmod (written.c_str (), c.mode), 0);
    RunOptions options = program_options ("KIV_RECORD");
    options.unprivileged = c.unprivileged;
    Result result = run_tool (device, { "-o", c.path }, options);
    if (c.problem.empty ()) {
      EXPECT_EQ (result.status, 0) << result.err;
      EXPECT_EQ (read_file (written), recording);
    } else {
      expect_one_line (result, "cannot write " + c.path + ": " + c.problem);
      EXPECT_EQ (read_file (written), "old");
    }
  }

  // A superuser's recording over a user's file leaves it the user's, with
  // its mode.
  if (root) {
    const std::string users = dir + "/users.json";
    write_file (users, "old");
    ASSERT_EQ (chmod (users.c_str (), 0600), 0);
    ASSERT_EQ (chown (users.c_str (), user.uid, user.gid), 0);
    ASSERT_EQ (record (device, { "-o", users }).status, 0);
    struct stat st;
    ASSERT_EQ (stat (users.c_str (), &st), 0);
    EXPECT_EQ (st.st_uid, user.uid);
    EXPECT_EQ (st.st_gid, user.gid);
    EXPECT_EQ (st.st_mode & 07777, 0600u);
    EXPECT_EQ (read_file (users), recording);
  }

  // A folder where the new file would be named blocks no run.
  const std::string camera = dir + "/camera.json";
  ASSERT_EQ (mkdir ((dir + "/.camera.json.kiv-record").c_str (), 0755), 0);
  Result result = record (device, { "-o", camera });
  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (read_file (camera), recording);
}

// The recording is the program's only output: it is never lost unseen.
TEST (Record, NoRecordingIsLostOnTheWayOut)
{
  Device device (example_device ("norv.json"));
  RunOptions closed;
  closed.program = g_getenv ("KIV_RECORD");
  closed.closed = { 1 };
  expect_one_line (run_tool (device, {}, closed),
                   "standard output is closed, and the recording goes there without -o: "
                   "nothing recorded");
  Result to_file = run_tool (device, { "-o", device.dir () + "/camera.json" }, closed);
  EXPECT_EQ (to_file.status, 0) << to_file.err;
  EXPECT_EQ (read_file (device.dir () + "/camera.json"), record (device).out);

  // Nor is any other text: a help that could not be written fails the run,
  // and so does a recording, with the one line of its own.
  RunOptions full;
  full.program = g_getenv ("KIV_RECORD");
  full.output = Output::full;
  expect_one_line (run_tool (device, { "--help" }, full),
                   "failed to write standard output: No space left on device");
  expect_one_line (run_tool (device, {}, full),
                   "failed to write standard output: No space left on device");

  // The map dumps are captured in a temporary file: one that cannot be made
  // or written is named as such.
  RunOptions no_folder;
  no_folder.program = g_getenv ("KIV_RECORD");
  no_folder.env = { { "TMPDIR", device.dir () + "/no-such-folder" } };
  Result missing = run_tool (device, {}, no_folder);
  EXPECT_EQ (missing.status, 1);
  EXPECT_EQ (missing.err.rfind ("kiv-record: cannot make the temporary file that captures the "
                                "map dumps: ", 0), 0u) << missing.err;
  EXPECT_EQ (lines_of (missing.err).size (), 1u) << missing.err;

  // The capture file is gone when the run ends.
  std::string folder = device.dir () + "/tmp";
  ASSERT_EQ (mkdir (folder.c_str (), 0700), 0);
  no_folder.env = { { "TMPDIR", folder } };
  ASSERT_EQ (run_tool (device, {}, no_folder).status, 0);
  EXPECT_EQ (folder_names (folder), std::vector<std::string>{});

  Device large (inputs_with_long_strings (1, 100000));
  expect_one_line (record_with_file_limit (large, { "-o", large.dir () + "/camera.json" }, 65536),
                   "cannot capture the JSON dump of input 0's settings map: File too large");
}

TEST (Record, OptionValuesAreTakenAsGiven)
{
  Device device (example_device ("norv.json"));
  for (const char *seconds : { "0x10", "1e1", "inf", "nan", "-1", "86401", "", "1.2.3", " 1" })
    expect_one_line (record (device, { "--events", seconds }),
                     std::string ("--events takes decimal SECONDS from 0 to 86400, not '") +
                         seconds + "'");
  expect_one_line (record (device, { "-i", "\xc3\xa9" }),
                   "-i takes an input number from 0 to 4294967295, not '\\303\\251'");

  // The longest window that kiv-record(1) names is taken, by the short
  // option too: the recorder watches.
  Process day (device, { "-e", "86400" }, program_options ("KIV_RECORD"));
  const std::string watching = "kiv-record: recording events for 86400 s\n";
  for (int waited_ms = 0; day.err ().find (watching) == std::string::npos && waited_ms < 10000;
       waited_ms += 10)
    g_usleep (10 * 1000);
  EXPECT_EQ (day.err (), watching);
  EXPECT_TRUE (day.running ());

  // A selector beyond ASCII reaches the device as given, in the C locale
  // too; one given twice, or the empty one, is recorded once.
  Device selectors (device_json (norv, { input_json (1, "", R"("resolution": {"": [640, 480],)"
                                                             R"( "é": [64, 48]})") }));
  Result result = record (selectors, { "-s", "é", "-s", "é", "-s", "" });
  ASSERT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (json_at (result.out, "inputs[0].resolution"), R"({"":[640,480],"é":[64,48]})");
  // The tool takes its option values in the locale's character set.
  Device replayed (result.out);
  RunOptions utf8;
  utf8.env = { { "CHARSET", "UTF-8" } };
  EXPECT_EQ (run_tool (replayed, { "-r", "é" }, utf8).out, "64x48\n");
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
