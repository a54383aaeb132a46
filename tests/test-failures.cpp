// SPDX-License-Identifier: LGPL-2.1-or-later
// Every library call the tool makes, made to fail: with an error, and
// without one (FALSE or NULL alone) where the call's result can say so.
//
// The calls are reached by a few tours: command lines that run as many
// steps as one run can reach, against a device that already holds whatever
// the tour writes, so that a write that fails silently changes no later
// output. A tour declares its steps in
// the tool's order; the call sites table gives, for each step, the calls it
// makes in their order and the outcome of each failure. The coverage test
// checks that a tour's call log holds exactly the calls its steps declare,
// so a new library call on a tour's path fails it until it has a row.
//
// Each failure is checked against the tour's run without faults: the exit
// status, standard error, standard output up to the failing step, and the
// call log: a run that ends made exactly the calls before the failed one;
// a run that goes on made all the calls of the later steps.
//
// A call's failure is checked here once: the other suites test a failure
// themselves only where their case shows more, such as the input number
// in a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

// The message of every fault with an error.
const std::string broken = "out of order";

std::string died (const std::string &message)
{
  return "kiv-input-ctrl: " + message + "\n";
}

const std::string dies = died (broken);
const std::string dies_unknown = died ("unknown error");

// How a run with one failing call ends.
enum class Ending {
  ends,         // status 1 at once: no call after the failed one
  returns,      // status 255 after the release: the calls of `tail` follow
  goes_on,      // the failure is passed over: the run ends as the tour does
};

struct Outcome {
  Ending ending;
  std::string err;
  Lines tail;
  // What the failing step prints; by default nothing when the run ends
  // there, and what it prints without the failure when the run goes on.
  std::optional<std::string> printed;
};

Outcome ends (const std::string &err, const std::string &printed = "")
{
  return { Ending::ends, err, {}, printed };
}

Outcome returns (const std::string &err, const Lines &tail, const std::string &printed = "")
{
  return { Ending::returns, err, tail, printed };
}

Outcome goes_on (std::optional<std::string> printed = std::nullopt)
{
  return { Ending::goes_on, "", {}, printed };
}

// A call whose result is a number cannot fail without an error.
const std::optional<Outcome> not_possible;

struct CallSite {
  const char *step;
  const char *op;  // as the call log names it
  Outcome with_error;
  std::optional<Outcome> without_error;
};

std::string crop_failed (const std::string &message)
{
  return "Failed getting input 0 crop: " + message + "\n" + died (message);
}

// The input table's header, and the row of input 0 of the ambarella tour.
const std::string table_header =
    "\x1b[1m   Input    Running   Resolution Max fps  Rotation      Crop\x1b[0m\n";
const std::string table_row = "       0    yes              0x0    0.00        90        no\n";
const std::string table_row_without_rotation =
    "       0    yes              0x0    0.00         0        no\n";
// A failed row: its message names the input, then the release follows.
const Lines failed_row_tail = { "input_get_id 0", "input_free 0", "system_free" };

