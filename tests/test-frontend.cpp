// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's front end: how it learns the platform, which options each
// platform has and how its help lists them, how parsing fails, and the fixed
// order of the actions with the way a failing step ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "devices.h"
#include "harness.h"
#include "options.h"

using namespace kiv_test;

namespace {

// The calls of every run that gets past start-up.
const std::vector<std::string> start_calls = { "system_new", "system_get_info" };

// The log of a run that opens input n, does nothing with it and ends.
std::vector<std::string> idle_run_log (int n)
{
  std::string input = std::to_string (n);
  return { "system_new", "system_get_info", "input_new " + input, "input_free " + input,
           "system_free" };
}

bool log_starts_with (const std::vector<std::string> &log, const std::vector<std::string> &head)
{
  return log.size () >= head.size () && std::equal (head.begin (), head.end (), log.begin ());
}

// The calls after the action sequence opened its input: the last input_new.
std::vector<std::string> action_calls (const std::vector<std::string> &log)
{
  auto last_open = std::find_if (log.rbegin (), log.rend (), [] (const std::string &line) {
    return line.rfind ("input_new ", 0) == 0;
  });
  return { std::prev (last_open.base ()), log.end () };
}

struct PlatformDevice {
  const char *name;
  std::string system_info;
  Platform platform;
};

// The chip only counts on ambarella, and only when it is exactly "s6lm".
const std::vector<PlatformDevice> platform_devices = {
  { "ambarella without chip", ambarella, on_ambarella },
  { "ambarella, chip S6LM", ambarella + R"(, "platform.chip": "S6LM")", on_ambarella },
  { "ambarella, chip s6lm", ambarella_s6lm, on_s6lm },
  { "norv, chip s6lm", norv + R"(, "platform.chip": "s6lm")", on_norv },
};

// ---------------------------------------------------------------------------
// Start-up

TEST (Startup, RefusesUnknownPlatformsBeforeLookingAtTheCommandLine)
{
  struct Case {
    std::string system_info;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
    { R"("platform.vendor": "Ambarella", "platform.chip": "s6lm")", {}, "Unknown platform Ambarella!\n" },
    { R"("platform.vendor": "NORV")", { "--help" }, "Unknown platform NORV!\n" },
    { R"("platform.vendor": "ambarella ")", { "-i", "0" }, "Unknown platform ambarella !\n" },
    { R"("platform.vendor": "")", { "--bogus" }, "Unknown platform !\n" },
    { R"("platform.chip": "s6lm")", { "--help-all" }, "Unknown platform (none)!\n" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.system_info);
    Device device (device_json (c.system_info, three_inputs ()));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, c.out);
    EXPECT_EQ (r.err, "");
    EXPECT_TRUE (log_starts_with (r.log, start_calls));
    EXPECT_TRUE (calls_of (r.log, "input_new").empty ());
  }
}

TEST (Startup, ReportsAnUnreachableVideoSystemEvenForHelp)
{
  struct Case {
    std::string fault;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
    { fault_json ("system_new", "no video system"), {}, "kiv-input-ctrl: no video system\n" },
    { fault_json ("system_new", "no video system"), { "--help" },
      "kiv-input-ctrl: no video system\n" },
    { fault_json ("system_get_info", "no system info", R"("code": 7)"), { "--help-all" },
      "kiv-input-ctrl: no system info\n" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.err);
    Device device (device_json (ambarella, three_inputs (), { c.fault }));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, c.err);
  }
}

TEST (Startup, ReportsADeviceFileThatCannotBeReadOnOneLine)
{
  Device device ("{ not json");
  Result r = run_tool (device, { "--help" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err.rfind ("kiv-input-ctrl: ", 0), 0u) << r.err;
  EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1) << r.err;
}

// Without options the run opens the default input, releases it and prints
// nothing; "input" overrides the default whatever the platform.
TEST (Startup, OpensTheDefaultInputOfThePlatform)
{
  struct Case {
    std::string system_info;
    std::vector<std::string> args;
    int input;
  };
  const Case cases[] = {
    { ambarella, {}, 0 },
    { ambarella_s6lm, {}, 0 },
    { norv, {}, 1 },
    { norv + R"(, "platform.chip": "s6lm")", {}, 1 },
    { ambarella, { "-i", "2" }, 2 },
    { norv, { "-i", "0" }, 0 },
    { norv, { "--input=2" }, 2 },
    { ambarella, { "-i", "2", "-i", "1" }, 1 },
    { ambarella, { "--wait-rotation", "-1" }, 0 },  // the initial value: no wait
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.system_info + " " + std::to_string (c.input));
    Device device (device_json (c.system_info, three_inputs ()));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, "");
    EXPECT_EQ (r.log, idle_run_log (c.input));
  }
}

