// SPDX-License-Identifier: LGPL-2.1-or-later
// A suite of one test that fails quoting what KIV_TEST_QUOTED holds, with
// the suites' main: check-report.py reads its XML report.
#include <gtest/gtest.h>

#include <glib.h>

TEST (Report, QuotesWhatItIsGiven)
{
  const char *quoted = g_getenv ("KIV_TEST_QUOTED");
  ADD_FAILURE () << (quoted ? quoted : "");
}
