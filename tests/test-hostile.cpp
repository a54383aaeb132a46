// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile command lines: random runs of the tool built from the options of
// every platform (so that many are unknown to the device at hand), with
// values that no script should pass: huge and negative numbers, empty and
// 64 KiB texts, bytes that are not UTF-8, printf directives, broken
// dictionaries for --list, too many --select keys, options given hundreds
// of times. Some runs have standard output on /dev/full, where every write
// fails, and some have it closed. Whatever the line, a run ends with status
// 0, 1 or 255; status 1 with exactly one "kiv-input-ctrl: " line, the last
// one; status 0 with nothing on standard error; 255 without such a line. No
// run may crash, hang, trip a sanitizer, write into the library's call log
// or leave a device file that the library cannot load again.
//
// The runs come from a seed that is printed at the start and with every
// failure. KIV_TEST_SEED replays a seed, KIV_HOSTILE_RUNS asks for more or
// fewer runs. Each lane of runs has its own random stream and devices, so a
// seed replays the same runs however the lanes interleave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glib.h>

#include "devices.h"
#include "harness.h"
#include "options.h"

using namespace kiv_test;

namespace {

// Lanes run side by side, each one tool at a time.
constexpr int lane_count = 2;
// Runs on one device before a fresh one is made and the old one checked.
constexpr int runs_per_device = 50;
// Room left for the arguments, well inside the kernel's limit on a command
// line; a single argument may have 128 KiB.
constexpr size_t argument_budget = 1 << 20;
constexpr size_t long_text = 64 * 1024;

// The sanitizer build is where this test matters most; under qemu every
// start costs a tenth of a second.
int default_runs ()
{
#if defined(__SANITIZE_ADDRESS__)
  return 3000;
#else
  return wrapper_words ().empty () ? 600 : 150;
#endif
}

guint32 number_from_env (const char *name, guint32 otherwise)
{
  const char *text = g_getenv (name);
  return text && *text ? static_cast<guint32> (g_ascii_strtoull (text, nullptr, 10)) : otherwise;
}

// ------------------------------------------------------------------ devices

// Every input answers the rotation query with 0, so that "--wait-rotation 0"
// matches at once; every wait gives up at once, so that no run waits long.
std::string hostile_device (const std::string &system_info, const std::vector<std::string> &faults)
{
  const std::string quick = R"("rotation_script": [0], "start_timeout_ms": 0)";
  const std::string input0 = input_json (
      0,
      R"("running": true, "resolution": [1920, 1080], "framerate.max": 30.0, )"
      R"("crop.possible": true, "sensor.control": true, "user_encode.possible": true, )"
      R"("sensor.offset.possible": true, "sensor_name0": "imx274")",
      R"("settings": {"framerate": 30.0, "wdr_mode": 0}, "rotation": {"default": 0}, )"
      R"("palette": {}, "crop": [0, 0, 1920, 1080], )"
      R"("resolution": {"": [1920, 1080], "main": [1920, 1080]}, )"
      R"("resolution_unrotated": {"": [1920, 1080]}, )" + quick);
  const std::string input1 =
      input_json (1, R"("running": false, "sensor.control": false)", quick);
  const std::string input2 = input_json (
      2,
      R"("running": true, "framerate.max": 25.0, "sensor.control": true, )"
      R"("sensor_name0": "imx334", "sensor_name1": "imx334", "sensor_name3": "%s%n")",
      R"("palette": {"black": 16}, "resolution": {"second": [1280, 720]}, )" + quick);
  return device_json (system_info, { input0, input1, input2 }, faults,
                      R"("channels": [0, 1, 2, 7])");
}

// The operations that may fail once in a while; a failing start-up would
// make every run of the device end the same way.
const char *const fallible_ops[] = {
  "channel_get_filtered", "channel_get_info",  "input_new",
  "input_get_info",       "input_get_settings", "input_get_rotation",
  "input_get_palette",    "input_set_settings", "input_set_palette",
  "input_start",          "input_stop",         "input_wait_for_started",
  "input_get_crop",       "input_get_resolution", "input_get_resolution_unrotated",
};

const std::string *const platforms[] = { &ambarella, &ambarella_s6lm, &norv };

// ----------------------------------------------------------------- values

class Random {
public:
  explicit Random (std::seed_seq &seeds) : engine_ (seeds) {}
  // A number from 0 to n - 1; the same on every host for the same seed.
  size_t below (size_t n) { return static_cast<size_t> (engine_ () % n); }
  bool one_in (size_t n) { return below (n) == 0; }
  template <typename T, size_t n> const T &pick (const T (&items)[n]) { return items[below (n)]; }
  template <typename T> const T &pick (const std::vector<T> &items)
  {
    return items[below (items.size ())];
  }

private:
  std::mt19937_64 engine_;
};

const char *const numbers[] = {
  "0", "1", "-1", "2", "90", "180", "270", "359", "2147483647", "2147483648", "-2147483648",
  "-2147483649", "4294967295", "4294967296", "-4294967296", "9223372036854775807",
  "9223372036854775808", "-9223372036854775809", "99999999999999999999999999999", "0x7fffffff",
  "0xffffffff", "0x100000000", "-0x80000000", "0b101", "0B2", "010", "08", "0x", "+", "-", "--1",
  "+-1", " 42", "42 ", "42abc", "1e3", "1e999", "-1e999", "1e-999", "nan", "-nan", "inf",
  "-infinity", "0x1p3", "29.97", "29,97", "-0", "-0.0", ".5", "5.", "1.7976931348623157e308",
  "4.9e-324",
};

// Values that the rotation wait may get: none of them a positive number,
// which would wait ten seconds for a rotation that never comes.
const char *const rotation_waits[] = {
  "0", "-1", "-2", "-2147483648", "00", "+0", "-0", " 0", "0x0", "2147483648", "-2147483649",
  "99999999999999999999", "1.5", "0,5", "", "x", "1e2", "0x", "%d",
};

const char *const words[] = {
  "", " ", "main", "second", "true", "false", "yes", "no", "TRUE", "off", "linear", "dol2",
  "sensor", "auto", "KIV_WDR_MODE_OFF", "%s%n", "%n%n%n%n", "%s%s%s%s%s%s%s%s", "%99999999d",
  "%.99999f", "%*.*s", "%ls", "%1$n", "\t", "\r", "\x1b[1m", "\x01", "\xff", "\xc3\x28",
  "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "gr\u00f6\u00dfe",
  "\u202eevil", "'", "\"", "\\", "<", "{", "@", "-", "--", "=",
};

const char *const filters[] = {
  "{}", "{'key': <'input'>}", "{'key': <'output'>, 'id': <uint32 3>}", "@a{sv} {}",
  "{'a': <@mv nothing>}", "{'': <''>}", "{'a': <{'b': <{'c': <1>}>}>}", "", "{", "}", "{'a'",
  "{'a':", "{'a': <>}", "{'a': 1}", "[1]", "{} x", "{'a': <1>, 'a': <2>}", "<", "@", "@a{sv}",
  "@x 1", "{'a': <@as [1]>}", "{'\\u0000': <1>}", "{'a': <'\\xff'>}", "{1: <1>}",
  "{'a': <int32 99999999999>}", "%s%n", "{'a': <'%s%n'>}", "\xff", "{'\xff': <1>}",
};

// Keys that the inputs' maps hold, and some that no map holds.
const char *const keys[] = {
  "running", "framerate", "framerate.max", "resolution", "crop.possible", "sensor.control",
  "sensor_name0", "sensor_name3", "wdr_mode", "default", "black", "", " ", "absent", "%s%n",
  "\xff", "gr\u00f6\u00dfe",
};

const char *const noise[] = {
  "-", "--", "---", "--=", "-=", "--wait", "--inputs", "--input-", "-Z", "-0", "-%s", "--%n",
  "--help-", "--help-gtk", "-?", "--help-bogus", "word", "%s%n", "\xff", "--\xff", "-\xff",
  "--list-", "--=1",
};

// What a run needs of an option.
struct Option {
  std::string long_name;
  char short_name;
  Kind kind;
};

// The options of all platforms but "--wait-events", which waits for ever,
// then the parser's help options.
const std::vector<Option> vocabulary = [] {
  std::vector<Option> options;
  for (const auto &option : all_options)
    if (option.long_name != "wait-events")
      options.push_back ({ option.long_name, option.short_name, option.kind });
  options.push_back ({ "help", 'h', Kind::flag });
  for (const char *help : { "help-all", "help-main", "help-debug" })
    options.push_back ({ help, 0, Kind::flag });
  return options;
}();

// The flags that may be bundled behind one dash ("-spSI").
const char bundled_flags[] = "spqSIPh";

// Makes one hostile command line at a time from a random stream.
class CommandLines {
public:
  explicit CommandLines (Random &random) : random_ (random) {}