TEST (Startup, FailsWhenTheSelectedInputCannotBeOpened)
{
  struct Case {
    std::string system_info;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
    { ambarella, {}, "kiv-input-ctrl: No such input: 0\n" },
    { norv, { "-i", "0" }, "kiv-input-ctrl: No such input: 0\n" },
    { norv, { "-i", "7" }, "kiv-input-ctrl: No such input: 7\n" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.err);
    Device device (device_json (c.system_info, { input_json (1), input_json (2) }));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, c.err);
  }
}

// ---------------------------------------------------------------------------
// Option table

// The argument description of "wdr-mode": the registered type's name and
// the nicks of its members, in the type's own order.
std::string wdr_description ()
{
  std::string nicks;
  for (const auto &mode : wdr_modes ())
    nicks += (nicks.empty () ? "" : ", ") + mode.nick;
  return wdr_type_name () + "(" + nicks + ")";
}

struct HelpEntry {
  std::string long_name;
  char short_name;
  std::string arg_description;
  std::string description;
};

// The option lines of a help text, help options left out. Only the parts
// of a line are read, not how the parser lays them out.
std::vector<HelpEntry> help_entries (const std::string &help)
{
  static const std::regex line_form (
      R"(^\s+(?:-(\S), )?--([a-z][a-z-]*)(?:=(.*?))?\s{2,}(.*?)\s*$)");
  std::vector<HelpEntry> entries;
  std::istringstream lines (help);
  for (std::string line; std::getline (lines, line);) {
    std::smatch m;
    if (!std::regex_match (line, m, line_form) || m[2].str ().rfind ("help", 0) == 0)
      continue;
    entries.push_back ({ m[2], m[1].matched ? m[1].str ()[0] : '\0', m[3], m[4] });
  }
  return entries;
}

// The options of a platform in one group, in the group's order: all of
// them, or only those that are (or are not) listed in the main section.
enum class Section { any, own, main };

std::vector<std::string> group_options (Platform platform, bool debug_group, Section section)
{
  std::vector<std::string> names;
  for (const auto &option : all_options)
    if ((option.platforms & platform) && option.debug_group == debug_group &&
        (section == Section::any || option.in_main == (section == Section::main)))
      names.push_back (option.long_name);
  return names;
}

std::vector<std::string> joined (const std::vector<std::vector<std::string>> &parts)
{
  std::vector<std::string> all;
  for (const auto &part : parts)
    all.insert (all.end (), part.begin (), part.end ());
  return all;
}

// The options of a platform that a help option lists, in the order of the
// help text. The parser lists the groups in the order in which they were
// added, the debug group first, each in its own section, then the main
// section with the entries of both that belong there.
std::vector<std::string> expected_listing (Platform platform, const std::string &help_option)
{
  if (help_option == "--help-debug")
    return group_options (platform, true, Section::any);
  if (help_option == "--help-main")
    return group_options (platform, false, Section::any);
  const std::vector<std::string> main_section =
      joined ({ group_options (platform, true, Section::main),
                group_options (platform, false, Section::main) });
  if (help_option == "--help")
    return main_section;
  return joined ({ group_options (platform, true, Section::own),
                   group_options (platform, false, Section::own), main_section });
}

const OptionInfo &option_info (const std::string &long_name)
{
  return *std::find_if (all_options.begin (), all_options.end (),
                        [&] (const OptionInfo &o) { return o.long_name == long_name; });
}