// Grouped by step, the steps in the tool's order; within a step, the calls
// in the order the step makes them.
const CallSite call_sites[] = {
  // The library is relied on for a system handle and its info: without
  // them nothing can go on.
  { "start-up", "system_new", ends (dies), ends (dies_unknown) },
  { "start-up", "system_get_info", ends (dies), ends (dies_unknown) },
  { "setting option", "input_new", ends (dies), ends (dies_unknown) },
  { "setting option", "input_get_info", ends (dies), ends (dies_unknown) },
  // The waits, stop, start and the writes are judged by the error alone.
  { "system wait", "system_wait_for_started", ends (dies), goes_on () },
  { "input table", "channel_get_filtered",
    returns ("Failed to get all inputs: " + broken, { "system_free" }), goes_on (table_header) },
  // A channel without info or input is passed over silently.
  { "input table", "channel_get_info", goes_on (table_header), goes_on (table_header) },
  { "input table", "input_new", goes_on (table_header), goes_on (table_header) },
  // The settings are fetched only to tell that they can be had.
  { "input table", "input_get_settings",
    returns ("failed to get input 0 settings", failed_row_tail, table_header), goes_on () },
  { "input table", "input_get_info",
    returns ("failed to get input 0 info", failed_row_tail, table_header),
    returns ("failed to get input 0 info", failed_row_tail, table_header) },
  { "input table", "input_get_rotation", goes_on (table_header + table_row_without_rotation),
    goes_on (table_header + table_row_without_rotation) },
  { "open", "input_new", ends (dies), ends (dies_unknown) },
  { "apply settings", "input_set_settings", ends (dies), goes_on () },
  { "stop", "input_stop", ends (dies), goes_on () },
  { "start", "input_start", ends (dies), goes_on () },
  { "input wait", "input_wait_for_started", ends (dies), goes_on () },
  // A failed query counts as a mismatch: the wait asks again 100 ms later,
  // and the tour's rotation matches then. A rotation is any number, so
  // nothing but an error can tell a failure.
  { "rotation wait", "input_get_default_rotation", goes_on (), not_possible },
  { "rotation wait", "input_wait_for_started",
    returns ("Failed to wait for input started: " + broken, { "input_free 0", "system_free" }),
    returns ("Failed to wait for input started: unknown error", { "input_free 0", "system_free" }) },
  { "test palette", "input_set_palette", ends (dies), goes_on () },
  { "crop", "input_get_crop", ends (crop_failed (broken)), ends (crop_failed ("unknown error")) },
  // FALSE without an error prints the values the query left: none.
  { "resolution", "input_get_resolution", ends (dies), goes_on ("0x0\n") },
  { "unrotated resolution", "input_get_resolution_unrotated", ends (dies), goes_on ("0x0\n") },
  { "sensor offset", "input_get_info", ends (dies), ends (dies_unknown) },
  { "sensor offset", "input_set_settings", ends (dies), goes_on () },
  // A map that comes without an error but is not there prints nothing.
  { "settings dump", "input_get_settings", ends (dies), goes_on ("") },
  { "info dump", "input_get_info", ends (dies), goes_on ("") },
  { "palette dump", "input_get_palette", ends (dies), goes_on ("") },
  { "rotation dump", "input_get_rotation", ends (dies), goes_on ("") },
  // A negative descriptor without an error is a failure: poll would wait
  // on it for ever.
  { "event wait", "input_get_event_fd", ends (dies), ends (dies_unknown) },
  { "event wait", "input_get_event", ends (dies), goes_on ("") },
  { "sensor name", "input_get_info", ends (dies), ends (dies_unknown) },
  { "all sensor names", "input_get_info", ends (dies), ends (dies_unknown) },
};

// Calls that report no failure: they are in the call log, not in the table.
const Lines unfailing_ops = { "input_get_id", "input_free", "system_free" };

struct Step {
  const char *name;
  std::string out;  // what the step prints in the tour
};

struct Tour {
  const char *name;
  std::string platform;
  std::string input;
  Lines args;
  std::vector<Step> steps;
  // A tour whose last step has no end of its own ends when this call fails
  // the next time, with the message "end of the tour".
  const char *ended_by = nullptr;
};

const std::string tour_end = "end of the tour";

