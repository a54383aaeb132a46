// SPDX-License-Identifier: LGPL-2.1-or-later
// kiv-sim, the companion command of the simulated device: what each command
// prints and changes, how it refuses, and that a waiting kiv-input-ctrl sees
// its events and rotations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

Result run_sim (const Device &device, const Args &args, const Env &env = {})
{
  return run_program ("KIV_SIM", device, args, env);
}

// An example device of the source tree (devices/NAME.json).
// Input 1 of a norv device: running, rotation 0, with a rotation script on
// input 3 and a fault on every start and stop, which kiv-sim must not meet.
std::string camera ()
{
  return device_json (
      norv,
      { input_json (1, R"("running": true, "resolution": [1280, 720], "sensor_name0": "caméra")",
                    R"("settings": {"video_type": 1, "framerate": 12.5, "mode": "day"},)"
                    R"( "rotation": {"default": 0})"),
        input_json (3, "", R"("rotation_script": [0, 90])") },
      { fault_json ("input_start", "start refused"), fault_json ("input_stop", "stop refused") });
}

// What the checker says of "{".
const std::string unclosed_object =
    "line 1, column 2: unexpected end of the text, expected a string key or `}'";

TEST (KivSim, ShowPrintsTheDeviceFileAndASummary)
{
  Device device (camera ());
  Result result = run_sim (device, { "show" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (result.out, "Device file: " + device.path () +
                             "\n"
                             "Platform: norv\n"
                             "Video system: running\n"
                             "Input 1: running, default rotation 0, 1280x720\n"
                             "  settings: video_type 1, framerate 12.5, mode 'day'\n"
                             "Input 3: stopped, rotation script 0, 90\n"
                             "Faults: 2\n");
}

TEST (KivSim, ShowJsonPrintsTheDeviceFileByteForByte)
{
  Device device (camera ());
  Result result = run_sim (device, { "show", "--json" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.err, "");
  EXPECT_EQ (result.out, camera ());
}

// Its own changes are neither logged nor failed by the device's faults, and
// the tool sees them.
TEST (KivSim, StartStopAndRotationChangeTheDevice)
{
  struct Case {
    Args sim_args;
    Args tool_args;
    std::string tool_out;
  };
  const Case cases[] = {
    { { "stop", "1" }, { "-I", "--select", "running" }, "false\n" },
    { { "start", "3" }, { "-i", "3", "-I", "--select", "running" }, "true\n" },
    { { "rotation", "1", "270" }, { "--dump-rotation" }, "default: uint32 270\n" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.sim_args[0]);
    Device device (camera ());
    Result result = run_sim (device, c.sim_args);
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, "");
    EXPECT_EQ (result.log, std::vector<std::string> ());
    EXPECT_EQ (run_tool (device, c.tool_args).out, c.tool_out);
  }
}

TEST (KivSim, ResetToTheBuiltInAShippedOrAnyDeviceFile)
{
  Device device (camera ());
  // A shipped device is found by name in the user's data folder too.
  std::string shipped = device.dir () + "/data/kiv-sim/devices";
  g_mkdir_with_parents (shipped.c_str (), 0755);
  write_file (shipped + "/mine.json", example_device ("norv.json"));
  write_file (device.dir () + "/other.json", example_device ("ambarella-s5l.json"));
  const Env data_home = { { "XDG_DATA_HOME", device.dir () + "/data" } };

  struct Case {
    Args args;
    std::string file;
  };
  const Case cases[] = {
    { { "reset" }, example_device ("default.json") },
    { { "reset", "mine" }, example_device ("norv.json") },
    { { "reset", device.dir () + "/other.json" }, example_device ("ambarella-s5l.json") },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.args.back ());
    device.write (camera ());
    Result result = run_sim (device, c.args, data_home);
    EXPECT_EQ (result.status, 0);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, "");
    EXPECT_EQ (device.read (), c.file);
  }
}

