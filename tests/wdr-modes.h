// SPDX-License-Identifier: LGPL-2.1-or-later
// The WDR modes that the library takes without sensor control.
#pragma once

#include <array>

namespace kiv_test {

// Their numbers in the library's WDR mode type.
constexpr std::array<int, 2> wdr_modes_without_sensor_control = { 5, -1 };

}  // namespace kiv_test
