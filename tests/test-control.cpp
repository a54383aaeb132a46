// SPDX-License-Identifier: LGPL-2.1-or-later
// Stopping and starting the selected input and the four waits: what the tool
// asks of the library and in which order, how the events of an input reach
// standard output, and how each failure ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

// Input 1 of a norv device (the default input there), running, with a
// resolution for the selector "main" so that a later action shows whether
// the run got that far; members adds members to the input.
std::string camera (const std::vector<std::string> &faults = {}, const std::string &members = "")
{
  std::string input_members = R"("resolution": {"main": [1280, 720]})";
  if (!members.empty ())
    input_members += ", " + members;
  return device_json (norv, { input_json (1, R"("running": true)", input_members) }, faults);
}


// When the tool called the library: the lines of the call clock (see
// call-clock.c), as the name of each call and its time in microseconds.
struct Stamp {
  std::string name;
  long long us;
};

std::string clock_path (const Device &device)
{
  return device.dir () + "/clock";
}

RunOptions clocked (const Device &device)
{
  RunOptions options;
  options.env = { preload_env (g_getenv ("KIV_TEST_CALL_CLOCK")),
                  { "KIV_TEST_CLOCK", clock_path (device) } };
  return options;
}

// The stamps of a run; the clock starts empty with each run.
std::vector<Stamp> clock_of (const Device &device)
{
  std::vector<Stamp> stamps;
  std::istringstream lines (read_file (clock_path (device)));
  for (Stamp stamp; lines >> stamp.name >> stamp.us;)
    stamps.push_back (stamp);
  g_unlink (clock_path (device).c_str ());
  return stamps;
}

std::vector<long long> times_of (const std::vector<Stamp> &stamps, const std::string &name)
{
  std::vector<long long> times;
  for (const auto &stamp : stamps)
    if (stamp.name == name)
      times.push_back (stamp.us);
  return times;
}

// The rotation wait's pause between two queries; generous bounds for a
// busy machine and for emulation.
constexpr long long pause_us = 100000;
constexpr long long no_pause_us = 80000;

TEST (StopStart, StopsBeforeStartingInEitherCommandLineOrder)
{
  const std::vector<Lines> command_lines = { { "-p", "-s" }, { "-s", "-p" },
                                             { "--start", "--stop" } };
  for (const auto &args : command_lines) {
    SCOPED_TRACE (args[0] + " " + args[1]);
    Device device (camera ());
    Result result = run_tool (device, args);
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, "");
    EXPECT_EQ (calls_of_any (result.log, { "input_stop", "input_start" }),
               (Lines{ "input_stop 1", "input_start 1" }));
  }
}

