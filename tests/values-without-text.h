// SPDX-License-Identifier: LGPL-2.1-or-later
// Values that GLib's value text, in which the device file holds any other
// type, cannot give back, with the reason GLib's parser gives: a subnormal
// double inside each kind of container, and nesting deeper than the parser
// takes. The device file's code refuses them (test-devfile.cpp), and so
// does a change of the simulated device (test-sim-device-file.cpp).
#pragma once

#include <vector>

#include <glib.h>

namespace kiv_test {

struct ValueWithoutText {
  GVariant *value;  // floating
  const char *problem;
};

inline std::vector<ValueWithoutText> values_without_text ()
{
  const double subnormal = 4.9406564584124654e-324;
  const char *too_big = "number too big for any type";
  GVariant *deep = g_variant_new_int32 (1);
  for (int i = 0; i < 128; i++)
    deep = g_variant_new_array (nullptr, &deep, 1);
  GVariant *in_array = g_variant_new_double (subnormal);
  GVariant *in_tuple = g_variant_new_double (subnormal);
  return {
    { g_variant_new_array (nullptr, &in_array, 1), too_big },
    { g_variant_new_variant (g_variant_new_double (subnormal)), too_big },
    { g_variant_new_dict_entry (g_variant_new_string ("k"), g_variant_new_double (subnormal)),
      too_big },
    { g_variant_new_tuple (&in_tuple, 1), too_big },
    { deep, "variant nested too deeply" },
  };
}

}  // namespace kiv_test
