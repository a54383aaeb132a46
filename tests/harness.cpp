// SPDX-License-Identifier: LGPL-2.1-or-later
#include "harness.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

namespace kiv_test {

namespace {

// Monotonic, so that setting the system clock cannot stretch or cut short the deadlines that the
// waits below compute from it.
long long now_ms ()
{
  return g_get_monotonic_time () / 1000;
}

// The command that starts the tool, or the program asked for: the wrapper
// (qemu-arm for a cross build), then the program, under another file name
// when asked.
std::vector<std::string> command_line (const Device &device,
                                       const std::vector<std::string> &args,
                                       const RunOptions &options)
{
  std::vector<std::string> argv = wrapper_words ();
  std::string program = options.program.empty () ? tool_path () : options.program;
  if (!options.program_name.empty ()) {
    std::string link = device.dir () + "/" + options.program_name;
    // An earlier run on the same device may have left this link, and symlink fails when the name
    // is taken. A name not there is no error here.
    g_unlink (link.c_str ());
    if (symlink (program.c_str (), link.c_str ()) != 0)
      throw std::runtime_error ("cannot link " + link);
    program = link;
  }
  argv.push_back (program);
  argv.insert (argv.end (), args.begin (), args.end ());
  return argv;
}

// Points standard output where asked; out is the file that collects it,
// piped the write end of the test's pipe.
bool redirect_output (Output output, int out, int piped)
{
  // Runs in the child between fork and exec, so a failure is returned rather than thrown, and the
  // child then exits with 126.
  switch (output) {
  case Output::collected:
    return dup2 (out, 1) == 1;
  case Output::pipe:
    // The pipe's own descriptors are close-on-exec, but the copy that dup2 makes is not, so
    // descriptor 1 stays open in the program.
    return dup2 (piped, 1) == 1 && close (piped) == 0;
  case Output::full: {
    // Linux fails each write to this device with ENOSPC, as a full disk would.
    int full = open ("/dev/full", O_WRONLY);
    return full >= 0 && dup2 (full, 1) == 1 && close (full) == 0;
  }
  case Output::broken_pipe: {
    int ends[2];
    if (pipe (ends) != 0)
      return false;
    // With no reader left, a write raises SIGPIPE. An ignored signal stays ignored across exec, so
    // the program gets EPIPE from its write instead of being killed.
    close (ends[0]);
    signal (SIGPIPE, SIG_IGN);
    return dup2 (ends[1], 1) == 1 && close (ends[1]) == 0;
  }
  }
  return false;
}

}  // namespace

std::string test_variable (const char *name)
{
  const char *value = g_getenv (name);
  if (!value)
    throw std::runtime_error (std::string (name) +
                              " is not set; run the suites with meson test, or a suite's "
                              "program in meson devenv -C BUILD-FOLDER");
  return value;
}

std::string tool_path ()
{
  return test_variable ("KIV_TOOL");
}

// Split by shell quoting rules: qemu-arm -L "/a b" gives three words. Unset or empty gives no
// words, which preload_env takes to mean that the tool runs directly.
std::vector<std::string> wrapper_words ()
{
  std::vector<std::string> words;
  const char *wrapper = g_getenv ("KIV_TEST_WRAPPER");
  if (!wrapper || !*wrapper)
    return words;
  gchar **parsed = nullptr;
  if (!g_shell_parse_argv (wrapper, nullptr, &parsed, nullptr))
    throw std::runtime_error ("bad KIV_TEST_WRAPPER");
  for (gchar **word = parsed; *word; word++)
    words.emplace_back (*word);
  g_strfreev (parsed);
  return words;
}

// A file that cannot be read gives the same empty text as an empty one. Callers lean on this: a
// log not yet written has no lines, and a process that is gone has no state.
std::string read_file (const std::string &path)
{
  gchar *content = nullptr;
  gsize length = 0;
  if (!g_file_get_contents (path.c_str (), &content, &length, nullptr))
    return "";
  std::string text (content, length);
  g_free (content);
  return text;
}

// A newline ends a line rather than separating two: "a\n\nb\n" gives "a", "" and "b", with no
// empty line at the end. A last line without a newline still counts, as the missing find result is
// cut to the text's size.
std::vector<std::string> lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size ();) {
    size_t end = std::min (text.find ('\n', start), text.size ());
    lines.push_back (text.substr (start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string example_device (const std::string &file_name)
{
  return read_file (test_variable ("KIV_TEST_DEVICES") + "/" + file_name);
}

void write_file (const std::string &path, const std::string &content)
{
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out)
    throw std::runtime_error ("cannot write " + path);
}

Device::Device (const std::string &json)
{
  gchar *dir = g_dir_make_tmp ("kiv-test-XXXXXX", nullptr);
  if (!dir)
    throw std::runtime_error ("cannot make a temporary folder");
  dir_ = dir;
  g_free (dir);
  write (json);
}

Device::~Device ()
{
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the whole test program.
  std::filesystem::remove_all (dir_, ignored);
}

std::string Device::read () const
{
  return read_file (path ());
}

void Device::write (const std::string &json) const
{
  write_file (path (), json);
}

std::vector<std::string> Device::log () const
{
  return lines_of (read_file (log_path ()));
}

void Device::clear_log () const
{
  g_unlink (log_path ().c_str ());
}

void Device::share () const
{
  // The log is made here, ahead of the run, so that its mode can be set for other users too. The
  // umask trims the mode given to open, hence the fchmod after it.
  int log = open (log_path ().c_str (), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (log < 0 || fchmod (log, 0666) != 0 || close (log) != 0 ||
      chmod (dir_.c_str (), 0777) != 0 || chmod (path ().c_str (), 0666) != 0)
    throw std::runtime_error ("cannot share " + dir_);
}

User unprivileged_user ()
{
  if (geteuid () != 0)
    return { geteuid (), getegid () };
  const struct passwd *nobody = getpwnam ("nobody");
  return nobody ? User { nobody->pw_uid, nobody->pw_gid } : User { 65534, 65534 };
}

// The order matters: once the user id is given up, the process may no longer change its groups.
// Setting the real, effective and saved ids together leaves no way back to root. A caller that is
// not root changes nothing and gets true.
bool become_unprivileged ()
{
  User user = unprivileged_user ();
  if (geteuid () == user.uid)
    return true;
  return setgroups (0, nullptr) == 0 && setresgid (user.gid, user.gid, user.gid) == 0 &&
         setresuid (user.uid, user.uid, user.uid) == 0;
}

Process::Process (const Device &device, const std::vector<std::string> &args,
                  const RunOptions &options)
    : device_ (device)
{
  // Counts the runs of the whole test program, so that several processes on one device keep
  // separate output files, such as run1.out and run2.out.
  static int serial;
  std::string stem = device.dir () + "/run" + std::to_string (++serial);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";
  // Built before the fork, so that an exception from it reaches the test and not a copy of the
  // test in the child.
  std::vector<std::string> argv = command_line (device, args, options);
  int ends[2] = { -1, -1 };
  if (options.output == Output::pipe && pipe2 (ends, O_CLOEXEC) != 0)
    throw std::runtime_error ("pipe failed");

  pid_ = fork ();
  if (pid_ < 0)
    throw std::runtime_error ("fork failed");
  if (pid_ == 0) {
    setenv ("KIV_SIM_DEVICE", device.path ().c_str (), 1);
    setenv ("KIV_SIM_LOG", device.log_path ().c_str (), 1);
    // Makes a GLib critical end the program by a signal, so a misuse of the library shows in the
    // status and not just as a line on stderr.
    setenv ("G_DEBUG", "fatal-criticals", 1);
    setenv ("LC_ALL", "C", 1);
    // Set after the defaults above, so a test can replace them, G_DEBUG included.
    for (const auto &[name, value] : options.env)
      setenv (name.c_str (), value.c_str (), 1);
    int in = open ("/dev/null", O_RDONLY);
    int out = open (out_path_.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open (err_path_.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves with _exit throughout: exit would run the test program's exit handlers and
    // flush its buffered output a second time.
    if (in < 0 || out < 0 || err < 0 || !redirect_output (options.output, out, ends[1]))
      _exit (126);
    dup2 (in, 0);
    // Merged output shares one open file and thus one offset with collected standard output, so
    // the two streams land in the order written and do not overwrite each other.
    dup2 (options.merge_output ? out : err, 2);
    for (int fd : { in, out, err })
      if (fd > 2)
        close (fd);
    // Comes after the redirections, so that a test can start the program with a standard
    // descriptor closed.
    for (int fd : options.closed)
      close (fd);
    // Comes after the output files are opened, since the unprivileged user may have no right to
    // create them in the device's folder.
    if (options.unprivileged && !become_unprivileged ())
      _exit (126);
    std::vector<char *> cargv;
    for (auto &arg : argv)
      cargv.push_back (arg.data ());
    cargv.push_back (nullptr);
    // Returns only on failure; 127 is then the status a shell gives for a command it cannot run.
    execvp (cargv[0], cargv.data ());
    _exit (127);
  }
  if (ends[1] >= 0) {
    // The parent's copy of the write end must go, or the pipe would never report its end. The read
    // end does not block, so out() takes what is there and returns.
    close (ends[1]);
    out_pipe_ = ends[0];
    fcntl (out_pipe_, F_SETFL, O_NONBLOCK);
  }
}

Process::~Process ()
{
  // A process that the test did not finish is killed and reaped here, so that none outlives its
  // Process.
  if (running ()) {
    kill (pid_, SIGKILL);
    waitpid (pid_, &status_, 0);
  }
  if (out_pipe_ >= 0)
    close (out_pipe_);
}

std::string Process::out () const
{
  if (out_pipe_ < 0)
    return read_file (out_path_);
  // Reading empties the pipe, so the text is kept in piped_ and each call returns everything since
  // the start, as it does for the file.
  std::array<char, 4096> buffer;
  for (ssize_t got; (got = read (out_pipe_, buffer.data (), buffer.size ())) > 0;)
    piped_.append (buffer.data (), static_cast<size_t> (got));
  return piped_;
}

std::string Process::err () const
{
  return read_file (err_path_);
}

bool Process::wait_for_out (const std::string &text, int timeout_ms) const
{
  long long deadline = now_ms () + timeout_ms;
  while (out ().find (text) == std::string::npos) {
    // The program may have written the text between the last look and its end, so the output is
    // looked at once more before giving up.
    if (now_ms () > deadline || !const_cast<Process *> (this)->running ())
      return out ().find (text) != std::string::npos;
    g_usleep (5000);
  }
  return true;
}

void Process::signal (int signo) const
{
  kill (pid_, signo);
}

bool Process::running ()
{
  // A status of -1 means not yet reaped. waitpid hands over a child's status just once, so it is
  // kept for finish() and later calls return early.
  if (status_ != -1)
    return false;
  int status;
  pid_t done = waitpid (pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = status;
    return false;
  }
  return done == 0;
}

Result Process::finish (int timeout_ms)
{
  long long deadline = now_ms () + timeout_ms;
  while (running ()) {
    if (now_ms () > deadline) {
      // A run that outlasts its time is killed, and the result then shows 128 + 9 = 137.
      kill (pid_, SIGKILL);
      waitpid (pid_, &status_, 0);
      break;
    }
    if (out_pipe_ >= 0)
      out ();  // a full pipe would hold the program up
    g_usleep (2000);
  }
  Result result;
  if (WIFEXITED (status_))
    result.status = WEXITSTATUS (status_);
  else if (WIFSIGNALED (status_))
    result.status = 128 + WTERMSIG (status_);
  result.out = out ();
  result.err = err ();
  result.log = device_.log ();
  return result;
}

// A log line is the operation's name, then its arguments after a blank.
static bool records (const std::string &line, const std::string &op)
{
  // Compares the whole first word: "input_new 1" records "input_new" but not "input". A line with
  // no blank is compared in full.
  return line.compare (0, line.find (' '), op) == 0;
}

std::vector<std::string> calls_of (const std::vector<std::string> &log, const std::string &op)
{
  return calls_of_any (log, { op });
}

std::vector<std::string> calls_of_any (const std::vector<std::string> &log,
                                       const std::vector<std::string> &ops)
{
  std::vector<std::string> calls;
  // The calls come out in the log's order, not that of ops, and the break keeps a line from being
  // listed twice when ops repeats a name.
  for (const auto &line : log)
    for (const auto &op : ops)
      if (records (line, op)) {
        calls.push_back (line);
        break;
      }
  return calls;
}

namespace {

// The state letter of /proc/PID/stat, after the program's name (which may
// hold anything, a ')' too); 0 when the process is gone.
char state_of (pid_t pid)
{
  // The last ')' ends the name: for "12 (a) b) S 1" the letter is S, two characters after it.
  std::string stat = read_file ("/proc/" + std::to_string (pid) + "/stat");
  size_t name_end = stat.rfind (')');
  return name_end == std::string::npos || name_end + 2 >= stat.size () ? 0 : stat[name_end + 2];
}

// Whether a signal is pending for the process that it does not block.
bool takes_a_pending_signal (pid_t pid)
{
  // Hexadecimal masks in which signal n is bit n - 1, so SIGTERM (15) shows as 4000. A pending
  // signal may wait on the thread or on the process, so both masks count.
  unsigned long long thread = 0, process = 0, blocked = 0;
  for (const std::string &line :
       lines_of (read_file ("/proc/" + std::to_string (pid) + "/status"))) {
    const std::pair<const char *, unsigned long long *> fields[] = {
      { "SigPnd:", &thread }, { "ShdPnd:", &process }, { "SigBlk:", &blocked } };
    for (const auto &[name, value] : fields)
      if (line.rfind (name, 0) == 0)
        *value = std::stoull (line.substr (strlen (name)), nullptr, 16);
  }
  return ((thread | process) & ~blocked) != 0;
}

}  // namespace

bool wait_for_state (pid_t pid, char state, int timeout_ms)
{
  long long deadline = now_ms () + timeout_ms;
  // The state alone is not enough: a process can still show as sleeping while a signal just sent
  // is about to wake it.
  while (state_of (pid) != state || takes_a_pending_signal (pid)) {
    if (now_ms () > deadline)
      return false;
    g_usleep (1000);
  }
  return true;
}

bool wait_for_call (const Device &device, const std::string &line, int timeout_ms)
{
  long long deadline = now_ms () + timeout_ms;
  for (;;) {
    // The whole log is searched for the exact line, so a call logged before this wait began counts
    // too, unless the log was cleared.
    for (const auto &logged : device.log ())
      if (logged == line)
        return true;
    if (now_ms () > deadline)
      return false;
    g_usleep (5000);
  }
}

std::pair<std::string, std::string> preload_env (const std::string &library)
{
  // Under the wrapper, LD_PRELOAD itself would act on qemu, a program of the host; QEMU_SET_ENV
  // passes the variable to the emulated program instead.
  if (!wrapper_words ().empty ())
    return { "QEMU_SET_ENV", "LD_PRELOAD=" + library };
  return { "LD_PRELOAD", library };
}

bool send_event (const Device &device, unsigned input, const std::string &event,
                 int timeout_ms)
{
  // Every program waiting for the input's events has a FIFO of its own in
  // this folder, and the event goes into each, as kiv-sim event sends it.
  std::string folder = device.path () + ".d/input" + std::to_string (input) + ".readers";
  std::string line = event + "\n";
  long long deadline = now_ms () + timeout_ms;
  for (;;) {
    int reached = 0;
    if (GDir *dir = g_dir_open (folder.c_str (), 0, nullptr)) {
      while (const char *name = g_dir_read_name (dir)) {
        // Without a reader, opening a FIFO for writing without blocking
        // fails (ENXIO); a hidden name is a FIFO not yet registered.
        int fd = name[0] == '.' ? -1
                                : open ((folder + "/" + name).c_str (),
                                        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
          continue;
        // One line is shorter than PIPE_BUF, so it goes in whole or not at all.
        if (write (fd, line.data (), line.size ()) == static_cast<ssize_t> (line.size ()))
          reached++;
        close (fd);
      }
      g_dir_close (dir);
    }
    // One reader reached is enough, and the event is not sent again: a program that starts waiting
    // later does not get it.
    if (reached > 0)
      return true;
    if (now_ms () > deadline)
      return false;
    g_usleep (5000);
  }
}

Result run_tool (const Device &device, const std::vector<std::string> &args,
                 const RunOptions &options)
{
  // The log is appended to across runs, so it is cleared first and the result holds the calls of
  // this run alone. A Process made directly does not do this.
  device.clear_log ();
  Process process (device, args, options);
  return process.finish (options.timeout_ms);
}

RunOptions program_options (const char *variable)
{
  RunOptions options;
  options.program = test_variable (variable);
  return options;
}

Result run_program (const char *variable, const Device &device, const Args &args,
                    const Env &env)
{
  RunOptions options = program_options (variable);
  options.env = env;
  return run_tool (device, args, options);
}

}  // namespace kiv_test