// Without KIV_SIM_DEVICE it works on the per-user device, made from the
// built-in one on first use, as the library does.
TEST (KivSim, UsesThePerUserDeviceLikeTheLibrary)
{
  Device device ("{}");
  std::string state = device.dir () + "/state";
  const Env per_user = { { "KIV_SIM_DEVICE", "" }, { "XDG_STATE_HOME", state } };

  EXPECT_EQ (run_sim (device, { "stop", "0" }, per_user).status, 0);
  Result result = run_sim (device, { "show" }, per_user);
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out.substr (0, result.out.find ("Input 1")),
             "Device file: " + state + "/kiv-sim/device.json\n" +
                 "Platform: ambarella, chip s6lm\n"
                 "Video system: running\n"
                 "Input 0: stopped, default rotation 0, 1920x1080\n"
                 "  settings: framerate 30.0, wdr_mode 0\n");
  RunOptions tool_options;
  tool_options.env = per_user;
  EXPECT_EQ (run_tool (device, { "-I", "--select", "running" }, tool_options).out, "false\n");
}

// Each refusal is one line on standard error and status 1, and leaves the
// device as it was.
TEST (KivSim, RefusalsPrintOneLineAndChangeNothing)
{
  struct Case {
    Args args;
    std::string err;
  };
  // An event line as long as sim/README.md allows (4095 bytes without its
  // line break) is sent; one byte more is refused with that limit.
  const std::string longest = R"({"s":")" + std::string (4095 - 8, 'x') + R"("})";
  const std::string too_long = R"({"s":")" + std::string (4096 - 8, 'x') + R"("})";
  const Case cases[] = {
    { {}, "No command given (see kiv-sim --help)" },
    { { "event", "1", longest }, "No program is waiting for events of input 1" },
    { { "event", "1", too_long }, "Bad event: longer than 4095 bytes" },
    { { "list" }, "Unknown command 'list' (see kiv-sim --help)" },
    { { "--json" }, "Unknown option --json" },
    { { "show", "--all" }, "Unknown option --all" },
    { { "show", "1" }, "show expects no argument" },
    { { "start" }, "start expects INPUT" },
    { { "rotation", "1" }, "rotation expects INPUT DEGREES" },
    { { "reset", "norv", "default" }, "reset expects [DEVICE]" },
    { { "stop", "one" }, "Bad input number 'one': not a number from 0 to 4294967295" },
    { { "start", "-1" }, "Unknown option -1" },
    { { "rotation", "1", "4294967296" },
      "Bad rotation '4294967296': not a number from 0 to 4294967295" },
    { { "start", "2" }, "No such input: 2" },
    { { "event", "2", "{}" }, "No such input: 2" },
    { { "rotation", "3", "90" }, "Input 3 follows its rotation_script, not its default rotation" },
    { { "event", "1", R"({"type": "rotation"})" }, "No program is waiting for events of input 1" },
    { { "event", "1", R"({"value": -90})" },
      "Bad event: event.value: not a map value (true, false, an integer from 0 to 4294967295, "
      "a number with a fraction, a string, [a, b] or {\"gvariant\": \"TEXT\"})" },
    { { "event", "1", "[1, 2]" }, "Bad event: event: not an object" },
    { { "event", "1", R"({"s": "a\u0000b"})" },
      "Bad event: event: line 1, column 9: a NUL character (\\u0000)" },
    { { "event", "1", "{" },
      "Bad event: event: " + unclosed_object },
    { { "reset", "./nowhere.json" },
      "Cannot read device file ./nowhere.json: No such file or directory" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.args.empty () ? "no argument" : c.args[0] + " " + c.args.back ());
    Device device (camera ());
    Result result = run_sim (device, c.args);
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, "kiv-sim: " + c.err + "\n");
    EXPECT_EQ (device.read (), camera ());
  }
}

// The shipped devices that it knows are those of every data folder and of
// the folder they were installed into.
TEST (KivSim, AnUnknownDeviceNameIsRefusedWithTheShippedNames)
{
  Device device (camera ());
  std::string shipped = device.dir () + "/data/kiv-sim/devices";
  g_mkdir_with_parents (shipped.c_str (), 0755);
  write_file (shipped + "/mine.json", example_device ("norv.json"));
  Result result = run_sim (device, { "reset", "nowhere" },
                           { { "XDG_DATA_HOME", device.dir () + "/data" },
                             { "XDG_DATA_DIRS", device.dir () + "/none" } });
  EXPECT_EQ (result.status, 1);
  const std::string start = "kiv-sim: No shipped device named 'nowhere' (shipped: ";
  EXPECT_EQ (result.err.substr (0, start.size ()), start);
  EXPECT_NE (result.err.find ("mine"), std::string::npos) << result.err;
  // It says where it looked, and how to name a file instead.
  EXPECT_NE (result.err.find ("; looked in " + shipped + ", "), std::string::npos) << result.err;
  const std::string end = "); a device file is named by its path, with a slash: ./nowhere.json\n";
  EXPECT_EQ (result.err.substr (result.err.size () - end.size ()), end);
  EXPECT_EQ (std::count (result.err.begin (), result.err.end (), '\n'), 1);
  EXPECT_EQ (device.read (), camera ());
}