const Tour tours[] = {
  { "ambarella",
    ambarella_s6lm,
    input_json (0, R"("running": true, "sensor.offset.possible": true, "sensor_name0": "imx274",)"
                R"( "sensor_name1": "ov5640")",
                R"("settings": {"framerate": 30.0, "sensor.offset": [10, 20]},)"
                R"( "rotation": {"default": 90}, "crop": [1, 2, 3, 4],)"
                R"( "resolution": {"main": [640, 480]}, "resolution_unrotated": {"": [480, 640]})"),
    { "-f", "30", "-l", "--wait-started", "-s", "--wait-rotation", "90", "--get-crop", "-r",
      "main", "-R", "", "-x", "10", "-y", "20", "-S", "-I", "--dump-rotation", "--print-sensor",
      "--print-all-sensors" },
    { { "start-up", "" },
      { "setting option", "" },
      { "system wait", "" },
      { "input table", table_header + table_row },
      { "open", "" },
      { "apply settings", "" },
      { "start", "" },
      { "input wait", "" },
      { "rotation wait", "" },
      { "crop", "crop.xy: (uint32 1, uint32 2)\ncrop.wh: (uint32 3, uint32 4)\n" },
      { "resolution", "640x480\n" },
      { "unrotated resolution", "480x640\n" },
      { "sensor offset", "sensor offset: xy[10,20]\n" },
      { "settings dump", "framerate: 30.0\nsensor.offset: (uint32 10, uint32 20)\n" },
      { "info dump",
        "running: true\nsensor.offset.possible: true\nsensor_name0: 'imx274'\n"
        "sensor_name1: 'ov5640'\n" },
      { "rotation dump", "default: uint32 90\n" },
      { "sensor name", "imx274\n" },
      { "all sensor names", "imx274\nov5640\n" } } },
  { "norv",
    norv,
    input_json (1, R"("running": true)", R"("palette": {"red": 0, "blue": 1, "green": 2})"),
    { "-p", "-q", "-P" },
    { { "start-up", "" },
      { "open", "" },
      { "stop", "" },
      { "test palette", "" },
      { "palette dump", "red: uint32 0\nblue: uint32 1\ngreen: uint32 2\n" } } },
  { "norv events",
    norv,
    input_json (1, "", R"("events": [{"delay_ms": 0, "event": {"type": "rotation", "value": 90}}])"),
    { "--wait-events" },
    { { "start-up", "" },
      { "open", "" },
      { "event wait", "type: 'rotation'\nvalue: uint32 90\n" } },
    "input_get_event_fd" },
};

struct Call {
  std::string step;
  std::string op;
};

// The calls a tour's steps make, in order, closed by the one that ends it.
std::vector<Call> declared_calls (const Tour &tour)
{
  std::vector<Call> calls;
  for (const auto &step : tour.steps)
    for (const auto &site : call_sites)
      if (site.step == std::string (step.name))
        calls.push_back ({ site.step, site.op });
  if (tour.ended_by)
    calls.push_back ({ "end of the tour", tour.ended_by });
  return calls;
}

std::string op_of (const std::string &line)
{
  return line.substr (0, line.find (' '));
}

bool is_unfailing (const std::string &line)
{
  for (const auto &op : unfailing_ops)
    if (op_of (line) == op)
      return true;
  return false;
}

// Positions of the log lines of calls that can fail.
std::vector<size_t> failing_positions (const Lines &log)
{
  std::vector<size_t> positions;
  for (size_t i = 0; i < log.size (); i++)
    if (!is_unfailing (log[i]))
      positions.push_back (i);
  return positions;
}

bool logs_declared_calls (const Lines &log, const std::vector<Call> &calls)
{
  std::vector<size_t> positions = failing_positions (log);
  if (positions.size () != calls.size ())
    return false;
  for (size_t i = 0; i < calls.size (); i++)
    if (op_of (log[positions[i]]) != calls[i].op)
      return false;
  return true;
}

// The declared calls beside the logged ones, to show where they part.
std::string side_by_side (const std::vector<Call> &calls, const Lines &log)
{
  std::vector<size_t> positions = failing_positions (log);
  std::string text = "declared | logged\n";
  for (size_t i = 0; i < std::max (calls.size (), positions.size ()); i++)
    text += (i < calls.size () ? calls[i].step + ": " + calls[i].op : "(no row)") + " | " +
            (i < positions.size () ? log[positions[i]] : "(no call)") + "\n";
  return text;
}

// How many calls of its operation the tour has made with the one at
// position: the "call" member of a fault that hits it.
int ordinal (const std::vector<Call> &calls, size_t position)
{
  int count = 0;
  for (size_t i = 0; i <= position; i++)
    count += calls[i].op == calls[position].op;
  return count;
}

