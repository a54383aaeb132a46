// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated library's waits and its default rotation.

#include "sim-fixture.h"

namespace {

using namespace sim_test;

TEST (Waits, RunningDelayAndTimeout)
{
  Device device (R"({"system": {"running": false, "start_timeout_ms": 60},
      "inputs": [{"id": 0, "info": {"running": true}, "start_delay_ms": 150},
                 {"id": 1, "info": {"running": false}, "start_timeout_ms": 100}]})");
  in_child (device, [&] {
    g_autoptr (KivSystem) system = kiv_system_new (nullptr);
    g_autoptr (GError) error = nullptr;
    gint64 start = g_get_monotonic_time ();
    EXPECT_FALSE (kiv_system_wait_for_started (system, &error));
    EXPECT_GE (elapsed_ms (start), 60);
    EXPECT_EQ (message_of (error), "video system did not start within 60 ms");

    g_autoptr (KivInput) zero = open_input (0);
    start = g_get_monotonic_time ();
    EXPECT_TRUE (kiv_input_wait_for_started (zero, nullptr));
    EXPECT_GE (elapsed_ms (start), 150);

    g_autoptr (KivInput) one = open_input (1);
    g_clear_error (&error);
    start = g_get_monotonic_time ();
    EXPECT_FALSE (kiv_input_wait_for_started (one, &error));
    EXPECT_GE (elapsed_ms (start), 100);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 4));
    EXPECT_EQ (message_of (error), "input 1 did not start within 100 ms");
  });
}

TEST (Waits, SeeAnotherProcessStartTheInput)
{
  Device device (R"({"inputs": [{"id": 1, "info": {"running": false},
                                 "start_timeout_ms": 20000}]})");
  int ready[2];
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
    device.write (R"({"inputs": [{"id": 0, "rotation": {"default": 180}})");
    EXPECT_EQ (kiv_input_get_default_rotation (input, &error), 90u);
    EXPECT_EQ (error, nullptr) << message_of (error);
    device.write (R"({"inputs": [{"id": 0, "rotation": {"default": 270}}]})");
    EXPECT_EQ (kiv_input_get_default_rotation (input, &error), 270u);
  });
}

TEST (Rotation, FollowsChangesOfAnotherProcess)
{
  Device device (R"({"inputs": [{"id": 0, "rotation": {"default": 0}}]})");
  int asked[2], changed[2];
  ASSERT_EQ (pipe (asked), 0);
  ASSERT_EQ (pipe (changed), 0);
  // The child changes the rotation between two queries of its partner.
  in_child (device, [&] {
    pid_t watcher = start_partner ([&] {
      g_autoptr (KivInput) input = open_input (0);
      EXPECT_EQ (kiv_input_get_default_rotation (input, nullptr), 0u);
      EXPECT_EQ (write (asked[1], "a", 1), 1);
      char byte;
      EXPECT_EQ (read (changed[0], &byte, 1), 1);
      EXPECT_EQ (kiv_input_get_default_rotation (input, nullptr), 270u);
    });
    char byte;
    ASSERT_EQ (read (asked[0], &byte, 1), 1);
    set_settings (0, "{'rotation': <uint32 270>}");
    ASSERT_EQ (write (changed[1], "c", 1), 1);
    expect_partner_ok (watcher);
  });
  for (int fd : { asked[0], asked[1], changed[0], changed[1] })
    close (fd);
}

} // namespace
