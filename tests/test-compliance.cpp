// SPDX-License-Identifier: LGPL-2.1-or-later
// kiv-compliance: the simulated library passes with the shipped devices;
// a library that breaks a rule (a fault of the device file, or the
// interposer broken-library.c) fails that rule's check, and the checks that
// depend on it are skipped; the guard ends a call that does not return and
// puts back what the checker changed, after a crash or a signal as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <json-glib/json-glib.h>
#include <unistd.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

// An input that gives the tool everything it reads, of the right types.
const std::string good_info =
    R"("running": true, "resolution": [1920, 1080], "framerate.max": 30.0,
       "crop.possible": true, "sensor.control": true, "user_encode.possible": true,
       "sensor.offset.possible": true, "sensor_name0": "imx274")";
const std::string good_maps =
    R"("settings": {"framerate": 30.0, "wdr_mode": 0}, "rotation": {"default": 0},
       "palette": {}, "crop": [0, 0, 1920, 1080],
       "resolution": {"": [1920, 1080], "main": [1920, 1080]},
       "resolution_unrotated": {"": [1920, 1080], "main": [1920, 1080]})";

struct Device1 {
  std::string system = ambarella_s6lm;
  std::string info = good_info;   // of input 1; input 0 is always good_info
  std::string maps = good_maps;   // of input 1
  std::vector<std::string> faults = {};
  std::string more = "";
};

std::string device_of (const Device1 &d)
{
  return device_json (d.system, { input_json (0, good_info, good_maps),
                                  input_json (1, d.info, d.maps) },
                      d.faults, d.more);
}

std::string replaced (std::string text, const std::string &from, const std::string &to)
{
  size_t at = text.find (from);
  if (at == std::string::npos)
    ADD_FAILURE () << "no " << from << " in " << text;
  else
    text.replace (at, from.size (), to);
  return text;
}

// The compliance program's run, with the interposer when faults are named.
Result comply (const Device &device, const Args &args, const std::string &faults = "",
               const Env &more = {})
{
  Env env = more;
  if (!faults.empty ()) {
    env.push_back (preload_env (test_variable ("KIV_TEST_BROKEN_LIBRARY")));
    env.push_back ({ "KIV_TEST_BROKEN", faults });
    env.push_back ({ "KIV_TEST_BROKEN_DIR", device.dir () });
  }
  // A reference too many is the leak that the sanitizer would report.
  const char *sanitizer = g_getenv ("ASAN_OPTIONS");
  if (sanitizer && faults.find ("extra-reference") != std::string::npos)
    env.push_back ({ "ASAN_OPTIONS", std::string (sanitizer) + ":detect_leaks=0" });
  return run_program ("KIV_COMPLIANCE", device, args, env);
}

std::vector<std::string> lines_with (const std::string &out, const std::string &prefix)
{
  std::vector<std::string> found;
  for (const std::string &line : lines_of (out))
    if (line.rfind (prefix, 0) == 0)
      found.push_back (line.substr (prefix.size ()));
  return found;
}

bool starts_with_any (const std::string &line, const std::vector<std::string> &starts)
{
  return std::any_of (starts.begin (), starts.end (),
                      [&] (const std::string &start) { return line.rfind (start, 0) == 0; });
}

// Every expected line of a kind is there, and every line of that kind is
// expected (skips excepted: the checks that a run leaves out are many).
void expect_lines (const Result &result, const std::string &kind,
                   const std::vector<std::string> &expected, bool only_these)
{
  std::vector<std::string> found = lines_with (result.out, "\t" + kind + ": ");
  for (const std::string &start : expected)
    EXPECT_TRUE (std::any_of (found.begin (), found.end (), [&] (const std::string &line) {
                   return line.rfind (start, 0) == 0;
                 }))
        << "no " << kind << " line for " << start << "\n" << result.out;
  if (!only_these)
    return;
  for (const std::string &line : found)
    EXPECT_TRUE (starts_with_any (line, expected)) << "unexpected " << kind << ": " << line;
}