TEST (OptionTable, HelpListsThePlatformsOptionsWithTheirDescriptions)
{
  const std::string help_options[] = { "--help", "--help-all", "--help-debug", "--help-main" };
  for (const auto &platform : platform_devices) {
    Device device (device_json (platform.system_info, three_inputs ()));
    for (const auto &help_option : help_options) {
      SCOPED_TRACE (std::string (platform.name) + " " + help_option);
      Result r = run_tool (device, { help_option });
      EXPECT_EQ (r.status, 0);
      EXPECT_EQ (r.err, "");
      EXPECT_TRUE (calls_of (r.log, "input_new").empty ());

      std::vector<std::string> listed;
      for (const auto &entry : help_entries (r.out)) {
        SCOPED_TRACE (entry.long_name);
        listed.push_back (entry.long_name);
        const OptionInfo &info = option_info (entry.long_name);
        EXPECT_EQ (entry.short_name, info.short_name);
        EXPECT_EQ (entry.description, info.description);
        EXPECT_EQ (entry.arg_description,
                   entry.long_name == "wdr-mode" ? wdr_description () : "");
      }
      EXPECT_EQ (listed, expected_listing (platform.platform, help_option)) << r.out;
    }
  }
}

// A value for every option that takes one, and a device on which every
// option of every platform runs without failing.
std::vector<std::string> option_args (const OptionInfo &option)
{
  std::vector<std::string> args = { "--" + option.long_name };
  if (option.long_name == "wdr-mode")
    args.push_back (wdr_modes ().front ().nick);
  else if (!option.usable_value.empty ())
    args.push_back (option.usable_value);
  return args;
}

std::string capable_input (int id)
{
  return input_json (id,
                     R"("running": true, "sensor.control": true, "user_encode.possible": true,)"
                     R"( "sensor.offset.possible": true, "sensor_name0": "imx274")",
                     R"("resolution": {"main": [1920, 1080]},)"
                     R"( "resolution_unrotated": {"main": [1920, 1080]}, "crop": [0, 0, 8, 8])");
}

// An option of another platform is refused like a misspelt one, and
// nothing is applied; the platform's own options all work together.
TEST (OptionTable, AcceptsExactlyThePlatformsOptions)
{
  for (const auto &platform : platform_devices) {
    SCOPED_TRACE (platform.name);
    Device device (device_json (platform.system_info, { capable_input (0), capable_input (1) }));
    std::vector<std::string> all_args;
    for (const auto &option : all_options) {
      if (option.long_name == "wait-events")
        continue;  // it never ends on its own
      std::vector<std::string> args = option_args (option);
      if (option.platforms & platform.platform) {
        all_args.insert (all_args.end (), args.begin (), args.end ());
        continue;
      }
      SCOPED_TRACE (option.long_name);
      std::vector<std::vector<std::string>> forms = { args };
      if (option.short_name)
        forms.push_back ({ std::string ("-") + option.short_name });
      for (const auto &form : forms) {
        Result r = run_tool (device, form);
        EXPECT_EQ (r.status, 1);
        EXPECT_EQ (r.out, "");
        EXPECT_EQ (r.err, "kiv-input-ctrl: Unknown option " + form[0] + "\n");
        EXPECT_EQ (r.log, start_calls);
      }
    }
    Result r = run_tool (device, all_args);
    EXPECT_EQ (r.status, 0) << r.out;
    EXPECT_EQ (r.err, "");
  }
}

// Parsing fails with the parser's message, or the handler's, on one line;
// refusals printed before stay, and no setting is applied.
TEST (OptionTable, ParseFailuresEndTheRunBeforeAnyAction)
{
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
    { { "--bogus" }, "Unknown option --bogus", "" },
    { { "-t", "90", "--bogus=3" }, "Unknown option --bogus=3", "" },
    { { "-i" }, "Missing argument for -i", "" },
    { { "-t", "90", "-i", "abc" }, "Cannot parse integer value \u201cabc\u201d for -i", "" },
    { { "--wait-rotation=x" }, "Cannot parse integer value \u201cx\u201d for --wait-rotation", "" },
    { { "-x", "99999999999" }, "Integer value \u201c99999999999\u201d for -x out of range", "" },
    { { "-t" }, "Missing argument for -t", "" },
    { { "-f", "30", "--framerate" }, "Missing argument for --framerate", "" },
    { { "-r" }, "Missing argument for -r", "" },
    { { "-w", "nonsense", "-s" }, "invalid WDR mode nonsense", "" },
    { { "--sensor-rotation", "180", "-S", "--bogus" }, "Unknown option --bogus",
      "Sensor rotation not possible when sensor.control is disabled\n" },
  };
  Device device (device_json (ambarella, { input_json (0, R"("sensor.control": false)") }));
  for (const auto &c : cases) {
    SCOPED_TRACE (c.err);
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, c.out);
    EXPECT_EQ (r.err, "kiv-input-ctrl: " + c.err + "\n");
    EXPECT_TRUE (calls_of (r.log, "input_set_settings").empty ());
    // Only setting options open an input while parsing, and release it.
    EXPECT_EQ (calls_of (r.log, "input_new").size (), calls_of (r.log, "input_free").size ());
  }
}