std::string tour_device (const Tour &tour, const std::vector<std::string> &faults)
{
  std::vector<std::string> all = faults;
  if (tour.ended_by) {
    std::vector<Call> calls = declared_calls (tour);
    all.push_back (fault_json (tour.ended_by, tour_end,
                               R"("call": )" + std::to_string (ordinal (calls, calls.size () - 1))));
  }
  return device_json (tour.platform, { tour.input }, all);
}

const RunOptions quick = [] {
  RunOptions options;
  options.timeout_ms = 10000;
  return options;
}();

// The tour's run without faults, made once.
const Result &clean_run (const Tour &tour)
{
  static std::map<const Tour *, Result> runs;
  auto found = runs.find (&tour);
  if (found == runs.end ()) {
    Device device (tour_device (tour, {}));
    found = runs.emplace (&tour, run_tool (device, tour.args, quick)).first;
  }
  return found->second;
}

std::string printed_by (const Tour &tour, size_t from, size_t to)
{
  std::string out;
  for (size_t i = from; i < to; i++)
    out += tour.steps[i].out;
  return out;
}

size_t step_index (const Tour &tour, const std::string &name)
{
  for (size_t i = 0; i < tour.steps.size (); i++)
    if (name == tour.steps[i].name)
      return i;
  return tour.steps.size ();
}

// The first tour that reaches the call site's step.
const Tour *tour_of (const CallSite &site)
{
  for (const auto &tour : tours)
    if (step_index (tour, site.step) < tour.steps.size ())
      return &tour;
  return nullptr;
}

Lines slice (const Lines &lines, size_t from, size_t to)
{
  return Lines (lines.begin () + from, lines.begin () + to);
}

TEST (Failures, EachTourMakesExactlyTheCallsOfItsSteps)
{
  for (const auto &tour : tours) {
    SCOPED_TRACE (tour.name);
    const Result &clean = clean_run (tour);
    EXPECT_EQ (clean.status, tour.ended_by ? 1 : 0);
    EXPECT_EQ (clean.err, tour.ended_by ? died (tour_end) : "");
    EXPECT_EQ (clean.out, printed_by (tour, 0, tour.steps.size ()));
    // A call of the tool without a row, or a row without a call.
    std::vector<Call> calls = declared_calls (tour);
    EXPECT_TRUE (logs_declared_calls (clean.log, calls)) << side_by_side (calls, clean.log);
  }
}

TEST (Failures, EveryCallSiteIsOnATour)
{
  for (const auto &site : call_sites)
    EXPECT_NE (tour_of (site), nullptr) << site.step << ": " << site.op;
}

// The call log of a run that went on past a failure: the clean run's calls
// before the failing step, then whatever the step made, then the clean
// run's calls of every later step and the release.
void expect_later_steps_ran (const Lines &log, const Lines &clean_log,
                             const std::vector<Call> &calls, const std::string &step)
{
  std::vector<size_t> positions = failing_positions (clean_log);
  size_t first = 0;
  while (calls[first].step != step)
    first++;
  size_t next = first;
  while (next < calls.size () && calls[next].step == step)
    next++;
  const size_t begin = positions[first];
  const size_t end = next < calls.size () ? positions[next] : positions.back () + 1;
  const size_t after = clean_log.size () - end;
  ASSERT_GE (log.size (), begin + after) << ::testing::PrintToString (log);
  EXPECT_EQ (slice (log, 0, begin), slice (clean_log, 0, begin));
  EXPECT_EQ (slice (log, log.size () - after, log.size ()),
             slice (clean_log, end, clean_log.size ()));
}