// Run from the build tree, it finds the devices that the build copies
// beside it, after the data folders: the first example of its man page.
TEST (KivSim, FindsTheShippedDevicesBesideItself)
{
  Device device (camera ());
  Result result = run_sim (device, { "reset", "norv" },
                           { { "XDG_DATA_HOME", device.dir () + "/none" },
                             { "XDG_DATA_DIRS", device.dir () + "/none" } });
  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (device.read (), example_device ("norv.json"));
}

TEST (KivSim, ShowOnAMissingFileSaysHowToMakeOne)
{
  Device device (camera ());
  std::string missing = device.dir () + "/none.json";
  Result result = run_sim (device, { "show" }, { { "KIV_SIM_DEVICE", missing } });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "kiv-sim: Cannot read device file " + missing +
                             ": No such file or directory; kiv-sim reset [DEVICE] makes it\n");
}

// Runs kiv-sim with its standard output on out_fd and SIGPIPE ignored, as
// services commonly run; the status and what it printed on standard error.
std::pair<int, std::string> run_sim_into (const Device &device, int out_fd, const Args &args)
{
  std::vector<std::string> words = wrapper_words ();
  words.push_back (test_variable ("KIV_SIM"));
  words.insert (words.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (auto &word : words)
    argv.push_back (word.data ());
  argv.push_back (nullptr);
  g_auto (GStrv) envp = g_environ_setenv (g_get_environ (), "KIV_SIM_DEVICE",
                                          device.path ().c_str (), TRUE);
  int err[2];
  EXPECT_EQ (pipe (err), 0);
  GPid pid;
  g_autoptr (GError) error = nullptr;
  bool spawned = g_spawn_async_with_fds (
      nullptr, argv.data (), envp,
      static_cast<GSpawnFlags> (G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
      [] (gpointer) { signal (SIGPIPE, SIG_IGN); }, nullptr, &pid, -1, out_fd, err[1], &error);
  close (err[1]);
  EXPECT_TRUE (spawned) << (error ? error->message : "");
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read (err[0], buffer, sizeof buffer)) > 0;)
    text.append (buffer, got);
  close (err[0]);
  int status = -1;
  if (spawned) {
    EXPECT_EQ (waitpid (pid, &status, 0), pid);
  }
  return { WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status), text };
}

// Output that could not be written is a failure: a full disk or a reader
// that has gone, with SIGPIPE ignored.
TEST (KivSim, OutputThatCannotBeWrittenFails)
{
  Device device (camera ());
  const Args commands[] = { { "show" }, { "show", "--json" }, { "--help" } };
  for (const auto &args : commands) {
    SCOPED_TRACE (args.back ());
    int full = open ("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE (full, 0);
    auto [status, err] = run_sim_into (device, full, args);
    close (full);
    EXPECT_EQ (status, 1);
    EXPECT_EQ (err, "kiv-sim: failed to write standard output: No space left on device\n");

    int gone[2];
    ASSERT_EQ (pipe (gone), 0);
    close (gone[0]);
    std::tie (status, err) = run_sim_into (device, gone[1], args);
    close (gone[1]);
    EXPECT_EQ (status, 1);
    EXPECT_EQ (err, "kiv-sim: failed to write standard output: Broken pipe\n");
  }
  EXPECT_EQ (device.read (), camera ());
}

// A closed standard descriptor is opened on /dev/null, as the tool and the
// recorder do: output to a closed standard output is not a failure, and a
// program that "run" starts gets the descriptor open.
TEST (KivSim, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
  Device device (camera ());
  RunOptions options = program_options ("KIV_SIM");
  options.closed = { 1 };
  Result shown = run_tool (device, { "show" }, options);
  EXPECT_EQ (shown.status, 0);
  EXPECT_EQ (shown.err, "");

  Result run = run_tool (device, { "run", "sh", "-c", "exec 3>&1; readlink /proc/self/fd/3 >&2" },
                        options);
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.err, "/dev/null\n");
}