TEST (OptionTable, FailureLinesBeginWithTheToolsNameUnderAnyFileName)
{
  Device device (device_json (ambarella, three_inputs ()));
  RunOptions options;
  options.program_name = "camctl";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
    { { "--bogus" }, "kiv-input-ctrl: Unknown option --bogus\n" },
    { { "-i", "9" }, "kiv-input-ctrl: No such input: 9\n" },
  };
  for (const auto &[args, err] : cases) {
    SCOPED_TRACE (err);
    Result r = run_tool (device, args, options);
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.err, err);
  }
}

// ---------------------------------------------------------------------------
// Action sequence

// The options given in the reverse of the order in which they act: the run
// follows the tool's order, not the command line's.
TEST (ActionSequence, RunsTheStepsInItsOwnOrder)
{
  const std::string nick = wdr_modes ().front ().nick;
  struct Case {
    std::string system_info;
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
    { ambarella,
      { "--print-all-sensors", "--print-sensor", "--dump-rotation", "-I", "-S", "-y", "2", "-x",
        "1", "-R", "main", "-r", "main", "--get-crop", "--wait-rotation", "0", "--wait-started",
        "-s", "-p", "-f", "30" },
      { "input_new 0", "input_set_settings 0 {'framerate': <30.0>}", "input_stop 0",
        "input_start 0", "input_wait_for_started 0", "input_get_default_rotation 0",
        "input_wait_for_started 0", "input_get_crop 0", "input_get_resolution 0 'main'",
        "input_get_resolution_unrotated 0 'main'", "input_get_info 0",
        "input_set_settings 0 {'framerate': <30.0>, 'sensor.offset': <(uint32 1, uint32 2)>}",
        "input_get_settings 0", "input_get_info 0", "input_get_rotation 0", "input_get_info 0",
        "input_get_info 0", "input_free 0", "system_free" } },
    { norv,
      { "--dump-rotation", "-P", "-S", "-r", "main", "-q", "-s", "-p", "-w", nick },
      { "input_new 1",
        "input_set_settings 1 {'wdr_mode': <uint32 " +
            std::to_string (static_cast<guint32> (wdr_modes ().front ().value)) + ">}",
        "input_stop 1", "input_start 1",
        "input_set_palette 1 {'blue': <uint32 1>, 'green': <uint32 2>, 'red': <uint32 0>}",
        "input_get_resolution 1 'main'", "input_get_settings 1", "input_get_palette 1",
        "input_get_rotation 1", "input_free 1", "system_free" } },
    // The palette is written before the crop is asked for.
    { norv, { "--get-crop", "-q" },
      { "input_new 1",
        "input_set_palette 1 {'blue': <uint32 1>, 'green': <uint32 2>, 'red': <uint32 0>}",
        "input_get_crop 1", "input_free 1", "system_free" } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.system_info);
    Device device (device_json (c.system_info, { capable_input (0), capable_input (1) }));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.err, "");
    EXPECT_EQ (action_calls (r.log), c.calls);
  }
}

TEST (ActionSequence, SystemWaitComesBeforeTheInputIsOpened)
{
  Device device (device_json (ambarella, { input_json (0, R"("running": true)") }));
  Result r = run_tool (device, { "--wait-started" });
  EXPECT_EQ (r.status, 0);
  EXPECT_EQ (r.log, (std::vector<std::string>{ "system_new", "system_get_info",
                                                "system_wait_for_started", "input_new 0",
                                                "input_wait_for_started 0", "input_free 0",
                                                "system_free" }));
}