// The counts line names as many failures and warnings as there are lines.
void expect_counts (const Result &result)
{
  std::vector<std::string> lines = lines_of (result.out);
  ASSERT_FALSE (lines.empty ());
  size_t failed = lines_with (result.out, "\tFAIL: ").size ();
  size_t warned = lines_with (result.out, "\twarn: ").size ();
  size_t checks = 0;
  for (const std::string &line : lines)
    checks += line.size () > 1 && line[0] == '\t';
  EXPECT_EQ (lines.back (), std::to_string (checks) + " checks, " + std::to_string (failed) +
                                " failed, " + std::to_string (warned) + " warnings");
  EXPECT_EQ (result.status, failed > 0 ? 1 : 0) << result.err;
}

struct Case {
  std::string name;
  Device1 device;
  std::string faults;  // of the interposer
  Args args;
  std::vector<std::string> fails;  // "OBJECT: SUBJECT" of each FAIL line
  std::vector<std::string> skips;  // of the checks that then depend on it
  std::vector<std::string> warns;
  std::vector<std::string> oks = {};
};

std::string fault (const std::string &op, const std::string &extra = "")
{
  return fault_json (op, "broken " + op, extra);
}

const std::string without_error = R"("input": 1, "error": false)";
const std::string on_input_1 = R"("input": 1)";