// The SIGXFSZ mask bit in a SigIgn: line of /proc/PID/status.
bool ignores_file_size_signal (const std::string &status)
{
  size_t at = status.find ("SigIgn:");
  if (at == std::string::npos)
    return false;
  return (std::stoull (status.substr (at + 7), nullptr, 16) >> (SIGXFSZ - 1)) & 1;
}

// A file size limit fails kiv-sim's own write with a line, instead of
// killing it, and leaves the device file as it was; a program that "run"
// starts has SIGXFSZ as it would have without kiv-sim.
TEST (KivSim, AFileSizeLimitIsAFailureLine)
{
  std::string large = R"({"inputs": [{"id": 0, "settings": {"text": ")" +
                      std::string (100000, 'x') + R"("}}]})";
  Device device (camera ());
  write_file (device.dir () + "/large.json", large);
  RunOptions options = program_options ("KIV_SIM");
  options.file_limit = 65536;
  Result result = run_tool (device, { "reset", device.dir () + "/large.json" }, options);
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err,
             "kiv-sim: Cannot write device file " + device.path () + ": File too large\n");
  EXPECT_EQ (device.read (), camera ());
  EXPECT_FALSE (g_file_test ((device.dir () + "/.device.json.new").c_str (), G_FILE_TEST_EXISTS));

  Result run = run_sim (device, { "run", "sh", "-c", "cat /proc/$$/status" });
  EXPECT_EQ (run.status, 0) << run.err;
  EXPECT_FALSE (ignores_file_size_signal (run.out)) << run.out;

  // Started with SIGXFSZ ignored (as a shell's trap '' XFSZ leaves it), kiv-sim hands
  // the program that ignored disposition, not the default.
  void (*before) (int) = signal (SIGXFSZ, SIG_IGN);
  Result ignored = run_sim (device, { "run", "sh", "-c", "cat /proc/$$/status" });
  signal (SIGXFSZ, before);
  EXPECT_EQ (ignored.status, 0) << ignored.err;
  EXPECT_TRUE (ignores_file_size_signal (ignored.out)) << ignored.out;
}

// reset writes the file that the device path names through its links, by
// the rules of every writer: links as the kernel follows them (a loop or
// more than 40 refused, a link that protected_symlinks guards not
// followed), only a regular file replaced, and nothing that an earlier run
// left beside the file in the way.
TEST (KivSim, ResetWritesOnlyWhereTheRulesAllow)
{
  Device device (camera ());
  const std::string dir = device.dir ();
  const std::string target = dir + "/target.json";
  const std::string built_in = example_device ("default.json");
  ASSERT_EQ (symlink ("lb", (dir + "/la").c_str ()), 0);
  ASSERT_EQ (symlink ("la", (dir + "/lb").c_str ()), 0);
  ASSERT_EQ (mkfifo ((dir + "/fifo").c_str (), 0644), 0);
  std::string planted = make_planted_link (dir, target);
  const std::string loop = "Too many levels of symbolic links";

  struct Case {
    std::string path;
    std::string problem;  // empty: written
  };
  std::vector<Case> cases = {
    { dir + "/la", loop },
    { make_link_chain (dir, "long", 41, target), loop },
    { make_link_chain (dir, "chain", 40, target), "" },
    { dir + "/fifo", "not a regular file" },
  };
  if (!planted.empty ())
    cases.push_back ({ planted, "Permission denied" });
  for (const Case &c : cases) {
    SCOPED_TRACE (c.path);
    write_file (target, "old");
    Result result = run_sim (device, { "reset" }, { { "KIV_SIM_DEVICE", c.path } });
    if (c.problem.empty ()) {
      EXPECT_EQ (result.status, 0) << result.err;
      EXPECT_EQ (read_file (target), built_in);
    } else {
      EXPECT_EQ (result.status, 1);
      EXPECT_EQ (result.err,
                 "kiv-sim: Cannot write device file " + c.path + ": " + c.problem + "\n");
      EXPECT_EQ (read_file (target), "old");
    }
  }
  struct stat st;
  for (const char *name : { "/la", "/long40", "/chain39" }) {
    ASSERT_EQ (lstat ((dir + name).c_str (), &st), 0);
    EXPECT_TRUE (S_ISLNK (st.st_mode)) << name;
  }
  ASSERT_EQ (lstat ((dir + "/fifo").c_str (), &st), 0);
  EXPECT_TRUE (S_ISFIFO (st.st_mode));

  // A folder where the new file would be named blocks no run.
  ASSERT_EQ (mkdir ((dir + "/.device.json.new").c_str (), 0755), 0);
  Result result = run_sim (device, { "reset" });
  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_EQ (device.read (), built_in);
}