// A failing step ends the run with its message: what earlier steps printed
// stays, no later step runs.
TEST (ActionSequence, AFailingStepEndsTheRun)
{
  struct Case {
    std::string fault;
    std::vector<std::string> args;
    std::string err;
    std::string out;
    std::string absent_call;  // an operation of a later step
  };
  const Case cases[] = {
    { fault_json ("system_wait_for_started", "system down"), { "--wait-started" },
      "system down", "", "input_new" },
    { fault_json ("input_stop", "cannot stop"), { "-s", "-p" }, "cannot stop", "",
      "input_start" },
    { fault_json ("input_start", "cannot start"), { "-s", "--wait-started", "-S" },
      "cannot start", "", "input_wait_for_started" },
    { fault_json ("input_get_info", "no info"), { "--dump-rotation", "-I", "-S" }, "no info",
      "framerate: 30.0\n", "input_get_rotation" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.err);
    Device device (device_json (ambarella,
                                { input_json (0, R"("running": true)",
                                              R"("settings": {"framerate": 30.0})") },
                                { c.fault }));
    Result r = run_tool (device, c.args);
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, c.out);
    EXPECT_EQ (r.err, "kiv-input-ctrl: " + c.err + "\n");
    EXPECT_TRUE (calls_of (r.log, c.absent_call).empty ());
  }
}

// A failed input table ends the run with status 255 after the release of
// everything held; no per-input step runs.
TEST (ActionSequence, AFailedListEndsTheRunWithStatus255)
{
  Device device (device_json (ambarella, { input_json (0, R"("running": true)") },
                              { fault_json ("input_get_settings", "no settings") }));
  Result r = run_tool (device, { "-s", "-l", "-f", "30" });
  EXPECT_EQ (r.status, 255);
  EXPECT_TRUE (calls_of_any (r.log, { "input_set_settings", "input_start" }).empty ());
  ASSERT_FALSE (r.log.empty ());
  EXPECT_EQ (r.log.back (), "system_free");
}

// A call has failed when it says why; one that merely returns FALSE lets the
// run go on.
TEST (ActionSequence, AFailureWithoutAnErrorIsNotSeen)
{
  const std::pair<std::string, std::string> cases[] = {
    { "input_stop", "-p" }, { "input_start", "-s" }, { "input_wait_for_started", "--wait-started" },
  };
  for (const auto &[op, option] : cases) {
    SCOPED_TRACE (op);
    Device device (device_json (ambarella, { input_json (0, R"("running": true)") },
                                { fault_json (op, "unseen", R"("error": false)") }));
    Result r = run_tool (device, { option, "--select", "running", "-I" });
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.err, "");
    EXPECT_EQ (calls_of (r.log, op).size (), 1u);
    EXPECT_EQ (calls_of (r.log, "input_get_info").size (), 1u);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard streams

// Input 0 of an ambarella camera has something for every output option;
// input 1 leaves the sensor to others and fails its row of the table.
std::string talkative_camera (const std::vector<std::string> &faults = {})
{
  return device_json (ambarella,
                      { capable_input (0), input_json (1, R"("sensor.control": false)"),
                        input_json (2, R"("running": true)",
                                    R"("rotation": {"default": 0}, "events": [{"delay_ms": 0, )"
                                    R"("event": {"kind": "rotation", "value": 90}}])") },
                      faults, R"("channels": [0, 1])");
}

std::string lost_output (const char *reason)
{
  return std::string ("kiv-input-ctrl: failed to write standard output: ") + reason + "\n";
}

// Output that is lost ends the run with status 1 and one line that says
// why, whoever printed it: the tool, the library or the option parser; a
// failure line of the run's own stays the one line. A run that prints
// nothing is not concerned.
TEST (StandardStreams, AFailedWriteOnStandardOutputEndsTheRunWithStatus1)
{
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> faults;
    int status;        // with every write failing
    std::string err;   // after the reason's line, which comes last
  };
  const Case cases[] = {
    { { "-I" }, {}, 1, "" },
    { { "-S", "--json" }, {}, 1, "" },
    { { "-I", "--select=running,sensor_name0" }, {}, 1, "" },
    { { "-r", "main" }, {}, 1, "" },
    { { "--get-crop" }, {}, 1, "" },
    { { "--print-all-sensors" }, {}, 1, "" },
    { { "-x", "1", "-y", "2" }, {}, 1, "" },
    { { "-i", "1", "--sensor-rotation", "180", "-i", "0" }, {}, 1, "" },
    { { "-l", "-i", "0" }, {}, 1, "" },
    { { "--help" }, {}, 1, "" },
    { { "-f", "30", "-s" }, {}, 0, "" },
    // The table is incomplete (status 255); its message has no line end.
    { { "-l", "-i", "0" }, { fault_json ("input_get_settings", "x", R"("input": 1)") }, 1,
      "failed to get input 1 settings\n" },
    // A failure of the run's own is the one line.
    { { "-r", "main", "-I" }, { fault_json ("input_get_info", "no info") }, 1,
      "kiv-input-ctrl: no info\n" },
  };
  const std::pair<Output, const char *> outputs[] = {
    { Output::full, "No space left on device" }, { Output::broken_pipe, "Broken pipe" },
  };
  for (const auto &[output, reason] : outputs) {
    for (const auto &c : cases) {
      SCOPED_TRACE (std::string (reason) + ": " + c.args[0] + " " +
                    (c.faults.empty () ? "" : c.faults[0]));
      Device device (talkative_camera (c.faults));
      RunOptions options;
      options.output = output;
      Result r = run_tool (device, c.args, options);
      EXPECT_EQ (r.status, c.status);
      if (c.status == 0)
        EXPECT_EQ (r.err, "");
      else if (c.err.rfind ("kiv-input-ctrl: ", 0) == 0)
        EXPECT_EQ (r.err, c.err);
      else
        EXPECT_EQ (r.err, c.err + lost_output (reason));
    }
  }
}