// The system wait comes right after parsing (after the input that a setting
// option opens), the input wait after the settings have been applied.
TEST (WaitStarted, WaitsForTheSystemAfterParsingAndForTheInputAfterItsSettings)
{
  Device device (device_json (ambarella, { input_json (0), input_json (1, R"("running": true)") }));
  Result result = run_tool (device, { "--wait-started", "-i", "1", "-f", "30" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (calls_of_any (result.log, { "input_new", "system_wait_for_started",
                                         "input_set_settings", "input_wait_for_started" }),
             (Lines{ "input_new 1", "system_wait_for_started", "input_new 1",
                     "input_set_settings 1 {'framerate': <30.0>}", "input_wait_for_started 1" }));
}

TEST (WaitStarted, WaitsForTheSystemBeforeTheListAndForTheInputAfterIt)
{
  Device device (device_json (norv, { input_json (1, R"("running": true)"), input_json (2) }));
  Result result = run_tool (device, { "-l", "--wait-started" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (calls_of_any (result.log, { "system_wait_for_started", "channel_get_filtered",
                                         "input_new", "input_wait_for_started" }),
             (Lines{ "system_wait_for_started", "channel_get_filtered {'key': <'input'>}",
                     "input_new 1", "input_new 2", "input_new 1", "input_wait_for_started 1" }));
}

// An event as written into the FIFO, and as the tool prints it.
struct Event {
  std::string json;
  std::string dump;
};

const Event rotated = { R"({"kind": "rotation", "value": 90})",
                        "kind: 'rotation'\nvalue: uint32 90\n" };
const Event slowed = { R"({"kind": "framerate", "value": 12.5})",
                       "kind: 'framerate'\nvalue: 12.5\n" };
const Event stopped = { R"({"kind": "running", "value": false})",
                        "kind: 'running'\nvalue: false\n" };

// Injects the event into input 1 and waits until the tool has printed it.
void deliver (const Device &device, const Process &tool, const Event &event)
{
  ASSERT_TRUE (send_event (device, 1, event.json)) << "the tool never opened its event FIFO";
  ASSERT_TRUE (tool.wait_for_out (event.dump)) << "printed so far: " << tool.out ();
}

// Each event is printed when it arrives, in arrival order, as a plain dump
// whatever the dump options say; the wait has no end of its own, so no later
// action runs, and as the tool installs no handler an interrupt ends it.
TEST (EventWait, PrintsEachEventAsItArrives)
{
  Device device (camera ({}, R"("crop": [0, 0, 1280, 720])"));
  Process tool (device, { "--wait-events", "--json", "--select=kind", "-I", "--get-crop",
                          "-r", "main" });
  deliver (device, tool, rotated);
  EXPECT_EQ (tool.out (), rotated.dump);
  ASSERT_TRUE (send_event (device, 1, slowed.json));
  ASSERT_TRUE (send_event (device, 1, stopped.json));
  ASSERT_TRUE (tool.wait_for_out (stopped.dump)) << tool.out ();
  EXPECT_TRUE (tool.running ());

  tool.signal (SIGINT);
  Result result = tool.finish ();
  EXPECT_EQ (result.status, 128 + SIGINT);
  EXPECT_EQ (result.out, rotated.dump + slowed.dump + stopped.dump);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (calls_of (result.log, "input_get_event").size (), 3u);
  EXPECT_EQ (calls_of_any (result.log, { "input_get_info", "input_get_crop",
                                         "input_get_resolution" }),
             Lines{});
}

// A signal that interrupts the poll neither ends the wait nor fetches an
// event: the poll is repeated on the same descriptor. SIGSTOP and SIGCONT
// make the kernel restart the poll; the preloaded handler makes SIGUSR1 fail
// it with EINTR.
TEST (EventWait, AnInterruptedPollGoesOnWaiting)
{
  Device device (camera ());
  RunOptions options;
  options.env = { preload_env (g_getenv ("KIV_TEST_SIGNAL_HANDLER")) };
  Process tool (device, { "--wait-events" }, options);
  ASSERT_TRUE (wait_for_call (device, "input_get_event_fd 1"));
  ASSERT_TRUE (wait_for_state (tool.pid (), 'S')) << "the tool never sat in poll()";

  tool.signal (SIGSTOP);
  ASSERT_TRUE (wait_for_state (tool.pid (), 'T'));
  tool.signal (SIGCONT);
  ASSERT_TRUE (wait_for_state (tool.pid (), 'S'));
  for (int i = 0; i < 3; i++) {
    tool.signal (SIGUSR1);
    ASSERT_TRUE (wait_for_state (tool.pid (), 'S')) << "signal " << i + 1;
  }
  ASSERT_TRUE (tool.running ());
  EXPECT_EQ (tool.out (), "");
  EXPECT_EQ (calls_of_any (device.log (), { "input_get_event_fd", "input_get_event" }),
             Lines{ "input_get_event_fd 1" });

  deliver (device, tool, rotated);
  tool.signal (SIGTERM);
  Result result = tool.finish ();
  EXPECT_EQ (result.status, 128 + SIGTERM);
  EXPECT_EQ (result.out, rotated.dump);
  EXPECT_EQ (result.err, "");
}

// A library hands out descriptor 0 when its caller started with standard
// input closed: it is waited on like any other.
TEST (EventWait, ADescriptorOfZeroIsADescriptor)
{
  Device device (camera ());
  RunOptions options;
  options.env = { { "KIV_SIM_EVENT_FD", "0" } };
  Process tool (device, { "--wait-events" }, options);
  deliver (device, tool, rotated);
  deliver (device, tool, slowed);
  tool.signal (SIGTERM);
  Result result = tool.finish ();
  EXPECT_EQ (result.status, 128 + SIGTERM);
  EXPECT_EQ (result.out, rotated.dump + slowed.dump);
  EXPECT_EQ (result.err, "");
}

// A failing descriptor query or event fetch ends the wait; what was printed
// stays printed.
TEST (EventWait, AFailingLibraryCallEndsTheWait)
{
  struct Case {
    const char *op;
    std::vector<Event> events;  // sent, the last one after the failure
  };
  const Case cases[] = {
    { "input_get_event_fd", { rotated } },
    { "input_get_event", { rotated, slowed } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.op);
    Device device (camera ({ fault_json (c.op, "channel closed", R"("call": 2)") }));
    Process tool (device, { "--wait-events" });
    deliver (device, tool, c.events[0]);
    for (size_t i = 1; i < c.events.size (); i++)
      ASSERT_TRUE (send_event (device, 1, c.events[i].json));
    Result result = tool.finish (10000);
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.out, rotated.dump);
    EXPECT_EQ (result.err, "kiv-input-ctrl: channel closed\n");
  }
}

// Input 0, the default on ambarella, has no events; stop, start and the
// input wait have been done before the refusal.
TEST (EventWait, IsRefusedOnInputZeroAfterTheEarlierSteps)
{
  Device device (device_json (ambarella, three_inputs ()));
  Result result = run_tool (device, { "--wait-events", "-p", "-s", "--wait-started" });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.out, "");
  EXPECT_EQ (result.err, "kiv-input-ctrl: No rotation on input: 0\n");
  EXPECT_EQ (calls_of_any (result.log, { "system_wait_for_started", "input_stop", "input_start",
                                         "input_wait_for_started", "input_get_event_fd" }),
             (Lines{ "system_wait_for_started", "input_stop 0", "input_start 0",
                     "input_wait_for_started 0" }));
}

TEST (RotationWait, ANegativeValueAsksForNoWait)
{
  for (const char *value : { "-1", "-5", "-2147483648" }) {
    SCOPED_TRACE (value);
    Device device (camera ({}, R"("rotation_script": [0])"));
    Result result = run_tool (device, { std::string ("--wait-rotation=") + value, "-r", "main" });
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, "1280x720\n");
    EXPECT_EQ (result.err, "");
    EXPECT_EQ (calls_of_any (result.log, { "input_get_default_rotation",
                                           "input_wait_for_started" }),
               Lines{});
  }
}

// Once the default rotation is the wanted one the input wait follows, then
// the later actions.
TEST (RotationWait, GoesOnOnceTheRotationMatches)
{
  struct Case {
    const char *name;
    const char *wanted;
    std::string members;
    std::vector<std::string> faults;
    size_t queries;
  };
  const Case cases[] = {
    { "at the first query", "90", R"("rotation_script": [90])", {}, 1 },
    { "at a later query", "90", R"("rotation_script": [0, 0, 180, 270, 90])", {}, 5 },
    { "after a failed query, which is a mismatch", "0", R"("rotation": {"default": 0})",
      { fault_json ("input_get_default_rotation", "busy", R"("call": 1)") }, 2 },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    Device device (camera (c.faults, c.members));
    Result result = run_tool (device, { "--wait-rotation", c.wanted, "-r", "main" },
                              clocked (device));
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, "1280x720\n");
    EXPECT_EQ (result.err, "");
    Lines expected (c.queries, "input_get_default_rotation 1");
    expected.push_back ("input_wait_for_started 1");
    expected.push_back ("input_get_resolution 1 'main'");
    EXPECT_EQ (calls_of_any (result.log, { "input_get_default_rotation", "input_wait_for_started",
                                           "input_get_resolution" }),
               expected);

    // The first query comes at once, a pause follows each mismatch, and
    // the input wait follows the match at once.
    const std::vector<Stamp> stamps = clock_of (device);
    const std::vector<long long> opened = times_of (stamps, "input_new");
    const std::vector<long long> queries = times_of (stamps, "input_get_default_rotation");
    const std::vector<long long> waits = times_of (stamps, "input_wait_for_started");
    ASSERT_EQ (opened.size (), 1u);
    ASSERT_EQ (queries.size (), c.queries);
    ASSERT_EQ (waits.size (), 1u);
    EXPECT_LT (queries.front () - opened.front (), no_pause_us);
    for (size_t i = 1; i < queries.size (); i++)
      EXPECT_GE (queries[i] - queries[i - 1], pause_us) << "before query " << i + 1;
    EXPECT_LT (waits.front () - queries.back (), no_pause_us);
  }
}

