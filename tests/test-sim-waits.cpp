// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated library's waits and its default rotation.

#include "sim-fixture.h"

namespace {

using namespace sim_test;

// A wait reports a running system or input started after its delay, and
// fails for one that never starts after its timeout, 1000 ms unless the
// file gives one.
TEST (Waits, RunningDelayAndTimeout)
{
  struct Case {
    const char *json;
    int input;  // -1: the system's wait
    long long at_least_ms;
    const char *failure;  // nullptr: started
  };
  // An input of -1 sends the case to the system's wait. The second case gives no timeout, so the
  // failure has to name the default 1000 ms, and the third gives no "running" member, yet its wait
  // must succeed after 700 ms.
  const Case cases[] = {
    { R"({"system": {"running": false, "start_timeout_ms": 60}})", -1, 60,
      "video system did not start within 60 ms" },
    { R"({"system": {"running": false}})", -1, 1000,
      "video system did not start within 1000 ms" },
    { R"({"system": {"start_delay_ms": 700}})", -1, 700, nullptr },
    { R"({"inputs": [{"id": 0, "info": {"running": true}, "start_delay_ms": 150}]})", 0, 150,
      nullptr },
    { R"({"inputs": [{"id": 1, "info": {"running": false}, "start_timeout_ms": 100}]})", 1, 100,
      "input 1 did not start within 100 ms" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.json);
      Device device (c.json);
      // Each case has its own device, so each needs a process that has not loaded one yet.
      in_child (device, [&] {
        g_autoptr (KivSystem) system = kiv_system_new (nullptr);
        g_autoptr (KivInput) input = c.input < 0 ? nullptr : open_input (c.input);
        g_autoptr (GError) error = nullptr;
        // The clock starts after the system and input are opened, so that only the wait itself is
        // measured.
        gint64 start = g_get_monotonic_time ();
        gboolean started = input ? kiv_input_wait_for_started (input, &error)
                                 : kiv_system_wait_for_started (system, &error);
        // Only a lower bound is checked: a slow machine may take longer without failing the test.
        EXPECT_GE (elapsed_ms (start), c.at_least_ms);
        EXPECT_EQ (started, c.failure == nullptr);
        if (c.failure)
          {
            EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 4));
            EXPECT_EQ (message_of (error), c.failure);
          }
      });
    }
}

TEST (Waits, SeeAnotherProcessStartTheInput)
{
  // The timeout is twice the 10000 ms allowed below, so a wait that returns in time must have
  // noticed the start.
  Device device (R"({"inputs": [{"id": 1, "info": {"running": false},
                                 "start_timeout_ms": 20000}]})");
  int ready[2];
  // Made before the fork, so that the child and its partner both inherit the two ends.
  ASSERT_EQ (pipe (ready), 0);
  // The child starts the input once its partner waits.
  in_child (device, [&] {
    pid_t waiter = start_partner ([&] {
      g_autoptr (KivInput) input = open_input (1);
      gint64 start = g_get_monotonic_time ();
      EXPECT_EQ (write (ready[1], "w", 1), 1);
      g_autoptr (GError) error = nullptr;
      EXPECT_TRUE (kiv_input_wait_for_started (input, &error)) << message_of (error);
      EXPECT_LT (elapsed_ms (start), 10000);
    });
    char byte;
    ASSERT_EQ (read (ready[0], &byte, 1), 1);
    // The byte is sent just before the wait is entered, so it alone does not prove that the
    // partner is waiting. State S is a sleeping process, and starting the input earlier could let
    // the wait find it already running.
    ASSERT_TRUE (kiv_test::wait_for_state (waiter, 'S')) << "the partner never sat in its wait";
    g_autoptr (KivInput) input = open_input (1);
    EXPECT_TRUE (kiv_input_start (input, nullptr));
    expect_partner_ok (waiter);
  });
  close (ready[0]);
  close (ready[1]);
}

// ---------------------------------------------------------------- rotation

TEST (Rotation, ScriptThenLastRepeats)
{
  Device device (R"({"inputs": [{"id": 1, "rotation": {"default": 0},
                                 "rotation_script": [180, 180, 90]}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) first = open_input (1);
    g_autoptr (KivInput) second = open_input (1);
    std::vector<guint32> seen;
    // Two handles on one input take turns and draw from one script: calls 1 to 3 use up 180, 180,
    // 90, and calls 4 and 5 repeat 90. With a position for each handle the result would be 180,
    // 180, 180, 180, 90.
    for (KivInput *input : { first, second, first, second, first })
      seen.push_back (kiv_input_get_default_rotation (input, nullptr));
    EXPECT_EQ (seen, std::vector<guint32> ({ 180, 180, 90, 90, 90 }));
  });
}

// A device file that stops parsing is passed over: the last good device
// stays in use, and a good file again is read again.
TEST (Rotation, AFileThatStopsParsingLeavesTheLastGoodDevice)
{
  Device device (R"({"inputs": [{"id": 0, "rotation": {"default": 90}}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    g_autoptr (GError) error = nullptr;
    EXPECT_EQ (kiv_input_get_default_rotation (input, &error), 90u);
    // The closing "]}" is missing, though the new value 180 is already in the text; an answer of
    // 180 would mean that a broken file was partly used.
    device.write (R"({"inputs": [{"id": 0, "rotation": {"default": 180}})");
    EXPECT_EQ (kiv_input_get_default_rotation (input, &error), 90u);
    // The failed reading is not reported to the caller either.
    EXPECT_EQ (error, nullptr) << message_of (error);
    device.write (R"({"inputs": [{"id": 0, "rotation": {"default": 270}}]})");
    EXPECT_EQ (kiv_input_get_default_rotation (input, &error), 270u);
  });
}

TEST (Rotation, FollowsChangesOfAnotherProcess)
{
  Device device (R"({"inputs": [{"id": 0, "rotation": {"default": 0}}]})");
  // One pipe for each direction: the partner tells of its first query through asked, and the child
  // of its change through changed.
  int asked[2], changed[2];
  ASSERT_EQ (pipe (asked), 0);
  ASSERT_EQ (pipe (changed), 0);
  // The child changes the rotation between two queries of its partner.
  in_child (device, [&] {
    pid_t watcher = start_partner ([&] {
      g_autoptr (KivInput) input = open_input (0);
      // This query comes before the change, so the partner has already loaded the device with 0
      // and the later 270 can only come from reading it again.
      EXPECT_EQ (kiv_input_get_default_rotation (input, nullptr), 0u);
      EXPECT_EQ (write (asked[1], "a", 1), 1);
      char byte;
      EXPECT_EQ (read (changed[0], &byte, 1), 1);
      EXPECT_EQ (kiv_input_get_default_rotation (input, nullptr), 270u);
    });
    char byte;
    ASSERT_EQ (read (asked[0], &byte, 1), 1);
    // The settings key "rotation" also moves the input's default rotation, which is what the
    // partner queries.
    set_settings (0, "{'rotation': <uint32 270>}");
    ASSERT_EQ (write (changed[1], "c", 1), 1);
    expect_partner_ok (watcher);
  });
  for (int fd : { asked[0], asked[1], changed[0], changed[1] })
    close (fd);
}

} // namespace