  Lines next ()
  {
    args_.clear ();
    used_ = 0;
    const size_t count = random_.below (12);
    for (size_t i = 0; i < count; i++)
      add_something ();
    return args_;
  }

private:
  // An option goes in with its value or not at all, so that a dropped
  // value never lets the next argument pass for it.
  void add (const Lines &option)
  {
    size_t size = 0;
    for (const auto &arg : option)
      size += arg.size () + sizeof (char *) + 1;
    if (used_ + size > argument_budget)
      return;
    used_ += size;
    args_.insert (args_.end (), option.begin (), option.end ());
  }

  void add_something ()
  {
    if (random_.one_in (12))
      add ({ random_.pick (noise) });
    else if (random_.one_in (12))
      add ({ bundle () });
    else if (random_.one_in (15))
      add_many_times (random_.pick (vocabulary));
    else
      add (option (random_.pick (vocabulary)));
  }

  std::string bundle ()
  {
    std::string bundle = "-";
    for (size_t n = 1 + random_.below (5); n > 0; n--)
      bundle += bundled_flags[random_.below (sizeof bundled_flags - 1)];
    return bundle;
  }

  // The same option, with short values, hundreds of times.
  void add_many_times (const Option &repeated)
  {
    repeating_ = true;
    for (size_t n = 50 + random_.below (250); n > 0; n--)
      add (option (repeated));
    repeating_ = false;
  }