// 100 queries with a pause of 100 ms after each, the last one included,
// counted in the call log rather than waited out. The steps before have
// taken effect, none after runs, and everything is released.
TEST (RotationWait, GivesUpAfterAHundredQueriesWith255)
{
  Device device (camera ({}, R"("rotation": {"default": 0})"));
  RunOptions options;
  options.env = { preload_env (g_getenv ("KIV_TEST_FREE_PAUSES")),
                  { "KIV_TEST_PAUSES", device.log_path () } };
  Result result = run_tool (device, { "--video-type", "2", "-p", "-s", "--wait-started",
                                      "--wait-rotation", "1", "-r", "main" },
                            options);
  EXPECT_EQ (result.status, 255);
  EXPECT_EQ (result.out, "");
  EXPECT_EQ (result.err, "");
  Lines expected = { "input_set_settings 1 {'video_type': <uint32 2>}", "input_stop 1",
                     "input_start 1", "input_wait_for_started 1" };
  for (int query = 0; query < 100; query++)
    expected.insert (expected.end (), { "input_get_default_rotation 1", "usleep 100000" });
  EXPECT_EQ (calls_of_any (result.log, { "input_set_settings", "input_stop", "input_start",
                                         "input_wait_for_started", "input_get_default_rotation",
                                         "input_get_resolution", "usleep" }),
             expected);
  ASSERT_GE (result.log.size (), 2u);
  EXPECT_EQ (Lines (result.log.end () - 2, result.log.end ()),
             (Lines{ "input_free 1", "system_free" }));
}

