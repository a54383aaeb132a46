// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device under stress: many tools changing one device file at
// once lose no update, and a writer killed at any moment leaves a file that
// loads, no lock and no growing heap of temporary files.
//
// The random delays come from a seed that is printed with every failure;
// KIV_TEST_SEED replays one.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include "devices.h"
#include "harness.h"
#include "kiv.h"

using namespace kiv_test;

namespace {

guint32 test_seed ()
{
  const char *chosen = g_getenv ("KIV_TEST_SEED");
  return chosen && *chosen ? static_cast<guint32> (g_ascii_strtoull (chosen, nullptr, 10))
                           : g_random_int ();
}

// The names of the temporary files that writers of the device file leave
// beside it: hidden names made from the file's own.
std::vector<std::string> temporary_files (const Device &device)
{
  std::vector<std::string> names;
  GDir *dir = g_dir_open (device.dir ().c_str (), 0, nullptr);
  while (const char *name = g_dir_read_name (dir))
    if (g_str_has_prefix (name, ".device.json"))
      names.emplace_back (name);
  g_dir_close (dir);
  return names;
}

// Whether the device's lock can be taken at once: nobody holds it.
bool lock_is_free (const Device &device)
{
  int fd = open ((device.path () + ".lock").c_str (), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT;
  bool free = flock (fd, LOCK_EX | LOCK_NB) == 0;
  close (fd);
  return free;
}

// ---------------------------------------------------------------- many tools

// One row of the input table: whether the input runs and its maximum rate.
struct Row {
  bool running;
  double max_fps;
};

// The rows of `--list`, by input number; the run must succeed, which also
// shows that the library still loads the file.
std::vector<Row> list_rows (const Device &device, unsigned inputs)
{
  Result result = run_tool (device, { "--list" });
  EXPECT_EQ (result.status, 0) << result.err;
  std::vector<Row> rows (inputs, Row{ false, -1.0 });
  gchar **lines = g_strsplit (result.out.c_str (), "\n", -1);
  for (gchar **line = lines; *line; line++)
    {
      unsigned id;
      char running[8];
      double max_fps;
      if (sscanf (*line, "%u %7s %*s %lf", &id, running, &max_fps) == 3 && id < inputs)
        rows[id] = Row{ g_str_equal (running, "yes"), max_fps };
    }
  g_strfreev (lines);
  return rows;
}

// The rate that tool `writer` of round `round` gives its input: distinct for
// every run, exact in the table's two decimals.
double rate_of (unsigned round, unsigned writer)
{
  return round * 100 + writer + 0.5;
}

// Rounds of 64 tools started together, tool i setting the rate and maximum
// rate of its own input i and starting or stopping it, all in one file.
// After each round every input shows exactly what its last tool wrote.
TEST (Stress, ManyToolsAtOnceLoseNoUpdate)
{
  const unsigned writers = 64, rounds = 3;
  std::vector<std::string> inputs;
  for (unsigned i = 0; i < writers; i++)
    inputs.push_back (input_json (i, R"("running": false)"));
  Device device (device_json (ambarella, inputs));

  for (unsigned round = 0; round < rounds; round++)
    {
      SCOPED_TRACE ("round " + std::to_string (round));
      std::vector<std::unique_ptr<Process>> tools;
      for (unsigned i = 0; i < writers; i++)
        {
          std::string rate = std::to_string (rate_of (round, i));
          tools.push_back (std::make_unique<Process> (
              device, std::vector<std::string>{ "-i", std::to_string (i), "-f", rate, "-d",
                                                rate, (i + round) % 2 ? "-s" : "-p" }));
        }
      for (unsigned i = 0; i < writers; i++)
        {
          Result result = tools[i]->finish (120000);
          EXPECT_EQ (result.status, 0) << "tool " << i << ": " << result.err;
          EXPECT_EQ (result.err, "") << "tool " << i;
        }

      std::vector<Row> rows = list_rows (device, writers);
      for (unsigned i = 0; i < writers; i++)
        {
          EXPECT_EQ (rows[i].running, (i + round) % 2 == 1) << "input " << i;
          EXPECT_EQ (rows[i].max_fps, rate_of (round, i)) << "input " << i;
        }
    }
  EXPECT_EQ (temporary_files (device), std::vector<std::string> ());
}

// ---------------------------------------------------------------- killed writers

// Reads the writer's one report line, or "" when it ends without one within
// the time allowed.
std::string read_report (int fd, int timeout_ms)
{
  std::string line;
  char c;
  struct pollfd ready = { fd, POLLIN, 0 };
  while (poll (&ready, 1, timeout_ms) > 0 && read (fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

void report (int fd, const std::string &line)
{
  std::string text = line + "\n";
  if (write (fd, text.data (), text.size ()) < 0)
    _exit (2);
}

// The body of a killed writer: loads the device, reports the counter that it
// finds in input 0's settings once it has written the next one, then writes
// ever higher counters and starts and stops the input until it is killed.
[[noreturn]] void write_until_killed (const Device &device, int report_fd)
{
  setenv ("KIV_SIM_DEVICE", device.path ().c_str (), 1);
  GError *error = nullptr;
  KivSystem *system = kiv_system_new (&error);
  KivInput *input = system ? kiv_input_new (0, &error) : nullptr;
  KivMap *settings = input ? kiv_input_get_settings (input, &error) : nullptr;
  if (!settings)
    {
      report (report_fd, std::string ("failed: ") + error->message);
      _exit (1);
    }
  guint32 found = kiv_map_get_uint32 (settings, "counter", 0);
  for (guint32 counter = found + 1;; counter++)
    {
      KivMap *change = kiv_map_new ();
      kiv_map_set_uint32 (change, "counter", counter);
      if (!kiv_input_set_settings (input, change, &error) ||
          !(counter % 2 ? kiv_input_start (input, &error) : kiv_input_stop (input, &error)))
        {
          report (report_fd, std::string ("failed: ") + error->message);
          _exit (1);
        }
      g_object_unref (change);
      if (counter == found + 1)
        report (report_fd, "found " + std::to_string (found));
    }
}

// A writer that is killed at a random moment of its writing, round after
// round. Each round's writer must load what the last one left, find the
// counter that one had written before it reported, and take the lock; no
// killed writer may leave the lock held or add to a heap of temporary files.
TEST (Stress, KilledWritersLeaveALoadableFileAndNoLock)
{
  const unsigned rounds = 50;
  const gint32 longest_delay_us = 20000;
  guint32 seed = test_seed ();
  SCOPED_TRACE ("KIV_TEST_SEED=" + std::to_string (seed));
  GRand *random = g_rand_new_with_seed (seed);
  Device device (device_json (ambarella, { input_json (0, R"("running": false)") }));

  unsigned long committed = 0;  // the counter that the last writer reported written
  for (unsigned round = 0; round < rounds && !HasFailure (); round++)
    {
      SCOPED_TRACE ("round " + std::to_string (round));
      int reports[2];
      ASSERT_EQ (pipe (reports), 0);
      fflush (nullptr);
      pid_t writer = fork ();
      ASSERT_GE (writer, 0);
      if (writer == 0)
        {
          close (reports[0]);
          write_until_killed (device, reports[1]);
        }
      close (reports[1]);
      std::string line = read_report (reports[0], 30000);
      close (reports[0]);

      unsigned long found = 0;
      EXPECT_EQ (sscanf (line.c_str (), "found %lu", &found), 1) << "the writer said: " << line;
      EXPECT_GE (found, committed) << "a written counter was lost";
      committed = found + 1;

      g_usleep (g_rand_int_range (random, 0, longest_delay_us));
      kill (writer, SIGKILL);
      int status = 0;
      ASSERT_EQ (waitpid (writer, &status, 0), writer);
      EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL)
          << "the writer ended by itself with status " << status;

      EXPECT_TRUE (lock_is_free (device));
      EXPECT_LE (temporary_files (device).size (), 1u);
    }
  g_rand_free (random);

  // A tool after the last kill changes the device and leaves no temporary file.
  Result result = run_tool (device, { "-f", "30.0", "-s", "-S" });
  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_NE (result.out.find ("framerate: 30.0\n"), std::string::npos) << result.out;
  EXPECT_EQ (temporary_files (device), std::vector<std::string> ());
}

}  // namespace