std::vector<Case> cases ()
{
  Device1 good;
  auto with_faults = [&] (std::vector<std::string> faults) {
    Device1 d;
    d.faults = std::move (faults);
    return d;
  };
  auto with_info = [&] (const std::string &from, const std::string &to) {
    Device1 d;
    d.info = replaced (good_info, from, to);
    return d;
  };
  auto with_system = [&] (const std::string &system) {
    Device1 d;
    d.system = system;
    return d;
  };
  Device1 no_user_encode = with_info (R"("user_encode.possible": true,)", "");
  Device1 nan_rate = with_info (R"("framerate.max": 30.0)", R"("framerate.max": {"gvariant": "nan"})");
  Device1 with_event;
  with_event.maps += R"(, "events": [{"delay_ms": 50, "event": {"type": "rotation", "value": 90}}])";
  Device1 stale_rotation;
  stale_rotation.maps = replaced (good_maps, R"("wdr_mode": 0})", R"("wdr_mode": 0, "rotation_input1": 90})");
  const std::string input0 = "input 0: ", input1 = "input 1: ";

  return {
    // The results of calls, as the tool takes them.
    { "system without an error", with_faults ({ fault ("system_new", R"("error": false)") }), "",
      {}, { "system: kiv_system_new" }, { "system: every other check" }, {} },
    { "system info fails", with_faults ({ fault ("system_get_info") }), "", {},
      { "system: kiv_system_get_info" }, { "system: kiv_system_get_info \"platform.vendor\"" }, {} },
    { "input without an error", with_faults ({ fault ("input_new", without_error) }), "", {},
      { input1 + "kiv_input_new" }, { input1 + "the input's other checks" }, {} },
    { "info without an error", with_faults ({ fault ("input_get_info", without_error) }), "", {},
      { input1 + "kiv_input_get_info" }, { input1 + "the info map's keys" }, {} },
    { "settings without an error", with_faults ({ fault ("input_get_settings", without_error) }),
      "", {}, {}, { input1 + "the settings' dumps" }, { input1 + "kiv_input_get_settings" } },
    { "settings fail", with_faults ({ fault ("input_get_settings", on_input_1) }), "", {},
      { input1 + "kiv_input_get_settings" }, { input1 + "the settings' dumps" }, {} },
    { "rotation without an error", with_faults ({ fault ("input_get_rotation", without_error) }),
      "", {}, {}, {}, { input1 + "kiv_input_get_rotation" } },
    { "channel list without an error",
      with_faults ({ fault ("channel_get_filtered", R"("error": false)") }), "", {}, {}, {},
      { "channels: kiv_channel_get_filtered" } },
    { "channel list fails", with_faults ({ fault ("channel_get_filtered") }), "", {},
      { "channels: kiv_channel_get_filtered" }, {}, {} },
    { "crop fails where it is possible", with_faults ({ fault ("input_get_crop", on_input_1) }),
      "", {}, { input1 + "kiv_input_get_crop" }, {}, {} },
    { "crop fails without an error", with_faults ({ fault ("input_get_crop", without_error) }),
      "", {}, { input1 + "kiv_input_get_crop" }, {}, {} },
    { "event descriptor without an error",
      with_faults ({ fault ("input_get_event_fd", without_error) }), "", {},
      { input1 + "kiv_input_get_event_fd" }, {}, {} },
    { "start wait fails", with_faults ({ fault ("input_wait_for_started", on_input_1) }), "", {},
      { input1 + "kiv_input_wait_for_started" }, {}, {} },
    { "selector unknown", good, "", { "-s", "main", "-s", "nope" }, {}, {},
      { input0 + "kiv_input_get_resolution ('nope')",
        input0 + "kiv_input_get_resolution_unrotated ('nope')",
        input1 + "kiv_input_get_resolution ('nope')",
        input1 + "kiv_input_get_resolution_unrotated ('nope')" } },
    { "error message not UTF-8", good, "error-not-utf8", {},
      { input0 + "kiv_input_get_settings", input1 + "kiv_input_get_settings" },
      { input0 + "the settings' dumps" }, {} },
    // The platform.
    { "vendor unknown", with_system (R"("platform.vendor": "acme", "platform.chip": "s6lm")"), "",
      {}, { "system: kiv_system_get_info \"platform.vendor\" value" },
      { "system: the channels and inputs" }, {} },
    { "vendor absent", with_system (R"("platform.chip": "s6lm")"), "", {},
      { "system: kiv_system_get_info \"platform.vendor\"" },
      { "system: kiv_system_get_info \"platform.vendor\" value", "system: the channels and inputs" },
      {} },
    { "chip absent", with_system (ambarella), "", {}, {}, {},
      { "system: kiv_system_get_info \"platform.chip\"" } },
    { "WDR mode type no enumeration", good, "not-an-enum", {}, { "system: kiv_wdr_mode_get_type" },
      {}, {} },
    // Types, through the typed getters.
    { "framerate.max a string", with_info (R"("framerate.max": 30.0)", R"("framerate.max": "30")"),
      "", {}, { input1 + "kiv_input_get_info \"framerate.max\"" }, {}, {} },
    { "running a number", with_info (R"("running": true)", R"("running": 1)"), "",
      { "--start-stop" }, { input1 + "kiv_input_get_info \"running\"" },
      { input1 + "kiv_input_wait_for_started", input1 + "kiv_input_start, kiv_input_stop" }, {} },
    { "sensor name absent", with_info (R"(, "sensor_name0": "imx274")", ""), "", {}, {}, {},
      { input1 + "kiv_input_get_info \"sensor_name0\"" } },
    { "rotation default a double",
      [] { Device1 d; d.maps = replaced (good_maps, R"({"default": 0})", R"({"default": 0.5})"); return d; } (),
      "", {}, { input1 + "kiv_input_get_rotation \"default\"" }, {}, {} },
    { "channel input number a string", good, "type-id-string", {},
      { "channels: kiv_channel_get_info (channel 0) \"type.id\"",
        "channels: kiv_channel_get_info (channel 1) \"type.id\"" }, {}, {} },
    { "getter ignores its default", no_user_encode, "no-default", {},
      { input1 + "kiv_input_get_info \"user_encode.possible\"" }, {}, {} },
    // Ownership.
    { "info map with a reference too many", good, "extra-reference", {},
      { input0 + "kiv_input_get_info map", input1 + "kiv_input_get_info map" }, {}, {} },
    { "GLib critical in a call", good, "warns", {},
      { input0 + "kiv_input_get_rotation: expected no GLib warning",
        input1 + "kiv_input_get_rotation: expected no GLib warning" }, {}, {} },
    // Text and dumps.
    { "good", good, "", { "-s", "main" }, {}, {}, {} },
    { "JSON dump not JSON", good, "json-not-json", {},
      { input0 + "kiv_map_dump_json (kiv_input_get_info map)",
        input1 + "kiv_map_dump_json (kiv_input_get_info map)" }, {}, {} },
    { "JSON dump differs from the getters", good, "json-differs", {},
      { input0 + "kiv_map_dump_json (kiv_input_get_info map) \"running\"",
        input1 + "kiv_map_dump_json (kiv_input_get_info map) \"running\"" }, {}, {} },
    { "NaN as null", nan_rate, "", {}, {}, {}, {} },
    { "NaN as NaN", nan_rate, "json-nan", {}, {}, {},
      { input1 + "kiv_map_dump_json (kiv_input_get_info map)" } },
    { "text dump prints nothing", good, "dump-silent", {},
      { "maps: kiv_map_dump (kiv_map_set map)", input0 + "kiv_map_dump (kiv_input_get_info map)",
        input0 + "kiv_map_dump (kiv_input_get_settings map)",
        input0 + "kiv_map_dump (kiv_input_get_rotation map)",
        input1 + "kiv_map_dump (kiv_input_get_info map)",
        input1 + "kiv_map_dump (kiv_input_get_settings map)",
        input1 + "kiv_map_dump (kiv_input_get_rotation map)" }, {}, {} },
    { "sensor name not UTF-8", good, "sensor-not-utf8", {},
      { input0 + "kiv_input_get_info \"sensor_name0\"", input1 + "kiv_input_get_info \"sensor_name0\"" },
      {}, {} },
    // The input.
    { "id other than the number", good, "other-id", {},
      { input0 + "kiv_input_get_id", input1 + "kiv_input_get_id" }, {}, {} },
    { "NULL in the channel list", good, "null-channel", {}, {}, {},
      { "channels: kiv_channel_get_filtered" } },
    { "event fetch fails", good, "event-readable", { "-e", "0.5" },
      { "events of input 1: kiv_input_get_event" }, {}, {} },
    { "event fetches without an event", good, "event-readable,event-none", { "-e", "5" }, {}, {},
      { "events of input 1: kiv_input_get_event" } },
    { "an event", with_event, "", { "-e", "1" }, {}, {}, {},
      { "events of input 1: kiv_input_get_event: 1 event, each a map" } },
    // --write and --start-stop.
    { "write changes a setting", good, "write-changes", { "--write" },
      { input0 + "kiv_input_set_settings \"framerate\" read back",
        input1 + "kiv_input_set_settings \"framerate\" read back" }, {}, {} },
    { "settings that the input does not show", stale_rotation, "", { "--write" }, {}, {},
      { input1 + "kiv_input_get_settings \"rotation_input1\"" },
      { input1 + "kiv_input_set_settings read back: 2 keys" } },
    { "stop ignored", good, "stop-ignored", { "--start-stop", "-i", "0" }, {}, {},
      { input0 + "kiv_input_get_info \"running\" after kiv_input_stop" } },
    // Latency and the watchdog.
    { "slow info", good, "slow-info", {}, {}, {}, { "latency: kiv_input_get_info" } },
    { "slow info within a longer bound", good, "slow-info", { "--latency", "2" }, {}, {}, {} },
    { "wait that never returns", good, "hang-wait", { "--timeout", "0.5", "-i", "0" },
      { input0 + "kiv_input_wait_for_started" }, {}, {} },
  };
}