// The value of the variable in env's output, or "(none)".
std::string env_value (const std::string &out, const std::string &name)
{
  std::string lines = "\n" + out;
  size_t start = lines.find ("\n" + name + "=");
  if (start == std::string::npos)
    return "(none)";
  start += name.size () + 2;
  return lines.substr (start, lines.find ('\n', start) - start);
}

// kiv-sim run puts the simulated library first on the loader's path: the
// build tree's, beside kiv-sim, before any path that was there. (Under
// qemu-arm the wrapper gives the program a path of its own.)
TEST (KivSim, RunPutsTheSimulatedLibraryFirst)
{
  Device device (camera ());
  g_autofree gchar *sim_folder = g_path_get_dirname (test_variable ("KIV_SIM").c_str ());
  std::string folder = sim_folder;
  bool wrapped = !wrapper_words ().empty ();
  Result result = run_sim (device, { "run", "env" });
  EXPECT_EQ (result.status, 0) << result.err;
  std::string path = env_value (result.out, "LD_LIBRARY_PATH");
  EXPECT_EQ (path.substr (0, path.find (':')), folder);
  if (!wrapped) {
    result = run_sim (device, { "run", "env", "-u", "HOME" },
                      { { "LD_LIBRARY_PATH", "/elsewhere" } });
    EXPECT_EQ (result.status, 0) << result.err;
    EXPECT_EQ (env_value (result.out, "LD_LIBRARY_PATH"), folder + ":/elsewhere");
    EXPECT_EQ (env_value (result.out, "HOME"), "(none)") << "env's own option was not its";
  }

  result = run_sim (device, { "run", device.dir () + "/none" });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err,
             "kiv-sim: Cannot run " + device.dir () + "/none: No such file or directory\n");
}

TEST (KivSim, ABadDeviceFileIsNeverUsedNorWritten)
{
  Device device (camera ());
  std::string bad = device.dir () + "/bad.json";
  write_file (bad, R"({"inputs": [{"id": 1, "colour": 2}]})");
  Result result = run_sim (device, { "reset", bad });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err,
             "kiv-sim: Bad device file " + bad + ": inputs[0]: unknown member \"colour\"\n");
  EXPECT_EQ (device.read (), camera ());

  device.write ("{");
  for (const Args &args : { Args{ "show" }, Args{ "start", "1" } }) {
    SCOPED_TRACE (args[0]);
    result = run_sim (device, args);
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.out, "");
    EXPECT_EQ (result.err, "kiv-sim: Bad device file " + device.path () +
                               ": " + unclosed_object + "\n");
    EXPECT_EQ (device.read (), "{");
  }
}

TEST (KivSim, HelpListsTheCommandsAndEachCommandsUsage)
{
  Device device (camera ());
  Result result = run_sim (device, { "--help" });
  EXPECT_EQ (result.status, 0);
  EXPECT_NE (result.out.find ("Usage:\n  kiv-sim [OPTION?] COMMAND [ARGUMENT...]\n"),
             std::string::npos);
  const Args usages = { "show [OPTION?]", "reset [OPTION?] [DEVICE]",
                        "event [OPTION?] INPUT EVENT", "rotation [OPTION?] INPUT DEGREES",
                        "start [OPTION?] INPUT", "stop [OPTION?] INPUT",
                        "run [OPTION?] PROGRAM [ARGUMENT...]" };
  for (const auto &usage : usages) {
    std::string name = usage.substr (0, usage.find (' '));
    SCOPED_TRACE (name);
    EXPECT_NE (result.out.find ("\n  " + name + " "), std::string::npos);
    Result help = run_sim (device, { name, "--help" });
    EXPECT_EQ (help.status, 0);
    EXPECT_EQ (help.out.substr (0, help.out.find ('\n', 8)), "Usage:\n  kiv-sim " + usage);
  }
}

