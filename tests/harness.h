// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs kiv-input-ctrl against a device file made inside a test, and
// collects what it printed, how it ended and what it asked of the library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kiv_test {

using Args = std::vector<std::string>;   // a program's arguments
using Lines = std::vector<std::string>;  // lines of output or of a call log
using Env = std::vector<std::pair<std::string, std::string>>;  // variables and their values

// A temporary folder holding device.json; removed with everything in it.
class Device {
public:
  explicit Device (const std::string &json);
  ~Device ();
  Device (const Device &) = delete;
  Device &operator= (const Device &) = delete;

  const std::string &dir () const { return dir_; }
  std::string path () const { return dir_ + "/device.json"; }
  std::string log_path () const { return dir_ + "/calls.log"; }
  std::string read () const;                    // the device file as it is now
  void write (const std::string &json) const;   // replace the device file
  std::vector<std::string> log () const;        // call log lines so far
  void clear_log () const;
  // Opens the folder, the device file and the call log to every user, for
  // a test that runs as unprivileged_user ().
  void share () const;

private:
  std::string dir_;
};

struct Result {
  int status = -1;          // exit status, or 128 + signal number
  std::string out;          // standard output
  std::string err;          // standard error
  std::vector<std::string> log;  // call log of this run
};

// Where standard output goes.
enum class Output {
  collected,    // a file whose content the result holds
  full,         // /dev/full: every write fails
  broken_pipe,  // a pipe whose reader has gone, SIGPIPE ignored as services run
  pipe,         // a pipe that the test reads while the program runs (Process)
};

struct RunOptions {
  std::string program_name;  // run the tool under this file name (a link)
  Env env;                   // extra variables
  int timeout_ms = 30000;    // killed with SIGKILL after this
  std::string program;       // run this program instead of the tool
  bool merge_output = false; // standard error into standard output, as on a terminal
  Output output = Output::collected;
  std::vector<int> closed;   // standard descriptors closed when the program starts
  bool unprivileged = false; // run as unprivileged_user ()
};

// A tool process running in the background; its output goes to files in the
// device folder so that a test can look at it while it runs.
class Process {
public:
  Process (const Device &device, const std::vector<std::string> &args,
           const RunOptions &options = {});
  ~Process ();  // kills the process if it still runs
  Process (const Process &) = delete;
  Process &operator= (const Process &) = delete;

  pid_t pid () const { return pid_; }
  std::string out () const;  // what it has printed so far
  std::string err () const;
  // Waits until standard output contains text; false on timeout or exit.
  bool wait_for_out (const std::string &text, int timeout_ms = 10000) const;
  void signal (int signo) const;
  bool running ();
  // Waits for the end (killing it after timeout_ms) and collects the result.
  Result finish (int timeout_ms = 30000);

private:
  const Device &device_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
  int out_pipe_ = -1;             // the read end, with Output::pipe
  mutable std::string piped_;     // what has been read from it
};

// A user without privileges, for tests that concern rights: nobody when
// the suites run as root, else the user who runs them. The kernel treats
// it as outside every file's group but its own.
struct User {
  uid_t uid;
  gid_t gid;
};
User unprivileged_user ();
// Makes the calling process unprivileged_user (), with no supplementary
// groups; false when it cannot.
bool become_unprivileged ();

Result run_tool (const Device &device, const std::vector<std::string> &args,
                 const RunOptions &options = {});

// Options that run the program that a variable of the suites' environment
// names ("KIV_SIM", "KIV_RECORD") in place of the tool.
RunOptions program_options (const char *variable);
// Runs that program, with extra variables.
Result run_program (const char *variable, const Device &device, const Args &args,
                    const Env &env = {});

// A variable of the suites' environment, which meson test and meson devenv
// set; a missing one ends the test with an error that says so.
std::string test_variable (const char *name);
// The path of the built tool (KIV_TOOL from the test environment).
std::string tool_path ();
// The words of the wrapper that starts every program (KIV_TEST_WRAPPER,
// qemu-arm in a cross build); none when programs run as they are.
std::vector<std::string> wrapper_words ();

// The lines of a call log that record operation op ("input_set_settings").
std::vector<std::string> calls_of (const std::vector<std::string> &log, const std::string &op);
// The lines that record any of the operations ops, in log order.
std::vector<std::string> calls_of_any (const std::vector<std::string> &log,
                                       const std::vector<std::string> &ops);
// Waits until the device's call log holds this line; false on timeout.
bool wait_for_call (const Device &device, const std::string &line, int timeout_ms = 10000);

// Waits until process pid is in state ('S': asleep in a blocking call, 'T':
// stopped) with no signal pending that it would take; false on timeout.
// A test waits so on another process's state rather than guessing at it
// with a sleep.
bool wait_for_state (pid_t pid, char state, int timeout_ms = 10000);

// The variable that makes the tool's dynamic loader preload library: under
// the qemu wrapper it must reach the emulated program's loader, not qemu's.
std::pair<std::string, std::string> preload_env (const std::string &library);

// Injects an event into the event FIFO of every program waiting for input's
// events, as one JSON line, once one waits; false when none does within
// timeout_ms.
bool send_event (const Device &device, unsigned input, const std::string &event,
                 int timeout_ms = 10000);

// The content of a file; empty when it cannot be read (a call log that
// the library has not begun).
std::string read_file (const std::string &path);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of (const std::string &text);
void write_file (const std::string &path, const std::string &content);
// The text of a shipped device file ("norv.json"), from the folder that
// KIV_TEST_DEVICES names.
std::string example_device (const std::string &file_name);

}  // namespace kiv_test