// A reader of the events that has gone ends the wait after the next event.
TEST (StandardStreams, TheEventWaitEndsWhenItsReaderHasGone)
{
  Device device (talkative_camera ());
  RunOptions options;
  options.output = Output::broken_pipe;
  Result r = run_tool (device, { "-i", "2", "--wait-events" }, options);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, lost_output ("Broken pipe"));
  EXPECT_EQ (calls_of (r.log, "input_get_event").size (), 1u);
}

// A standard descriptor that is closed when the tool starts would be the
// library's next file (its call log here): the tool's output would land
// there. It goes nowhere instead, and the run ends as if it was written.
TEST (StandardStreams, ClosedStandardDescriptorsReceiveNothingOfTheLibrarys)
{
  struct Case {
    std::vector<int> closed;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> log;
  };
  const std::vector<std::string> info_dump_log = { "system_new", "system_get_info",
                                                   "input_new 0", "input_get_info 0",
                                                   "input_free 0", "system_free" };
  const Case cases[] = {
    { { 1 }, { "-I" }, 0, info_dump_log },
    { { 0, 1, 2 }, { "-I" }, 0, info_dump_log },
    { { 2 }, { "--bogus" }, 1, start_calls },
    { { 1, 2 }, { "-r", "none" }, 1,
      { "system_new", "system_get_info", "input_new 0", "input_get_resolution 0 'none'" } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.args[0]);
    Device device (talkative_camera ());
    RunOptions options;
    options.closed = c.closed;
    Result r = run_tool (device, c.args, options);
    EXPECT_EQ (r.status, c.status);
    EXPECT_EQ (r.log, c.log);
  }
}

// Both streams into one file: a failure line comes after what was printed
// before it, by the tool or by a library that left its line in the
// stream's buffer.
TEST (StandardStreams, StandardOutputIsWrittenBeforeAFailureLine)
{
  Device device (talkative_camera ({ fault_json ("input_get_settings", "no settings") }));
  RunOptions options;
  options.merge_output = true;
  Result r = run_tool (device, { "-x", "1", "-y", "2", "-S" }, options);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "sensor offset: xy[1,2]\nkiv-input-ctrl: no settings\n");

  options.env = { preload_env (g_getenv ("KIV_TEST_ODD_LIBRARY")), { "KIV_TEST_ODD", "talks" } };
  r = run_tool (device, { "-S" }, options);
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.out, "odd library: settings asked\nkiv-input-ctrl: no settings\n");
}

// Output that a library lost, with no error number left to say why, is
// reported as an input/output error: whatever errno holds afterwards (an
// error of no write) is not the reason, whether the tool prints nothing
// more, a map or a line of its own after the loss.
TEST (StandardStreams, LostOutputWithoutAnErrorNumberIsAnInputOutputError)
{
  Device device (talkative_camera ());
  for (const char *oddities : { "stdout-error", "stdout-error,stale-errno" }) {
    for (const Args &args : std::vector<Args> { { "-f", "24" }, { "-f", "24", "-I" },
                                                { "-f", "24", "-r", "main" } }) {
      SCOPED_TRACE (std::string (oddities) + ": " + args.back ());
      RunOptions options;
      options.env = { preload_env (g_getenv ("KIV_TEST_ODD_LIBRARY")),
                      { "KIV_TEST_ODD", oddities } };
      Result r = run_tool (device, args, options);
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.err, lost_output ("Input/output error"));
    }
  }
}