  Lines option (const Option &option)
  {
    const bool short_form = option.short_name && random_.one_in (2);
    const std::string name =
        short_form ? std::string ("-") + option.short_name : "--" + option.long_name;
    if (option.kind == Kind::flag || (option.kind == Kind::list && random_.one_in (3)))
      return { name };
    const std::string value = value_of (option.kind);
    // "--name=value" keeps a value that begins with a dash a value.
    if (!short_form && random_.one_in (2))
      return { name + "=" + value };
    return { name, value };
  }

  std::string value_of (Kind kind)
  {
    if (kind == Kind::rotation_wait)
      return random_.pick (rotation_waits);
    if (random_.one_in (4))
      return any_text ();
    switch (kind) {
    case Kind::input:
      return random_.one_in (2) ? std::to_string (random_.below (4)) : random_.pick (numbers);
    case Kind::number:
    case Kind::fraction:
      return random_.one_in (4) ? random_number () : random_.pick (numbers);
    case Kind::list:
      return random_.one_in (6) ? nested_filter () : random_.pick (filters);
    case Kind::select:
      return select_keys ();
    default:
      return random_.pick (words);
    }
  }

  std::string random_number ()
  {
    std::string text = random_.one_in (2) ? "-" : "";
    for (size_t digits = 1 + random_.below (25); digits > 0; digits--)
      text += static_cast<char> ('0' + random_.below (10));
    return text;
  }

  // Any text: a word, bytes of any value but the line break, or 64 KiB
  // while the budget lasts.
  std::string any_text ()
  {
    if (!repeating_ && random_.one_in (6))
      return long_pattern ();
    if (random_.one_in (3)) {
      std::string bytes;
      for (size_t n = random_.below (40); n > 0; n--) {
        char byte = static_cast<char> (1 + random_.below (255));
        bytes += byte == '\n' ? '\xff' : byte;
      }
      return bytes;
    }
    return random_.pick (words);
  }

  std::string long_pattern ()
  {
    static const char *const units[] = { "A", "%s", "%n", "\xff", "\xc3\xa9", ",", "{", "[", "<" };
    const std::string unit = random_.pick (units);
    std::string text;
    while (text.size () < long_text)
      text += unit;
    return text;
  }

  // A dictionary nested deeper than any parser should follow, or cut off.
  std::string nested_filter ()
  {
    const size_t depth = 1 + random_.below (repeating_ ? 8 : long_text / 8);
    std::string text;
    for (size_t i = 0; i < depth; i++)
      text += "{'a': <";
    text += "1";
    if (random_.one_in (2))
      for (size_t i = 0; i < depth; i++)
        text += ">}";
    return text;
  }