TEST (KivSimLive, AWaitingToolPrintsAnInjectedEvent)
{
  Device device (camera ());
  Process tool (device, { "--wait-events" });
  ASSERT_TRUE (wait_for_call (device, "input_get_event_fd 1"));
  // Given on several lines, it still reaches the tool as one event.
  Result result = run_sim (device, { "event", "1", "{\"type\": \"rotation\",\n \"value\": 90}" });
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.err, "");
  EXPECT_TRUE (tool.wait_for_out ("type: 'rotation'\nvalue: uint32 90\n"));
  EXPECT_EQ (tool.err (), "");
}

size_t count_files (const std::string &folder)
{
  size_t count = 0;
  if (GDir *dir = g_dir_open (folder.c_str (), 0, nullptr)) {
    while (const char *name = g_dir_read_name (dir))
      count += name[0] != '.';
    g_dir_close (dir);
  }
  return count;
}

// kiv-sim waits for a program to wait, so that a script needs no sleep,
// and every tool waiting on the input prints the event.
TEST (KivSimLive, EveryWaitingToolPrintsTheEvent)
{
  Device device (camera ());
  Process first (device, { "--wait-events" });
  Result result = run_sim (device, { "event", "--wait=20", "1", R"({"type": "first"})" });
  EXPECT_EQ (result.status, 0) << result.err;
  EXPECT_TRUE (first.wait_for_out ("type: 'first'\n"));

  // The second waits once its FIFO is registered beside the first one's.
  Process second (device, { "--wait-events" });
  std::string readers = device.path () + ".d/input1.readers";
  for (int tries = 0; count_files (readers) < 2 && tries < 1000; tries++)
    g_usleep (10000);
  ASSERT_EQ (count_files (readers), 2u);
  EXPECT_EQ (run_sim (device, { "event", "1", R"({"type": "second"})" }).status, 0);
  EXPECT_TRUE (first.wait_for_out ("type: 'first'\ntype: 'second'\n"));
  EXPECT_TRUE (second.wait_for_out ("type: 'second'\n"));
  EXPECT_EQ (first.err (), "");
  EXPECT_EQ (second.err (), "");

  // Nobody waits on input 3: refused once the wait has passed.
  result = run_sim (device, { "event", "--wait=0.2", "3", R"({"type": "lost"})" });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "kiv-sim: No program is waiting for events of input 3\n");
}

// Both programs that change the device, run by a user without privileges:
// a file that the user may write is changed, though root made it and its
// lock; one that the user may not write is refused with one line, and stays
// as it was, although the folder would let a rename replace it.
TEST (KivSim, TheProgramsChangeOnlyWhatTheirUserMayWrite)
{
  if (geteuid () != 0)
    GTEST_SKIP () << "the file of another user needs root to make";
  Device device (camera ());
  device.share ();
  Result made = run_sim (device, { "rotation", "1", "90" });
  ASSERT_EQ (made.status, 0) << made.err;
  const std::pair<std::string, Args> programs[] = {
    { "KIV_SIM", { "rotation", "1", "180" } }, { "", { "-i", "1", "--video-type", "2" } } };
  for (const auto &[variable, args] : programs)
    {
      SCOPED_TRACE (args.back ());
      RunOptions options = variable.empty () ? RunOptions{} : program_options (variable.c_str ());
      options.unprivileged = true;
      ASSERT_EQ (chown (device.path ().c_str (), 0, 0), 0);
      ASSERT_EQ (chmod (device.path ().c_str (), 0666), 0);
      Result changed = run_tool (device, args, options);
      EXPECT_EQ (changed.status, 0) << changed.err;

      ASSERT_EQ (chown (device.path ().c_str (), 0, 0), 0);
      ASSERT_EQ (chmod (device.path ().c_str (), 0644), 0);
      const std::string before = device.read ();
      Result refused = run_tool (device, args, options);
      EXPECT_EQ (refused.status, 1);
      const std::string name = variable.empty () ? "kiv-input-ctrl" : "kiv-sim";
      EXPECT_EQ (refused.err, name + ": Cannot write device file " + device.path () +
                                ": Permission denied\n");
      EXPECT_EQ (device.read (), before);
    }
}