// The input wait after a match prints its own message (no line end) and
// ends the run with 255; the input wait of --wait-started, the same call,
// ends it through the common error line with 1.
TEST (RotationWait, AFailedInputWaitAfterTheMatch)
{
  struct Case {
    const char *name;
    Lines options;
    std::string fault_members;
    int status;
    const char *err;
    size_t queries;
    size_t waits;
  };
  const Case cases[] = {
    { "with an error", {}, "", 255, "Failed to wait for input started: sensor lost", 1, 1 },
    { "without an error", {}, R"("error": false)", 255,
      "Failed to wait for input started: unknown error", 1, 1 },
    { "the second of two waits", { "--wait-started" }, R"("call": 2)", 255,
      "Failed to wait for input started: sensor lost", 1, 2 },
    { "the wait of --wait-started", { "--wait-started" }, R"("call": 1)", 1,
      "kiv-input-ctrl: sensor lost\n", 0, 1 },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    Device device (camera ({ fault_json ("input_wait_for_started", "sensor lost",
                                         c.fault_members) },
                           R"("rotation_script": [90])"));
    Lines args = c.options;
    args.insert (args.end (), { "--wait-rotation", "90", "-r", "main" });
    Result result = run_tool (device, args);
    EXPECT_EQ (result.status, c.status);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, c.err);
    EXPECT_EQ (calls_of (result.log, "input_get_default_rotation").size (), c.queries);
    EXPECT_EQ (calls_of (result.log, "input_wait_for_started").size (), c.waits);
  }
}

// What the tool printed before a long wait reaches a pipe at once, not at
// the end of the run: a script that reads the input table does not sit out
// the wait behind it.
TEST (Waits, WhatCameBeforeReachesAPipeAtOnce)
{
  Device device (camera ());
  RunOptions options;
  options.output = Output::pipe;
  for (const Lines &wait : { Lines{ "--wait-events" }, Lines{ "--wait-rotation", "7" } }) {
    SCOPED_TRACE (wait.front ());
    Lines args = { "-l" };
    args.insert (args.end (), wait.begin (), wait.end ());
    Process tool (device, args, options);
    EXPECT_TRUE (tool.wait_for_out ("       1    yes", 5000)) << "printed so far: " << tool.out ();
    EXPECT_TRUE (tool.running ());
  }
}

}  // namespace
