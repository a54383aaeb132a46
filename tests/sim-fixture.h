// SPDX-License-Identifier: LGPL-2.1-or-later
// What the suites of the simulated device library itself share
// (test-sim-*.cpp): children that load a device, their expectations, and
// the calls and dumps that the tests make.
//
// The library reads its device once per process, so every test that loads a
// device runs its body in a child process, a death test that must end with
// status 0 (in_child); a failed expectation there is printed by the child
// and fails the test here. The test process itself never loads a device.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <glib.h>
#include "harness.h"
#include "kiv.h"

namespace sim_test {

using kiv_test::Device;
using kiv_test::Env;

// Environment of a child: the device file and call log of device, then env
// (an empty value unsets the variable).
inline void set_child_env (const Device &device, const Env &env)
{
  g_setenv ("KIV_SIM_DEVICE", device.path ().c_str (), TRUE);
  g_setenv ("KIV_SIM_LOG", device.log_path ().c_str (), TRUE);
  for (const auto &[name, value] : env)
    if (value.empty ())
      g_unsetenv (name.c_str ());
    else
      g_setenv (name.c_str (), value.c_str (), TRUE);
}

// Failed expectations of this process since it was forked. The parent's own
// failures, which a forked process inherits, do not count.
inline int child_failures;

// In a death-test child GoogleTest reports nothing itself: this prints every
// failed expectation on standard error, which the parent shows when the
// child's status is not 0, and counts it.
class ChildReporter : public testing::ScopedFakeTestPartResultReporter {
public:
  ChildReporter () : ScopedFakeTestPartResultReporter (INTERCEPT_ALL_THREADS, nullptr) {}

