// SPDX-License-Identifier: LGPL-2.1-or-later
// Device files for the tests, put together from small pieces so that each
// test shows only what matters to it: the platform, the inputs' info maps
// and the faults.
#pragma once

#include <string>
#include <vector>

#include <glib-object.h>

#include "kiv.h"

namespace kiv_test {

// Members of "system.info" for the platforms the tool knows.
inline const std::string ambarella = R"("platform.vendor": "ambarella")";
inline const std::string ambarella_s6lm =
    R"("platform.vendor": "ambarella", "platform.chip": "s6lm")";
inline const std::string norv = R"("platform.vendor": "norv")";

// Joins JSON texts with commas.
inline std::string join_json (const std::vector<std::string> &items)
{
  std::string joined;
  for (const auto &item : items)
    joined += (joined.empty () ? "" : ", ") + item;
  return joined;
}

// An input: its info map's members, then any further members of the input
// ("settings": {...}, "crop": [...]), each written as in the device file.
inline std::string input_json (int id, const std::string &info = "",
                               const std::string &more = "")
{
  std::string json = R"({"id": )" + std::to_string (id) + R"(, "info": {)" + info + "}";
  if (!more.empty ())
    json += ", " + more;
  return json + "}";
}

// A fault that makes operation op fail with this message; extra members
// ("input": 1, "call": 2, "error": false) narrow or change it.
inline std::string fault_json (const std::string &op, const std::string &message,
                               const std::string &extra = "")
{
  std::string json = R"({"op": ")" + op + R"(", "message": ")" + message + "\"";
  if (!extra.empty ())
    json += ", " + extra;
  return json + "}";
}

// A device of a platform (the members of its system info) with these inputs
// and faults, and further top-level members ("channels": [...]).
inline std::string device_json (const std::string &system_info,
                                const std::vector<std::string> &inputs,
                                const std::vector<std::string> &faults = {},
                                const std::string &more = "")
{
  return R"({"system": {"info": {)" + system_info + R"(}}, "inputs": [)" +
         join_json (inputs) + R"(], "faults": [)" + join_json (faults) + "]" +
         (more.empty () ? "" : ", " + more) + "}";
}

// Inputs 0, 1 and 2 with empty info maps.
inline std::vector<std::string> three_inputs ()
{
  return { input_json (0), input_json (1), input_json (2) };
}

// A member of the library's registered WDR mode type.
struct WdrMode {
  std::string nick;
  std::string name;
  int value;
};

// The WDR modes as the library registers them, in the type's own order.
inline std::vector<WdrMode> wdr_modes ()
{
  auto *wdr_class = static_cast<GEnumClass *> (g_type_class_ref (kiv_wdr_mode_get_type ()));
  std::vector<WdrMode> modes;
  for (guint i = 0; i < wdr_class->n_values; i++) {
    const GEnumValue &member = wdr_class->values[i];
    modes.push_back ({ member.value_nick, member.value_name, member.value });
  }
  g_type_class_unref (wdr_class);
  return modes;
}

inline std::string wdr_type_name ()
{
  return g_type_name (kiv_wdr_mode_get_type ());
}

}  // namespace kiv_test