class Compliance : public testing::TestWithParam<Case> {};

// Each rule's fault fails its check and nothing else; its dependents skip.
TEST_P (Compliance, FaultFailsItsCheck)
{
  const Case &c = GetParam ();
  Device device (device_of (c.device));
  Result result = comply (device, c.args, c.faults);
  expect_lines (result, "FAIL", c.fails, true);
  expect_lines (result, "skip", c.skips, false);
  expect_lines (result, "warn", c.warns, true);
  expect_lines (result, "ok", c.oks, false);
  expect_counts (result);
  EXPECT_EQ (result.err, "");
}

std::string case_name (const testing::TestParamInfo<Case> &info)
{
  std::string name;
  for (char c : info.param.name)
    name += isalnum (static_cast<unsigned char> (c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P (Rules, Compliance, testing::ValuesIn (cases ()), case_name);

// What the tool shows of a device: its table and each input's maps.
std::string shown (const Device &device, unsigned inputs)
{
  std::string text = run_tool (device, { "--list" }).out;
  for (unsigned i = 0; i < inputs; i++)
    text += run_tool (device, { "-i", std::to_string (i), "-S", "-I", "--dump-rotation",
                                "--json" }).out;
  return text;
}

// The shipped devices pass, with every check that changes something; the
// device is as it was afterwards.
TEST (Compliance, ShippedDevicesPass)
{
  for (const auto &[file, inputs] : std::vector<std::pair<std::string, unsigned>> {
         { "default.json", 3 }, { "norv.json", 2 }, { "ambarella-s5l.json", 2 } }) {
    SCOPED_TRACE (file);
    Device device (example_device (file));
    std::string before = shown (device, inputs);
    Result result = comply (device, { "--write", "--start-stop", "-e", "0.2", "-s", "main" });
    EXPECT_EQ (result.status, 0) << result.out;
    EXPECT_EQ (lines_with (result.out, "\tFAIL: ").size (), 0u) << result.out;
    expect_counts (result);
    EXPECT_EQ (shown (device, inputs), before);
  }
}

// The crash inside a start: reported, and the stopped input is started
// again by the guard. (A sanitizer reports the crash and aborts: SIGABRT.)
TEST (Compliance, GuardPutsBackAfterACrash)
{
  Device device (device_of ({}));
  Result result = comply (device, { "--start-stop", "-i", "0" }, "crash-start");
  expect_lines (result, "FAIL", { "input 0: kiv_input_start: expected a return, got SIG" },
                true);
  expect_lines (result, "ok", { "restore: input 0: put back: running" }, false);
  expect_counts (result);
  EXPECT_EQ (run_tool (device, { "-i", "0", "-I", "--select", "running" }).out, "true\n");
}

// An input that the guard cannot put back is a failure that names the
// library's own error, not only that the input is in another state.
TEST (Compliance, GuardNamesWhyAnInputStaysChanged)
{
  struct Case {
    const char *faults;
    const char *restore;
  };
  const Case cases[] = {
    { "crash-start,restore-refused", "restore: input 0: expected running, settings as read, "
                                     "got the error 'settings refused' (kiv-error-quark, code 9)" },
    // A start with an error beside it is a failure: the wait after it would
    // be given the error slot already set.
    { "crash-start,start-error", "restore: input 0: expected running, settings as read, "
                                 "got the error 'started with an error' (kiv-error-quark, "
                                 "code 9)" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.faults);
      Device device (device_of ({}));
      Result result = comply (device, { "--write", "--start-stop", "-i", "0" }, c.faults);
      expect_lines (result, "FAIL", { "input 0: kiv_input_start: expected a return, got SIG",
                                      c.restore },
                    true);
      expect_counts (result);
    }
}

// SIGTERM to the guard while a wait hangs: the checker is ended, the input
// that it started is stopped again, and the guard ends by the signal.
TEST (Compliance, GuardPutsBackAfterASignal)
{
  Device1 stopped;
  stopped.info = replaced (good_info, R"("running": true)", R"("running": false)");
  Device device (device_of (stopped));
  RunOptions options = program_options ("KIV_COMPLIANCE");
  options.env = { preload_env (test_variable ("KIV_TEST_BROKEN_LIBRARY")),
                  { "KIV_TEST_BROKEN", "hang-wait" }, { "KIV_TEST_BROKEN_DIR", device.dir () } };
  Process process (device, { "--start-stop", "-i", "1" }, options);
  for (int i = 0; i < 1000 && access ((device.dir () + "/hanging").c_str (), F_OK) != 0; i++)
    usleep (10000);
  process.signal (SIGTERM);
  Result result = process.finish ();
  EXPECT_EQ (result.status, 128 + SIGTERM);
  expect_lines (result, "skip", { "input 1: the remaining checks: the run was ended by SIGTERM" },
                false);
  expect_lines (result, "ok", { "restore: input 1: put back: not running" }, false);
  EXPECT_EQ (run_tool (device, { "-i", "1", "-I", "--select", "running" }).out, "false\n");
}

// --json: one document with the text report's checks and counts.
TEST (Compliance, JsonReportsTheSameChecks)
{
  Device device (device_of ({}));
  Result text = comply (device, { "-s", "main" }, "json-differs");
  Result json = comply (device, { "-s", "main", "--json" }, "json-differs");
  EXPECT_EQ (json.status, text.status);
  g_autoptr (JsonParser) parser = json_parser_new ();
  ASSERT_TRUE (json_parser_load_from_data (parser, json.out.c_str (), -1, nullptr)) << json.out;
  JsonObject *root = json_node_get_object (json_parser_get_root (parser));
  std::vector<std::string> failed;
  gint64 checks = 0;
  JsonArray *groups = json_object_get_array_member (root, "groups");
  for (guint g = 0; g < json_array_get_length (groups); g++) {
    JsonObject *group = json_array_get_object_element (groups, g);
    JsonArray *list = json_object_get_array_member (group, "checks");
    checks += json_array_get_length (list);
    for (guint i = 0; i < json_array_get_length (list); i++) {
      JsonObject *check = json_array_get_object_element (list, i);
      if (std::string (json_object_get_string_member (check, "result")) == "FAIL")
        failed.push_back (std::string (json_object_get_string_member (group, "object")) + ": " +
                          json_object_get_string_member (check, "subject") + ": expected " +
                          json_object_get_string_member (check, "expected") + ", got " +
                          json_object_get_string_member (check, "got"));
    }
  }
  EXPECT_EQ (failed, lines_with (text.out, "\tFAIL: "));
  EXPECT_EQ (json_object_get_int_member (root, "checks"), checks);
  EXPECT_EQ (json_object_get_int_member (root, "failed"), static_cast<gint64> (failed.size ()));
  std::string counts = std::to_string (checks) + " checks, " + std::to_string (failed.size ()) +
                       " failed, " + std::to_string (json_object_get_int_member (root, "warnings")) +
                       " warnings";
  EXPECT_EQ (lines_of (text.out).back (), counts);
}

// A command line that the program refuses: status 1, one line.
TEST (Compliance, RefusesBadCommandLines)
{
  Device device (device_of ({}));
  for (const Args &args : std::vector<Args> { { "--events", "1e3" }, { "--events", "-1" },
                                              { "--latency", "0" }, { "--timeout", "x" },
                                              { "-i", "-1" }, { "--bogus" }, { "extra" } }) {
    SCOPED_TRACE (args[0]);
    Result result = comply (device, args);
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (lines_of (result.err).size (), 1u) << result.err;
    EXPECT_EQ (result.err.rfind ("kiv-compliance: ", 0), 0u) << result.err;
  }
}

}  // namespace

namespace {

// A report that cannot be written fails the run, help text included.
TEST (Compliance, LostReportFails)
{
  Device device (device_of ({}));
  for (const Args &args : std::vector<Args> { {}, { "--json" }, { "--help" } }) {
    SCOPED_TRACE (args.empty () ? "text" : args[0]);
    RunOptions options = program_options ("KIV_COMPLIANCE");
    options.output = Output::full;
    Result result = run_tool (device, args, options);
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.err, "kiv-compliance: failed to write standard output: No space left on "
                           "device\n");
  }
}

// A report over the file size limit fails its write, as a full disk does,
// and the signal of the limit ends neither the guard nor the checker.
TEST (Compliance, AReportOverTheFileSizeLimitFails)
{
  Device device (device_of ({}));
  RunOptions options = program_options ("KIV_COMPLIANCE");
  options.file_limit = 4096;
  Result result = run_tool (device, { "--start-stop" }, options);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "kiv-compliance: failed to write standard output: File too large\n");
  EXPECT_EQ (result.out.size (), 4096u);
  EXPECT_EQ (run_tool (device, { "-i", "0", "-I", "--select", "running" }).out, "true\n");
}

// A report's lines without the latency lines, whose times differ from run
// to run.
std::vector<std::string> judged (const std::string &out)
{
  std::vector<std::string> lines = lines_of (out);
  lines.erase (std::remove_if (lines.begin (), lines.end (),
                               [] (const std::string &line) {
                                 return line.rfind ("\tok: latency: ", 0) == 0;
                               }),
               lines.end ());
  return lines;
}

// Standard output of the checker is not the report: output that the
// library loses there, with a stale errno beside it, fails nothing, and
// the report and its status are those of a run without the loss, whether
// a dump is captured after the loss (a setting written) or none is (the
// input's wait, the last call on it), and the checker's exit comes next.
TEST (Compliance, OutputThatTheLibraryLosesIsNoLostReport)
{
  Device device (device_of ({}));
  const Args args = { "--write", "-i", "0" };
  Result plain = comply (device, args);
  for (const char *oddities : { "stdout-error,stale-errno", "wait-loses-output,stale-errno" }) {
    SCOPED_TRACE (oddities);
    Result lost = comply (device, args, "",
                          { preload_env (test_variable ("KIV_TEST_ODD_LIBRARY")),
                            { "KIV_TEST_ODD", oddities } });
    EXPECT_EQ (lost.status, 0);
    EXPECT_EQ (lost.err, "");
    EXPECT_EQ (judged (lost.out), judged (plain.out));
  }
}

}  // namespace
