// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool under valgrind's memcheck: each action, each way a run can end
// with status 1, the two returns with status 255 and the help exit. No run
// may read or write memory it does not own. A run that returns (status 0 at
// the normal end, 255 after a failed list or rotation wait) releases what
// it holds, so nothing may be definitely lost. The ways out through exit()
// release nothing on purpose; they are checked for invalid access only.
// What GLib's type system keeps for the process's life is still reachable
// or possibly lost, which is no error here.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <glib.h>

#include "devices.h"
#include "harness.h"

using namespace kiv_test;

namespace {

// Memcheck's status when it found an error: none the tool itself ends with.
constexpr int memcheck_error_status = 99;

enum class Ending {
  returns,  // from main: status 0 at the end, 255 after a failed list or wait
  exits,    // through exit(): status 1, or 0 after the parser's help
};

std::string memcheck_command (Ending ending)
{
  std::string command = "valgrind --tool=memcheck --quiet --error-exitcode=" +
                        std::to_string (memcheck_error_status);
  if (ending == Ending::returns)
    command += " --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite";
  else
    command += " --leak-check=no";
  return command;
}

// An ambarella camera with chip s6lm, so that every ambarella option
// exists: input 0 can do everything the tool asks of an input, input 1
// refuses what needs sensor control and has nothing to query.
std::string ambarella_camera (const std::vector<std::string> &faults = {})
{
  const std::string full_info =
      R"("running": true, "resolution": [1920, 1080], "framerate.max": 30.0, )"
      R"("crop.possible": true, "sensor.control": true, "user_encode.possible": true, )"
      R"("sensor.offset.possible": true, "sensor_name0": "imx274", "sensor_name1": "imx274")";
  const std::string full_members =
      R"("settings": {"framerate": 30.0}, "rotation": {"default": 0}, )"
      R"("crop": [0, 0, 1920, 1080], "resolution": {"main": [1920, 1080]}, )"
      R"("resolution_unrotated": {"main": [1920, 1080]})";
  const std::string bare_info = R"("running": false, "sensor.control": false)";
  const std::string bare_members = R"("rotation": {"default": 0}, "start_timeout_ms": 0)";
  return device_json (ambarella_s6lm,
                      { input_json (0, full_info, full_members),
                        input_json (1, bare_info, bare_members) },
                      faults);
}

// A norv camera whose input 1, the default there, has a palette and
// scripted events.
std::string norv_camera (const std::vector<std::string> &faults = {})
{
  const std::string events =
      R"("events": [{"delay_ms": 0, "event": {"type": "rotation", "value": 90}}, )"
      R"({"delay_ms": 10, "event": {"type": "rotation", "value": 180}}])";
  return device_json (norv,
                      { input_json (0),
                        input_json (1, R"("running": true, "sensor.control": false)",
                                    R"("palette": {"black": 16}, "rotation": {"default": 0}, )" +
                                        events) },
                      faults);
}

struct Case {
  const char *name;
  std::string device;
  Lines args;
  int status;
  Ending ending;
  std::string shows;  // a text on standard output or error that shows the path taken
};

const std::string failed = "kiv-input-ctrl: ";

std::vector<Case> cases ()
{
  const std::string fails = R"("message": "out of order")";
  return {
    { "Nothing", ambarella_camera (), {}, 0, Ending::returns, "" },
    { "EveryAmbarellaAction", ambarella_camera (),
      { "-l", "--list={'key': <'input'>}", "-f", "29.97", "-d", "60", "--limit-framerate", "25",
        "-w", "linear", "--sensor-rotation", "180", "-t", "90", "--active-vin", "1", "-a", "1",
        "-u", "1", "--sensor-control", "yes", "-p", "-s", "--wait-started", "--wait-rotation",
        "90", "--get-crop", "-r", "main", "-R", "main", "-x", "4", "-y", "2", "-S", "-I",
        "--dump-rotation", "--print-sensor", "--print-all-sensors" },
      0, Ending::returns, "sensor offset: xy[4,2]" },
    { "SelectedKeys", ambarella_camera (), { "-S", "-I", "--select", "running,framerate.max" },
      0, Ending::returns, "'running'" },
    { "OneSelectedKey", ambarella_camera (), { "-I", "--select=sensor_name0" }, 0,
      Ending::returns, "'imx274'" },
    { "Json", ambarella_camera (), { "-I", "--dump-rotation", "--json" }, 0, Ending::returns,
      "\"default\":0" },
    { "Refusals", ambarella_camera (),
      { "-i", "1", "-w", "linear", "--sensor-rotation", "180", "-u", "1", "-t", "180" }, 0,
      Ending::returns, "not possible" },
    { "EveryNorvAction", norv_camera (),
      { "-w", "sensor", "--video-type", "2", "-q", "-S", "-P", "--dump-rotation", "--json" }, 0,
      Ending::returns, "\"red\":0" },
    { "Help", ambarella_camera (), { "--help" }, 0, Ending::exits, "Usage:" },
    { "HelpAll", norv_camera (), { "--help-all" }, 0, Ending::exits, "Debug options" },
    { "FailedList", ambarella_camera ({ fault_json ("channel_get_filtered", "out of order") }),
      { "-l", "-I" }, 255, Ending::returns, "Failed to get all inputs" },
    { "FailedListRow", ambarella_camera ({ fault_json ("input_get_settings", "out of order") }),
      { "-l" }, 255, Ending::returns, "failed to get input 0 settings" },
    { "FailedRotationWait", ambarella_camera (), { "-i", "1", "--wait-rotation", "0", "-I" }, 255,
      Ending::returns, "Failed to wait for input started" },
    { "UnknownOption", ambarella_camera (), { "--bogus" }, 1, Ending::exits, failed },
    { "MissingValue", ambarella_camera (), { "-f" }, 1, Ending::exits, failed },
    { "BadWdrMode", ambarella_camera (), { "-w", "bogus" }, 1, Ending::exits,
      failed + "invalid WDR mode bogus" },
    { "BadSensorControl", ambarella_camera (), { "--sensor-control", "maybe" }, 1, Ending::exits,
      failed + "failed to parse option" },
    { "BadListFilter", ambarella_camera (), { "--list={'a'" }, 1, Ending::exits, failed },
    { "NoInputForASetting", ambarella_camera (), { "-i", "9", "-f", "30" }, 1, Ending::exits,
      failed + "No such input: 9" },
    { "NoSelectedInput", ambarella_camera (), { "-i", "9" }, 1, Ending::exits,
      failed + "No such input: 9" },
    { "FailedSettings", ambarella_camera ({ fault_json ("input_set_settings", "out of order") }),
      { "-f", "30" }, 1, Ending::exits, failed + "out of order" },
    { "FailedInputWait", ambarella_camera (), { "-i", "1", "--wait-started" }, 1, Ending::exits,
      failed },
    { "NoEventsOnInput0", ambarella_camera (), { "--wait-events" }, 1, Ending::exits,
      failed + "No rotation on input: 0" },
    { "FailedEventAfterAnEvent",
      norv_camera ({ fault_json ("input_get_event", "out of order", R"("call": 2)") }),
      { "--wait-events" }, 1, Ending::exits, "value: uint32 90" },
    { "FailedPalette", norv_camera ({ fault_json ("input_set_palette", "out of order") }),
      { "-q" }, 1, Ending::exits, failed + "out of order" },
    { "NoCrop", ambarella_camera (), { "-i", "1", "--get-crop" }, 1, Ending::exits,
      "Failed getting input 1 crop" },
    { "UnknownSelector", ambarella_camera (), { "-R", "nope" }, 1, Ending::exits, failed },
    { "NoSensorOffset", ambarella_camera (), { "-i", "1", "-x", "1", "-y", "1" }, 1,
      Ending::exits, failed + "No sensor offset on input: 1" },
    { "FailedDump", ambarella_camera ({ fault_json ("input_get_rotation", "out of order") }),
      { "-S", "--dump-rotation" }, 1, Ending::exits, failed + "out of order" },
    { "NoSensorName", ambarella_camera (), { "-i", "1", "--print-sensor" }, 1, Ending::exits,
      failed + "Error: 'sensor_name0' not in info map" },
    { "UnknownPlatform", device_json (R"("platform.vendor": "other")", three_inputs ()), {}, 1,
      Ending::exits, "Unknown platform other!" },
    { "BadDeviceFile", "{", {}, 1, Ending::exits, failed + "Bad device file" },
  };
}

// What memcheck printed: its lines begin with "==PID==", also after a
// message of the tool that ends without a line break.
std::string memcheck_report (const std::string &err)
{
  std::smatch report;
  std::regex_search (err, report, std::regex ("==[0-9]+==[^]*"));
  return report.str ();
}

// Names the case in GoogleTest's messages.
void PrintTo (const Case &c, std::ostream *out)
{
  *out << c.name;
}

class Memcheck : public testing::TestWithParam<Case> {};

TEST_P (Memcheck, NoInvalidAccessAndNothingLostOnReturn)
{
  const Case &c = GetParam ();
  g_setenv ("KIV_TEST_WRAPPER", memcheck_command (c.ending).c_str (), TRUE);
  Device device (c.device);
  RunOptions options;
  options.timeout_ms = 120000;
  Result result = run_tool (device, c.args, options);
  EXPECT_EQ (memcheck_report (result.err), "");
  EXPECT_EQ (result.status, c.status) << result.err;
  EXPECT_NE ((result.out + result.err).find (c.shows), std::string::npos)
      << "out: " << result.out << "\nerr: " << result.err;
}

INSTANTIATE_TEST_SUITE_P (Runs, Memcheck, testing::ValuesIn (cases ()),
                          [] (const testing::TestParamInfo<Case> &info) {
                            return std::string (info.param.name);
                          });

}  // namespace
