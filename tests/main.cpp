// SPDX-License-Identifier: LGPL-2.1-or-later
// The suites' main: runs the tests, then makes the XML report one that every
// XML reader takes. A failure message may quote what a program printed, and
// GoogleTest copies bytes that are no UTF-8, and characters that XML cannot
// hold, into the report as they are; Meson's reader stops at the first one,
// and the run's results are lost with it.
#include <gtest/gtest.h>

#include <string>

#include <glib.h>

#include "harness.h"

namespace {

bool is_xml_character (gunichar c)
{
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The text with each byte that begins no UTF-8 character written as "\xFF",
// and each character that XML cannot hold as "\uFFFE"; the rest as it is.
std::string readable_in_xml (const std::string &text)
{
  std::string readable;
  readable.reserve (text.size ());
  const gchar *end = text.data () + text.size ();
  for (const gchar *p = text.data (); p < end;) {
    const gunichar c = g_utf8_get_char_validated (p, end - p);
    if (c == static_cast<gunichar> (-1) || c == static_cast<gunichar> (-2) || c == 0) {
      gchar escape[8];
      g_snprintf (escape, sizeof escape, "\\x%02X", static_cast<guchar> (*p));
      readable += escape;
      p++;
      continue;
    }
    const gchar *next = g_utf8_next_char (p);
    if (is_xml_character (c)) {
      readable.append (p, next);
    } else {
      gchar escape[16];
      g_snprintf (escape, sizeof escape, "\\u%04X", c);
      readable += escape;
    }
    p = next;
  }
  return readable;
}

// The file that the XML report was asked into ("xml:PATH"), or "" when
// there is none or it is a folder's.
std::string report_path ()
{
  const std::string output = GTEST_FLAG_GET (output);
  if (output == "xml")
    return "test_detail.xml";
  const std::string prefix = "xml:";
  if (output.compare (0, prefix.size (), prefix) != 0 || output.back () == '/')
    return "";
  return output.substr (prefix.size ());
}

}  // namespace

int main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);
  const int status = RUN_ALL_TESTS ();
  const std::string path = report_path ();
  if (!path.empty ()) {
    const std::string report = kiv_test::read_file (path);
    if (!report.empty ())
      kiv_test::write_file (path, readable_in_xml (report));
  }
  return status;
}