  void ReportTestPartResult (const testing::TestPartResult &result) override
  {
    if (!result.failed ())
      return;
    child_failures++;
    fprintf (stderr, "%s:%d: Failure\n%s\n", result.file_name () ? result.file_name () : "?",
             result.line_number (), result.message ());
  }
};

// Runs body and ends the process, with status 1 if an expectation failed.
[[noreturn]] inline void run_and_exit (const std::function<void ()> &body)
{
  child_failures = 0;
  body ();
  fflush (nullptr);
  _exit (child_failures ? 1 : 0);
}

// The statement of the death test.
[[noreturn]] inline void run_child (const Device &device, const std::function<void ()> &body,
                                    const Env &env)
{
  ChildReporter reporter;
  set_child_env (device, env);
  run_and_exit (body);
}

// Runs body in a fresh process against device, as a death test that must end
// with status 0. The "fast" style forks without a new program, so the child
// shares the test's state up to that point (its device, pipes, the steps
// before), and it works under qemu-arm, which cannot start a new program of
// its own.
inline void in_child (const Device &device, const std::function<void ()> &body, const Env &env = {})
{
  GTEST_FLAG_SET (death_test_style, "fast");
  EXPECT_EXIT (run_child (device, body, env), testing::ExitedWithCode (0), "");
}

// in_child as kiv_test::unprivileged_user (), for what concerns rights:
// the suites run as root, whom the kernel lets past them.
inline void in_unprivileged_child (const Device &device, const std::function<void ()> &body,
                                   const Env &env = {})
{
  in_child (device, [&] {
    ASSERT_TRUE (kiv_test::become_unprivileged ());
    body ();
  }, env);
}

// Inside in_child, a second process that runs body at the same time as the
// rest of the child, with the same device; the child waits for it with
// expect_partner_ok, which fails the child if the partner failed. A partner
// ends with the child: one left waiting for a child that crashed would hold
// the death test's pipe open, and the test would hang instead of failing.
inline pid_t start_partner (const std::function<void ()> &body)
{
  fflush (nullptr);
  pid_t child = getpid ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      if (prctl (PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid () != child)
        _exit (1);
      run_and_exit (body);
    }
  return pid;
}

inline void expect_partner_ok (pid_t pid)
{
  ASSERT_GT (pid, 0) << "fork failed";
  int status = 0;
  ASSERT_EQ (waitpid (pid, &status, 0), pid);
  int code = WEXITSTATUS (status);
  if (WIFSIGNALED (status))
    ADD_FAILURE () << "partner killed by signal " << WTERMSIG (status);
  else
    EXPECT_EQ (code, 0) << "the partner process reported failures (above)";
}

inline std::string capture_stdout (const std::function<void ()> &body)
{
  fflush (stdout);
  FILE *file = tmpfile ();
  int saved = dup (STDOUT_FILENO);
  dup2 (fileno (file), STDOUT_FILENO);
  body ();
  fflush (stdout);
  dup2 (saved, STDOUT_FILENO);
  close (saved);
  std::string text;
  rewind (file);
  for (int c; (c = fgetc (file)) != EOF;)
    text += static_cast<char> (c);
  fclose (file);
  return text;
}

inline std::string dump (KivMap *map)
{
  return capture_stdout ([map] { kiv_map_dump (map); });
}

inline std::string dump_json (KivMap *map)
{
  return capture_stdout ([map] { kiv_map_dump_json (map); });
}

inline std::string print (GVariant *value)
{
  g_autofree gchar *text = g_variant_print (value, TRUE);
  return text;
}

// The value under key in GVariant text with its type, or "(none)".
inline std::string value_text (KivMap *map, const char *key)
{
  g_autoptr (GVariant) value = kiv_map_get_variant (map, key, nullptr);
  if (!value)
    return "(none)";
  return std::string (g_variant_get_type_string (value)) + " " + print (value);
}

inline std::string message_of (const GError *error)
{
  return error ? error->message : "(no error)";
}

inline long long elapsed_ms (gint64 since)
{
  return (g_get_monotonic_time () - since) / 1000;
}

inline KivInput *open_input (guint number)
{
  g_autoptr (GError) error = nullptr;
  KivInput *input = kiv_input_new (number, &error);
  EXPECT_NE (input, nullptr) << message_of (error);
  return input;
}

inline KivMap *map_from_text (const char *text)
{
  g_autoptr (GVariant) dict = g_variant_new_parsed (text);
  return kiv_map_new_from_variant (dict);
}

inline bool set_settings (guint number, const char *settings_text)
{
  g_autoptr (KivInput) input = open_input (number);
  g_autoptr (KivMap) settings = map_from_text (settings_text);
  g_autoptr (GError) error = nullptr;
  bool ok = input && kiv_input_set_settings (input, settings, &error);
  EXPECT_TRUE (ok) << message_of (error);
  return ok;
}

inline KivMap *get_settings (guint number)
{
  g_autoptr (KivInput) input = open_input (number);
  g_autoptr (GError) error = nullptr;
  KivMap *settings = input ? kiv_input_get_settings (input, &error) : nullptr;
  EXPECT_NE (settings, nullptr) << message_of (error);
  return settings;
}

inline int poll_fd (int fd, int timeout_ms)
{
  struct pollfd ready = { fd, POLLIN | POLLERR | POLLHUP, 0 };
  int result = poll (&ready, 1, timeout_ms);
  return result == 1 ? ready.revents : result;
}

struct BadFile {
  std::string json;
  std::string problem;
};

// A value nested depth levels deep in the first input's settings.
inline std::string nested (size_t depth)
{
  return R"({"inputs": [{"id": 0, "settings": {"deep": )" + std::string (depth, '[') +
         std::string (depth, ']') + "}}]}";
}

// The device file is refused, by every operation, with one message on one
// line that starts with the problem given, and is left as it was.
inline void expect_refused (const BadFile &bad)
{
  SCOPED_TRACE (bad.json.substr (0, 100));
  Device device (bad.json);
  in_child (device, [&] {
    g_autoptr (GError) error = nullptr;
    EXPECT_EQ (kiv_system_new (&error), nullptr);
    ASSERT_NE (error, nullptr);
    std::string expected = "Bad device file " + device.path () + bad.problem;
    EXPECT_EQ (std::string (error->message).substr (0, expected.size ()), expected);
    EXPECT_EQ (std::string (error->message).find ('\n'), std::string::npos);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 1));

    // Other operations fail as cleanly, with the same message.
    g_autoptr (GError) again = nullptr;
    EXPECT_EQ (kiv_input_new (0, &again), nullptr);
    EXPECT_EQ (message_of (again), message_of (error));
  });
  EXPECT_EQ (device.read (), bad.json);
}

} // namespace sim_test