  // Often more than the ten keys that the dump looks at; one argument may
  // not have more than 128 KiB, so one long key at most.
  std::string select_keys ()
  {
    std::string text;
    for (size_t n = random_.below (30); n > 0; n--) {
      const std::string key = random_.one_in (8) ? any_text () : random_.pick (keys);
      if (text.size () + key.size () > long_text + 1024)
        break;
      text += (text.empty () ? "" : ",") + key;
    }
    return text;
  }

  Random &random_;
  Lines args_;
  size_t used_ = 0;
  bool repeating_ = false;
};

// ---------------------------------------------------------------- checking

// Bytes outside printable ASCII as bash's $'\xHH'; a long argument is cut
// (the seed replays it whole).
std::string shell_quoted (const std::string &arg)
{
  static const char hex[] = "0123456789abcdef";
  std::string quoted = "$'";
  const size_t shown = std::min<size_t> (arg.size (), 120);
  for (size_t i = 0; i < shown; i++) {
    const auto byte = static_cast<unsigned char> (arg[i]);
    if (byte == '\'' || byte == '\\')
      quoted += std::string ("\\") + static_cast<char> (byte);
    else if (byte >= 0x20 && byte < 0x7f)
      quoted += static_cast<char> (byte);
    else
      quoted += std::string ("\\x") + hex[byte >> 4] + hex[byte & 15];
  }
  quoted += "'";
  if (shown < arg.size ())
    quoted += "...(" + std::to_string (arg.size ()) + " bytes)";
  return quoted;
}

std::string shell_line (const Lines &args)
{
  std::string line = "kiv-input-ctrl";
  for (const auto &arg : args)
    line += " " + shell_quoted (arg);
  return line;
}

std::string cut (const std::string &text)
{
  return text.size () <= 2000 ? text : text.substr (0, 2000) + "...";
}

const std::string die_prefix = "kiv-input-ctrl: ";

// Every line of the call log names an operation of the library.
bool is_call (const std::string &line)
{
  for (const char *prefix : { "system_", "channel_", "input_" })
    if (line.rfind (prefix, 0) == 0)
      return true;
  return false;
}

// What is wrong with how a run ended; empty when nothing is.
std::string fault_of (const Result &result)
{
  if (result.err.find ("Sanitizer") != std::string::npos ||
      result.err.find ("runtime error:") != std::string::npos)
    return "a sanitizer report";
  if (result.err.find ("WARNING **") != std::string::npos ||
      result.err.find ("CRITICAL **") != std::string::npos)
    return "a GLib warning";
  if (result.err.find ("device file") != std::string::npos)
    return "the device file no longer loads (after the previous run of this device)";
  if (!std::all_of (result.log.begin (), result.log.end (), is_call))
    return "a line in the call log that names no call";
  const Lines err = lines_of (result.err);
  const auto died = std::count_if (err.begin (), err.end (), [] (const std::string &line) {
    return line.compare (0, die_prefix.size (), die_prefix) == 0;
  });
  switch (result.status) {
  case 0:
    return result.err.empty () ? "" : "status 0 with a message on standard error";
  case 1:
    if (died != 1)
      return "status 1 with " + std::to_string (died) + " \"kiv-input-ctrl: \" lines";
    if (err.back ().compare (0, die_prefix.size (), die_prefix) != 0 || result.err.back () != '\n')
      return "status 1 without the \"kiv-input-ctrl: \" line last";
    return "";
  case 255:
    return died == 0 ? "" : "status 255 with a \"kiv-input-ctrl: \" line";
  default:
    return "status " + std::to_string (result.status);
  }
}

// ------------------------------------------------------------------- lanes

struct Failure {
  int lane;
  int run;
  std::string what;
};

// A series of runs on fresh devices, one run at a time.
class Lane {
public:
  Lane (guint32 seed, int lane, int runs)
      : seeds_{ seed, static_cast<guint32> (lane) }, random_ (seeds_), lines_ (random_),
        lane_ (lane), remaining_ (runs)
  {
  }

  bool done () const { return remaining_ == 0 && !process_; }