void expect_outcome (const Tour &tour, const CallSite &site, const Outcome &outcome,
                     bool with_error)
{
  const Result &clean = clean_run (tour);
  std::vector<Call> calls = declared_calls (tour);
  size_t call = 0;
  while (calls[call].step != site.step || calls[call].op != site.op)
    call++;
  std::string extra = R"("call": )" + std::to_string (ordinal (calls, call));
  if (!with_error)
    extra += R"(, "error": false)";
  Device device (tour_device (tour, { fault_json (site.op, broken, extra) }));
  Result result = run_tool (device, tour.args, quick);

  const size_t step = step_index (tour, site.step);
  const std::string printed_before = printed_by (tour, 0, step);
  // The failed call and every call before it, as in the clean run.
  Lines calls_made = slice (clean.log, 0, failing_positions (clean.log)[call] + 1);
  switch (outcome.ending) {
  case Ending::ends:
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.err, outcome.err);
    EXPECT_EQ (result.out, printed_before + *outcome.printed);
    EXPECT_EQ (result.log, calls_made);
    break;
  case Ending::returns:
    EXPECT_EQ (result.status, 255);
    EXPECT_EQ (result.err, outcome.err);
    EXPECT_EQ (result.out, printed_before + *outcome.printed);
    calls_made.insert (calls_made.end (), outcome.tail.begin (), outcome.tail.end ());
    EXPECT_EQ (result.log, calls_made);
    break;
  case Ending::goes_on:
    EXPECT_EQ (result.status, clean.status);
    EXPECT_EQ (result.err, clean.err);
    EXPECT_EQ (result.out, printed_before + outcome.printed.value_or (tour.steps[step].out) +
                               printed_by (tour, step + 1, tour.steps.size ()));
    expect_later_steps_ran (result.log, clean.log, calls, site.step);
    break;
  }
}

TEST (Failures, EachCallFailingWithAndWithoutAnError)
{
  for (const auto &tour : tours)
    ASSERT_TRUE (logs_declared_calls (clean_run (tour).log, declared_calls (tour)))
        << tour.name << " tour: see EachTourMakesExactlyTheCallsOfItsSteps";

  for (const auto &site : call_sites) {
    const Tour *tour = tour_of (site);
    ASSERT_NE (tour, nullptr);
    for (bool with_error : { true, false }) {
      const std::optional<Outcome> outcome = with_error ? site.with_error : site.without_error;
      if (!outcome)
        continue;
      SCOPED_TRACE (std::string (tour->name) + " tour, " + site.step + ": " + site.op +
                    (with_error ? " with an error" : " without an error"));
      expect_outcome (*tour, site, *outcome, with_error);
    }
  }
}

// A channel query that returns a list together with an error: the tool
// takes the list, as from a query that went through, and lists its inputs;
// the error, which a list makes moot, is passed over.
TEST (Failures, AChannelListWithAnErrorGivesTheTable)
{
  const std::vector<std::string> inputs = { input_json (0, R"("running": true)"),
                                            input_json (2) };
  Device device (device_json (ambarella_s6lm, inputs,
                              { fault_json ("channel_get_filtered", broken, R"("list": true)") }));
  Device clean (device_json (ambarella_s6lm, inputs));
  Result result = run_tool (device, { "--list" });
  Result expected = run_tool (clean, { "--list" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (result.out, expected.out);
  EXPECT_EQ (calls_of (result.log, "input_new"), calls_of (expected.log, "input_new"));
  EXPECT_NE (result.out.find ("       2    no "), std::string::npos) << result.out;
}

// A file size limit (ulimit -f) fails the device file's write, which the
// tool reports on its one line and status 1, instead of being killed by
// SIGXFSZ; the device file stays as it was, with nothing beside it.
TEST (Failures, AFileSizeLimitIsAFailureLine)
{
  const std::string json = device_json (ambarella_s6lm, { input_json (0, R"("running": true)",
      R"("settings": {"text": ")" + std::string (100000, 'x') + R"("})") });
  Device device (json);
  RunOptions options;
  options.file_limit = 65536;
  Result result = run_tool (device, { "-f", "24" }, options);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err,
             "kiv-input-ctrl: Cannot write device file " + device.path () + ": File too large\n");
  EXPECT_EQ (device.read (), json);
  EXPECT_FALSE (g_file_test ((device.dir () + "/.device.json.new").c_str (), G_FILE_TEST_EXISTS));
}

}  // namespace
