// SPDX-License-Identifier: LGPL-2.1-or-later
// Every option of every platform, for the suites that go through them all:
// the front end's (which platforms have it and how the help lists it) and
// the hostile command lines' (what its value is made of).
#pragma once

#include <string>
#include <vector>

namespace kiv_test {

// Platforms, as sets of bits, so that an option can name those it exists on.
enum Platform { on_ambarella = 1, on_s6lm = 2, on_norv = 4 };
constexpr int on_all = on_ambarella | on_s6lm | on_norv;
constexpr int on_any_ambarella = on_ambarella | on_s6lm;

// What an option's value is made of.
enum class Kind {
  flag,           // no value
  input,          // an input number
  number,         // an integer setting or plain option
  fraction,       // a framerate
  text,           // a resolution selector or a WDR nick or word
  list,           // an optional dictionary
  select,         // comma-separated keys
  rotation_wait,  // a number of degrees to wait for
};

struct OptionInfo {
  std::string long_name;
  char short_name;  // 0: none
  Kind kind;
  bool debug_group;
  bool in_main;     // listed by --help
  std::string description;
  int platforms;
  // A value that the option takes without failing on an input that has
  // everything; empty for none, and for "wdr-mode", whose nicks come from
  // the library.
  std::string usable_value;
};

// In the order of each option's group.
inline const std::vector<OptionInfo> all_options = {
  { "input", 'i', Kind::input, false, true, "Input number (default 0)", on_all, "0" },
  { "start", 's', Kind::flag, false, true, "Start Input", on_all, "" },
  { "stop", 'p', Kind::flag, false, true, "Stop Input", on_all, "" },
  { "wait-started", 0, Kind::flag, false, true, "Wait for input to start", on_all, "" },
  { "wait-events", 0, Kind::flag, false, true, "Wait for events", on_all, "" },
  { "wait-rotation", 0, Kind::rotation_wait, false, true, "Wait for a rotation to be set", on_all,
    "0" },
  { "get-crop", 0, Kind::flag, false, true, "Get input crop", on_all, "" },
  { "resolution", 'r', Kind::text, false, true, "Get resolution", on_all, "main" },
  { "resolution-unrotated", 'R', Kind::text, false, true, "Get resolution unrotated", on_all,
    "main" },
  { "list", 'l', Kind::list, false, false, "List all inputs with optional filters", on_all, "" },
  { "framerate", 'f', Kind::fraction, false, true, "Input framerate", on_any_ambarella, "30" },
  { "max-framerate", 'd', Kind::fraction, false, true, "Maximum allowed framerate",
    on_any_ambarella, "30" },
  { "limit-framerate", 0, Kind::fraction, false, true, "Limit maximum allowed framerate",
    on_any_ambarella, "30" },
  { "wdr-mode", 'w', Kind::text, false, true, "Input WDR mode", on_all, "" },
  { "sensor-rotation", 0, Kind::number, false, true, "Sensor Rotation 0, 180", on_any_ambarella,
    "180" },
  { "input-rotation", 't', Kind::number, false, true, "Input Rotation 0, 90, 180, 270",
    on_any_ambarella, "0" },
  { "active-vin", 0, Kind::number, false, true, "Active vin_id", on_s6lm, "1" },
  { "sensor-offset-x", 'x', Kind::number, false, true, "Sensor offset x", on_any_ambarella, "1" },
  { "sensor-offset-y", 'y', Kind::number, false, true, "Sensor offset y", on_any_ambarella, "2" },
  { "video-type", 0, Kind::number, false, true, "Input video_type: 0, 1, 2 (none, pal, ntsc)",
    on_norv, "1" },
  { "test-palette", 'q', Kind::flag, false, true, "Add a test palette map", on_norv, "" },
  { "dump-settings", 'S', Kind::flag, true, false, "Dump settings map", on_all, "" },
  { "dump-info", 'I', Kind::flag, true, false, "Dump info map", on_all, "" },
  { "select", 0, Kind::select, true, false,
    "Specify keys to print values for (separated by commas)", on_all, "running" },
  { "json", 0, Kind::flag, true, false, "Use json as dump format", on_all, "" },
  { "print-sensor", 0, Kind::flag, true, false, "Print vin0 sensor name", on_any_ambarella, "" },
  { "print-all-sensors", 0, Kind::flag, true, false, "Print all sensor names, one per line",
    on_any_ambarella, "" },
  { "warp-enabled", 'a', Kind::number, true, true, "Set warp enabled", on_any_ambarella, "1" },
  { "user-encode-enabled", 'u', Kind::number, true, true, "Set user encode enabled",
    on_any_ambarella, "1" },
  { "dump-palette", 'P', Kind::flag, true, false, "Dump palette map", on_norv, "" },
  { "dump-rotation", 0, Kind::flag, true, false, "Dump rotation map", on_all, "" },
  { "sensor-control", 0, Kind::text, true, true, "Set to true if kiv sets up the sensor",
    on_any_ambarella, "yes" },
};

}  // namespace kiv_test