  // Starts the next run when none is under way; collects a finished one.
  // False when a run failed, which ends the lane.
  bool step (std::vector<Failure> &failures)
  {
    if (process_) {
      if (process_->running () && g_get_monotonic_time () < deadline_)
        return true;
      Result result = process_->finish (0);
      process_.reset ();
      const std::string fault = result.status == 137 && g_get_monotonic_time () >= deadline_
                                    ? "no end within the time limit"
                                    : fault_of (result);
      if (!fault.empty ()) {
        failures.push_back ({ lane_, run_, describe (fault, result) });
        remaining_ = 0;
        return false;
      }
      previous_ = args_;
    }
    if (remaining_ > 0)
      start_next ();
    return true;
  }

private:
  void start_next ()
  {
    // A device's last run is a plain one: it shows that the device loads.
    const bool closing = runs_on_device_ == runs_per_device || remaining_ == 1;
    if (runs_on_device_ > runs_per_device || !device_)
      new_device ();
    run_++;
    remaining_--;
    runs_on_device_++;
    args_ = closing ? Lines{ "-I" } : lines_.next ();
    options_ = {};
    options_.timeout_ms = timeout_ms;
    charset_ = random_.one_in (2);
    if (charset_)
      options_.env = { { "CHARSET", "UTF-8" } };
    // A closed standard output is opened on /dev/null by the tool, so that
    // the library's next file (the call log) does not get it.
    output_ = random_.below (8);
    if (output_ == 0)
      options_.output = Output::full;
    else if (output_ == 1)
      options_.closed = { 1 };
    device_before_ = device_->read ();
    // Each run's call log is read back when it ends: only its own.
    device_->clear_log ();
    deadline_ = g_get_monotonic_time () + timeout_ms * G_GINT64_CONSTANT (1000);
    process_ = std::make_unique<Process> (*device_, args_, options_);
  }

  void new_device ()
  {
    platform_ = random_.pick (platforms);
    std::vector<std::string> faults;
    if (random_.one_in (4)) {
      const std::string call = std::to_string (1 + random_.below (3));
      faults.push_back (fault_json (random_.pick (fallible_ops), "out of order",
                                    R"("call": )" + call +
                                        (random_.one_in (2) ? R"(, "error": false)" : "")));
    }
    device_.reset ();
    device_ = std::make_unique<Device> (hostile_device (*platform_, faults));
    runs_on_device_ = 0;
    previous_.clear ();
  }

  std::string describe (const std::string &fault, const Result &result) const
  {
    return fault + "\n  lane " + std::to_string (lane_) + ", run " + std::to_string (run_) +
           (charset_ ? ", CHARSET=UTF-8" : "") +
           (output_ == 0 ? ", >/dev/full" : output_ == 1 ? ", >&-" : "") +
           "\n  command line: " + shell_line (args_) +
           "\n  previous run on the device: " +
           (previous_.empty () ? "(none)" : shell_line (previous_)) +
           "\n  device before the run: " + cut (device_before_) +
           "\n  status: " + std::to_string (result.status) + "\n  standard output: " +
           cut (result.out) + "\n  standard error: " + cut (result.err);
  }

  static constexpr int timeout_ms = 60000;

  std::seed_seq seeds_;
  Random random_;
  CommandLines lines_;
  int lane_;
  int remaining_;
  int run_ = 0;
  int runs_on_device_ = 0;
  const std::string *platform_ = nullptr;
  std::unique_ptr<Device> device_;
  std::unique_ptr<Process> process_;
  gint64 deadline_ = 0;
  Lines args_, previous_;
  RunOptions options_;
  bool charset_ = false;
  size_t output_ = 2;  // 0: /dev/full, 1: closed, else collected
  std::string device_before_;
};

TEST (HostileCommandLines, EndWellAndLeaveTheDeviceLoadable)
{
  const guint32 seed = number_from_env ("KIV_TEST_SEED", g_random_int ());
  const int runs = static_cast<int> (number_from_env ("KIV_HOSTILE_RUNS", default_runs ()));
  std::cout << "KIV_TEST_SEED=" << seed << " KIV_HOSTILE_RUNS=" << runs << std::endl;
  RecordProperty ("seed", std::to_string (seed));

  std::vector<std::unique_ptr<Lane>> lanes;
  for (int lane = 0; lane < lane_count; lane++)
    lanes.push_back (std::make_unique<Lane> (
        seed, lane, runs / lane_count + (lane < runs % lane_count ? 1 : 0)));

  std::vector<Failure> failures;
  for (;;) {
    bool all_done = true;
    for (auto &lane : lanes) {
      lane->step (failures);
      all_done = all_done && lane->done ();
    }
    if (all_done)
      break;
    g_usleep (500);
  }
  for (const auto &failure : failures)
    ADD_FAILURE () << "KIV_TEST_SEED=" << seed << ": " << failure.what;
}

}  // namespace