// A send removes the hidden FIFOs that readers killed while they
// registered left (of a process that has gone), and names a reader that it
// cannot reach rather than saying that none waits.
TEST (KivSim, ASendTidiesAbandonedFifosAndNamesAReaderItCannotReach)
{
  Device device (camera ());
  std::string readers = device.path () + ".d/input1.readers";
  ASSERT_EQ (g_mkdir_with_parents (readers.c_str (), 0755), 0);
  pid_t gone = fork ();
  if (gone == 0)
    _exit (0);
  ASSERT_EQ (waitpid (gone, nullptr, 0), gone);
  std::string abandoned = readers + "/." + std::to_string (gone) + ".0badf00d.new";
  std::string registering = readers + "/." + std::to_string (getpid ()) + ".0badf00d.new";
  // Hidden entries of the gone process that a reader does not leave stay.
  const std::vector<std::string> others = {
    readers + "/." + std::to_string (gone) + ".0badf00d",
    readers + "/." + std::to_string (gone) + ".0badf00d.new.old" };
  for (const std::string &fifo : { abandoned, registering, others[0], others[1] })
    ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);

  // A registered FIFO that no process holds open has lost its reader.
  std::string gone_reader = readers + "/" + std::to_string (gone) + ".0badf00d";
  ASSERT_EQ (mkfifo (gone_reader.c_str (), 0600), 0);

  Result result = run_sim (device, { "event", "1", R"({"type": "lost"})" });
  EXPECT_EQ (result.err, "kiv-sim: No program is waiting for events of input 1\n");
  EXPECT_FALSE (g_file_test (abandoned.c_str (), G_FILE_TEST_EXISTS));
  EXPECT_FALSE (g_file_test (gone_reader.c_str (), G_FILE_TEST_EXISTS));
  for (const std::string &kept : { registering, others[0], others[1] })
    EXPECT_TRUE (g_file_test (kept.c_str (), G_FILE_TEST_EXISTS)) << kept;

  std::string unreachable = readers + "/1.0badf00d";
  ASSERT_EQ (symlink ("elsewhere", unreachable.c_str ()), 0);
  result = run_sim (device, { "event", "1", R"({"type": "lost"})" });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "kiv-sim: The event did not reach 1 of the programs waiting for events "
                         "of input 1: cannot write to the FIFO " + unreachable +
                         ": Too many levels of symbolic links\n");
}

// A reader whose FIFO is full loses the event, and the send says so, also
// when it is the only reader.
TEST (KivSim, ASendToAFullFifoFails)
{
  Device device (camera ());
  std::string readers = device.path () + ".d/input1.readers";
  ASSERT_EQ (g_mkdir_with_parents (readers.c_str (), 0755), 0);
  std::string fifo = readers + "/" + std::to_string (getpid ()) + ".0badf00d";
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  int fd = open (fifo.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE (fd, 0);
  // Full to the last byte: a write of less than PIPE_BUF bytes goes in whole
  // or not at all.
  const std::string line (1000, 'x');
  for (size_t size : { line.size (), size_t (1) })
    while (write (fd, line.data (), size) > 0)
      ;
  Result result = run_sim (device, { "event", "1", R"({"type": "lost"})" });
  EXPECT_EQ (result.status, 1);
  EXPECT_EQ (result.err, "kiv-sim: The event did not reach 1 of the programs waiting for events "
                         "of input 1: their FIFO is full\n");
  close (fd);
}

TEST (KivSimLive, ARotationWaitEndsWhenKivSimSetsTheRotation)
{
  Device device (camera ());
  Process tool (device, { "--wait-rotation", "180" });
  ASSERT_TRUE (wait_for_call (device, "input_get_default_rotation 1"));
  EXPECT_TRUE (tool.running ());
  EXPECT_EQ (run_sim (device, { "rotation", "1", "180" }).status, 0);
  Result result = tool.finish ();
  EXPECT_EQ (result.status, 0);
  EXPECT_EQ (result.out, "");
  EXPECT_EQ (result.err, "");
}

}  // namespace
