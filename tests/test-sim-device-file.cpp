// SPDX-License-Identifier: LGPL-2.1-or-later
// The device file as the simulated library reads and writes it: the typing
// rule, bad files, changes written back and read back, persistence and
// concurrent writers.

#include "sim-fixture.h"
#include "values-without-text.h"

#include <cmath>

namespace {

using namespace sim_test;

TEST (DeviceFile, TypingRuleSurvivesRoundTrip)
{
  Device device (R"({"inputs": [{"id": 0, "settings": {
      "flag": true, "count": 4294967295, "zero": 0, "rate": 30.0, "kilo": 1e3,
      "fine": 29.97, "name": "imx274", "size": [1920, 1080],
      "offset": {"gvariant": "int32 -5"}, "list": {"gvariant": "@as []"}, "small": 5e-205}}]})");

  const std::vector<std::pair<const char *, const char *>> expected = {
    { "flag", "b true" },         { "count", "u uint32 4294967295" },
    { "zero", "u uint32 0" },     { "rate", "d 30.0" },
    { "kilo", "d 1000.0" },       { "fine", "d 29.969999999999999" },
    { "name", "s 'imx274'" },     { "size", "(uu) (uint32 1920, uint32 1080)" },
    { "offset", "i -5" },         { "list", "as @as []" },
    { "infinite", "d inf" },      { "wide", "x int64 -7" },
    // Doubles whose text has an exponent but no point.
    { "small", "d 5e-205" },      { "large", "d 1e+22" },
  };
  // Values of types the plain JSON forms cannot hold are added, then the
  // whole map is written back and read by a second process.
  in_child (device, [&] {
    ASSERT_TRUE (set_settings (0, "{'infinite': <inf>, 'wide': <int64 -7>, 'large': <1e22>}"));
  });
  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (0);
    ASSERT_NE (settings, nullptr);
    for (const auto &[key, text] : expected)
      EXPECT_EQ (value_text (settings, key), text) << key;
    // Rewrite everything once more: the file must read back the same.
    ASSERT_TRUE (set_settings (0, "{'flag': <true>}"));
  });
  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (0);
    for (const auto &[key, text] : expected)
      EXPECT_EQ (value_text (settings, key), text) << key;
  });
}

TEST (DeviceFile, BadFilesFailWithOneClearMessage)
{
  const BadFile cases[] = {
    { "{\"inputs\": [1,\n  2,, 3]}",
      ": line 2, column 5: unexpected character `,', expected a value" },
    { "", ": empty document" },
    { "[]", ": the document: not an object" },
    { R"({"input": []})", ": the document: unknown member \"input\"" },
    { R"({"system": {"info": {"a": -1}}})", ": system.info.a: not a map value" },
    { R"({"system": {"running": 1}})", ": system.running: not true or false" },
    { R"({"inputs": [{"id": 0, "info": {"x": null}}]})", ": inputs[0].info.x: not a map value" },
    { R"({"inputs": [{"id": 0, "settings": {"x": 4294967296}}]})",
      ": inputs[0].settings.x: not a map value" },
    { R"({"inputs": [{"id": 0, "settings": {"x": [1, 2, 3]}}]})",
      ": inputs[0].settings.x: not a map value" },
    { R"({"inputs": [{"id": 0, "settings": {"x": {"value": 1}}}]})",
      ": inputs[0].settings.x: an object value must be {\"gvariant\": \"TEXT\"}" },
    { R"({"inputs": [{"id": 0, "settings": {"x": {"gvariant": "int32"}}}]})",
      ": inputs[0].settings.x: " },
    // GLib's own reason, with its place in the text.
    { R"({"inputs": [{"id": 0, "settings": {"x": {"gvariant": "int32 x"}}}]})",
      ": inputs[0].settings.x: 6:expected value" },
    { R"({"inputs": [{"id": 0, "setings": {}}]})", ": inputs[0]: unknown member \"setings\"" },
    { R"({"inputs": [{"info": {}}]})", ": inputs[0]: no \"id\"" },
    { R"({"inputs": [{"id": -1}]})", ": inputs[0].id: not an integer from 0 to 4294967295" },
    { R"({"inputs": [{"id": 1}, {"id": 1}]})", ": inputs: the id 1 is used twice" },
    { R"({"inputs": [{"id": 0, "crop": [0, 0, 10]}]})", ": inputs[0].crop: not [x, y, w, h]" },
    { R"({"inputs": [{"id": 0, "crop": [0, 0, 10, 10, 1]}]})",
      ": inputs[0].crop: not [x, y, w, h]" },
    { R"({"inputs": [{"id": 0, "resolution": {"main": 5}}]})",
      ": inputs[0].resolution[\"main\"]: not [width, height]" },
    { R"({"inputs": [{"id": 0, "events": [{"delay_ms": 5}]}]})",
      ": inputs[0].events[0]: no \"event\"" },
    { R"({"inputs": [{"id": 0, "events": [{"delay_ms": 5, "event": {"v": -2}}]}]})",
      ": inputs[0].events[0].event.v: not a map value" },
    { R"({"inputs": [{"id": 0, "rotation_script": [90, "x"]}]})",
      ": inputs[0].rotation_script[1]: not an integer" },
    { R"({"channels": {}})", ": channels: not an array" },
    { R"({"faults": [{"op": "input_get_infos"}]})", ": faults[0].op: no operation that can fail" },
    { R"({"faults": [{"message": "x"}]})", ": faults[0]: no \"op\"" },
    { R"({"faults": [{"op": "input_new", "call": 0}]})",
      ": faults[0].call: calls are counted from 1" },
    { "{\"system\": {\"info\": {\"a\": \"\xff\"}}}",
      ": line 1, column 28: not UTF-8 text (byte 0xff)" },
    { R"({"system": {"info": {"a": "\udc00x"}}})",
      ": line 1, column 28: a low surrogate escape without its high surrogate" },
    { R"({"inputs": [{"id": 0, "info": {"a": {"gvariant": "'\udc00'"}}}]})",
      ": line 1, column 52: a low surrogate escape without its high surrogate" },
    { R"({"system": {"info": {"a": "\udd83\ude00"}}})",
      ": line 1, column 28: a low surrogate escape without its high surrogate" },
    // Nesting that would overflow the parser's stack is refused before it.
    { nested (75000), ": line 1, column 47: nested deeper than 7 levels" },
    { nested (4), ": line 1, column 47: nested deeper than 7 levels" },
    // Only JSON is JSON: what a lenient reader would read as something else.
    { R"({"inputs": [{"id": 0x10}]})", ": line 1, column 20: not a JSON number: 0x10" },
    { R"({"channels": [01]})", ": line 1, column 15: not a JSON number: 01" },
    { R"({"channels": [1.]})", ": line 1, column 15: not a JSON number: 1." },
    { R"({"channels": [- 1]})", ": line 1, column 15: not a JSON number: -" },
    { R"({"channels": [18446744073709551621]})",
      ": line 1, column 15: the integer 18446744073709551621 is too large" },
    { std::string ("{\"inputs\": []}\0{\"inputs\": [{}]}", 32),
      ": line 1, column 15: a NUL character" },
    { "{}\n{\"inputs\": [{}]}", ": line 2, column 1: text after the end of the document" },
    { "{'inputs': []}", ": line 1, column 2: unexpected character `''" },
    { "{/* none */}", ": line 1, column 2: unexpected character `/'" },
    { R"({"system": {"info": {"a": "\x41"}}})",
      ": line 1, column 28: not a JSON escape in a string" },
    { "{\"system\": {\"info\": {\"a\": \"two\nlines\"}}}",
      ": line 1, column 31: a control character in a string" },
    // Messages stay one line, whatever the text they quote.
    { R"({"system": {"info": {"a": "\ud800\n\n"}}})",
      ": line 1, column 28: a high surrogate escape without its low surrogate" },
    { R"({"a\nb\u0001": 1})", ": the document: unknown member \"a\\nb\\x01\"" },
    { "{\"a\x7f\": 1}", ": the document: unknown member \"a\\x7f\"" },
    { R"({"inputs": [{"id": 0, "settings": {"v": {"gvariant": "1", "x": 2}}}]})",
      ": inputs[0].settings.v: an object value must be {\"gvariant\": \"TEXT\"}" },
    // A C string ends at a NUL: the text after it would be lost.
    { R"({"system": {"info": {"a": "imx\u0000274"}}})",
      ": line 1, column 31: a NUL character (\\u0000)" },
    { R"({"system": {"info": {"a\u0000b": 1, "a\u0000c": 2}}})",
      ": line 1, column 24: a NUL character (\\u0000)" },
    // The empty selector is named as every other selector is.
    { R"({"inputs": [{"id": 0, "resolution": {"": null}}]})",
      ": inputs[0].resolution[\"\"]: not a map value" },
    { R"({"inputs": [{"id": 0, "resolution_unrotated": {"": 5}}]})",
      ": inputs[0].resolution_unrotated[\"\"]: not [width, height]" },
  };
  for (const BadFile &bad : cases)
    expect_refused (bad);
}

// The text of a value that is not JSON, and what names it: each text stands
// where a settings value does, from column 41.
TEST (DeviceFile, TextThatIsNotJsonIsNamed)
{
  const std::pair<const char *, const char *> cases[] = {
    { R"("\u004g")", "42: a \\u escape needs four hex digits" },
    { R"("\udfff")", "42: a low surrogate escape without its high surrogate" },
    { "\"a\x1f\"", "43: a control character in a string (write it as an escape)" },
    { "1.2.3", "41: not a JSON number: 1.2.3" },
    { "1-2", "41: not a JSON number: 1-2" },
    { "9999999999999999999", "41: the integer 9999999999999999999 is too large" },
    { "[1, 2}", "46: unexpected character `}', expected `,' or `]'" },
    { "[1, 2,]", "47: unexpected character `]', expected a value" },
    { "", "41: unexpected character `}', expected a value" },
    { "[1: 2]", "43: unexpected character `:', expected `,' or `]'" },
    { "[, 1]", "42: unexpected character `,', expected a value or `]'" },
    { "True", "41: `True' is not true, false or null" },
    { "nul", "41: `nul' is not true, false or null" },
    { "\xc3\xa9", "41: unexpected character `\xc3\xa9'" },
  };
  for (const auto &[text, problem] : cases)
    expect_refused ({ std::string (R"({"inputs": [{"id": 0, "settings": {"v": )") + text + "}}]}",
                      std::string (": line 1, column ") + problem });
  // The end of the text in a string, and elsewhere; a backslash as the
  // last byte is named at its own place.
  expect_refused ({ R"({"a": "abc)", ": line 1, column 11: a string without its closing quote" });
  expect_refused ({ R"("\)", ": line 1, column 2: not a JSON escape in a string" });
  expect_refused ({ R"({"a": "\)", ": line 1, column 8: not a JSON escape in a string" });
  expect_refused ({ "{\"a\": [1,\n", ": line 2, column 1: unexpected end of the text, "
                                       "expected a value" });
  expect_refused ({ R"({"a": {"b" 1}})", ": line 1, column 12: unexpected number, expected `:'" });
  expect_refused ({ R"({"a": 1 "b": 2})", ": line 1, column 9: unexpected string, expected "
                                          "`,' or `}'" });
  expect_refused ({ R"({a: 1})", ": line 1, column 2: unexpected word `a', expected a string "
                                 "key or `}'" });
}

// Escapes that JSON has and a surrogate pair read as their characters, and a
// change writes them back as the characters themselves.
TEST (DeviceFile, EscapesReadAsTheirCharacters)
{
  Device device (R"({"inputs": [{"id": 0, "settings": {"slash": "a\/b", "smile": "\ud83d\ude00",
      "\u00e9": "\u20ac"}}]})");
  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (0);
    EXPECT_STREQ (kiv_map_get_string (settings, "slash", nullptr, nullptr), "a/b");
    EXPECT_STREQ (kiv_map_get_string (settings, "smile", nullptr, nullptr), "\xf0\x9f\x98\x80");
    EXPECT_STREQ (kiv_map_get_string (settings, "\xc3\xa9", nullptr, nullptr), "\xe2\x82\xac");
    ASSERT_TRUE (set_settings (0, "{'framerate': <25.0>}"));
  });
  std::string text = device.read ();
  EXPECT_NE (text.find ("\"slash\" : \"a/b\""), std::string::npos) << text;
  EXPECT_NE (text.find ("\"smile\" : \"\xf0\x9f\x98\x80\""), std::string::npos) << text;
  EXPECT_NE (text.find ("\"\xc3\xa9\" : \"\xe2\x82\xac\""), std::string::npos) << text;
}

TEST (DeviceFile, MissingFile)
{
  Device device ("{}");
  std::string missing = device.dir () + "/none.json";
  in_child (device, [&] {
    g_autoptr (GError) error = nullptr;
    EXPECT_EQ (kiv_system_new (&error), nullptr);
    EXPECT_EQ (message_of (error), "Cannot read device file " + missing +
                                       ": No such file or directory");
  }, { { "KIV_SIM_DEVICE", missing } });
}

// Files that are not files, or too large to hold: refused at once, never
// waited on or read without end. The alarm turns a hang into a failure.
TEST (DeviceFile, OnlyARegularFileOfBoundedSize)
{
  Device device ("{}");
  std::string fifo = device.dir () + "/fifo.json";
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  std::string sparse = device.dir () + "/sparse.json";
  std::string over = device.dir () + "/over.json";
  for (const auto &[path, size] : { std::pair (sparse, 1LL << 40),
                                    std::pair (over, 4LL * 1024 * 1024 + 1) })
    {
      int fd = open (path.c_str (), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE (fd, 0);
      ASSERT_EQ (ftruncate (fd, size), 0);
      close (fd);
    }
  const std::pair<std::string, std::string> cases[] = {
    { fifo, "not a regular file" },
    { "/dev/zero", "not a regular file" },
    { device.dir (), "not a regular file" },
    { sparse, "larger than 4194304 bytes" },
    { over, "larger than 4194304 bytes" },
  };
  for (const auto &[path, problem] : cases)
    in_child (device, [&, &path = path, &problem = problem] {
      alarm (10);
      g_autoptr (GError) error = nullptr;
      EXPECT_EQ (kiv_system_new (&error), nullptr);
      EXPECT_EQ (message_of (error), "Cannot read device file " + path + ": " + problem);
    }, { { "KIV_SIM_DEVICE", path } });
}

// json-glib writes 1e22 as 1e+22.0 and an infinity as inf.0, which no
// process can read: every value of the file, not only the changed input's,
// is written back by the typing rule.
TEST (DeviceFile, AChangeKeepsEveryValueReadable)
{
  Device device (R"({"system": {"info": {"platform.vendor": "norv", "big": 1e22}},
      "inputs": [{"id": 0},
                 {"id": 1, "settings": {"big": 1e22, "huge": 1e400,
                                        "top": {"gvariant": "uint64 18446744073709551615"}},
                  "resolution": {"main": [1, 2]},
                  "events": [{"delay_ms": 0, "event": {"big": 1e22, "huge": -1e400}}]}]})");
  in_child (device, [&] { ASSERT_TRUE (set_settings (0, "{'framerate': <25.0>}")); });
  in_child (device, [&] {
    g_autoptr (GError) error = nullptr;
    g_autoptr (KivSystem) system = kiv_system_new (&error);
    ASSERT_NE (system, nullptr) << message_of (error);
    g_autoptr (KivMap) info = kiv_system_get_info (system, nullptr);
    EXPECT_EQ (value_text (info, "big"), "d 1e+22");
    g_autoptr (KivMap) settings = get_settings (1);
    EXPECT_EQ (value_text (settings, "big"), "d 1e+22");
    EXPECT_EQ (value_text (settings, "huge"), "d inf");
    EXPECT_EQ (value_text (settings, "top"), "t uint64 18446744073709551615");
    g_autoptr (KivInput) input = open_input (1);
    int fd = kiv_input_get_event_fd (input, &error);
    ASSERT_GE (fd, 0) << message_of (error);
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
    EXPECT_EQ (dump (event), "big: 1e+22\nhuge: -inf\n") << message_of (error);
  });
}

// The device is typed straight from the text and written back from what was
// typed: a change writes the file as it was, every object's members in the
// file's order and only those that it gave, but for the layout, a key given
// twice (its first place, its last value) and the maps that the change has
// given an input, which come last.
TEST (DeviceFile, AChangeWritesTheFileBackAsItWas)
{
  Device device (R"({"faults": [{"call": 2, "op": "input_stop"}],
      "inputs": [{"settings": {"b": 1, "a": 2, "b": 3}, "id": 0, "palette": {},
                  "events": [{"event": {"s": "\u00e9\t\"", "n": 2}, "delay_ms": 20},
                             {"delay_ms": 10, "event": {"n": 1.5}}]},
                 {"id": 1, "rotation_script": [], "crop": [0, 0, 4, 3]}],
      "system": {"running": false}})");
  in_child (device, [&] {
    ASSERT_TRUE (set_settings (0, "{'framerate.max': <25.0>, 'offset': <int32 -1>}"));
  });
  EXPECT_EQ (device.read (), R"({
  "faults" : [
    {
      "call" : 2,
      "op" : "input_stop"
    }
  ],
  "inputs" : [
    {
      "settings" : {
        "b" : 3,
        "a" : 2,
        "framerate.max" : 25.0,
        "offset" : {
          "gvariant" : "-1"
        }
      },
      "id" : 0,
      "palette" : {},
      "events" : [
        {
          "event" : {
            "s" : "é\t\"",
            "n" : 2
          },
          "delay_ms" : 20
        },
        {
          "delay_ms" : 10,
          "event" : {
            "n" : 1.5
          }
        }
      ],
      "info" : {
        "framerate.max" : 25.0
      }
    },
    {
      "id" : 1,
      "rotation_script" : [],
      "crop" : [
        0,
        0,
        4,
        3
      ]
    }
  ],
  "system" : {
    "running" : false
  }
}
)");
}

// A change writes the file that a symbolic link names, through a chain of
// links, atomically beside it, so that the links stay and two links to one
// file stay one device; the lock, the temporary file and the event folder
// never follow a link.
TEST (DeviceFile, SymbolicLinks)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  std::string real = device.dir () + "/real";
  ASSERT_EQ (mkdir (real.c_str (), 0700), 0);
  std::string target = real + "/camera.json";
  ASSERT_EQ (rename (device.path ().c_str (), target.c_str ()), 0);
  ASSERT_EQ (symlink ("real/camera.json", device.path ().c_str ()), 0);
  std::string other = device.dir () + "/other.json";
  ASSERT_EQ (symlink ("device.json", other.c_str ()), 0);

  in_child (device, [&] { EXPECT_TRUE (set_settings (0, "{'framerate': <25.0>}")); });
  EXPECT_NE (kiv_test::read_file (target).find ("25.0"), std::string::npos);
  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (0);
    EXPECT_EQ (value_text (settings, "framerate"), "d 25.0");
    EXPECT_TRUE (set_settings (0, "{'framerate': <26.0>}"));
  }, { { "KIV_SIM_DEVICE", other } });
  EXPECT_NE (kiv_test::read_file (target).find ("26.0"), std::string::npos);
  for (const std::string &link : { device.path (), other })
    {
      struct stat st;
      ASSERT_EQ (lstat (link.c_str (), &st), 0);
      EXPECT_TRUE (S_ISLNK (st.st_mode)) << link;
    }

  // Links planted in place of the lock, the temporary file and the event
  // folder: the change or the channel fails, and nothing is made where they
  // point.
  std::string victim = device.dir () + "/victim";
  ASSERT_EQ (symlink (victim.c_str (), (real + "/.camera.json.new").c_str ()), 0);
  in_child (device, [&] { EXPECT_TRUE (set_settings (0, "{'framerate': <30.0>}")); });
  EXPECT_NE (access (victim.c_str (), F_OK), 0);

  ASSERT_EQ (symlink (victim.c_str (), (target + ".d").c_str ()), 0);
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    g_autoptr (GError) error = nullptr;
    EXPECT_EQ (kiv_input_get_event_fd (input, &error), -1);
    EXPECT_EQ (message_of (error), "Cannot open the event folder " + target +
                                       ".d: Not a directory");
  });
  EXPECT_NE (access (victim.c_str (), F_OK), 0);

  ASSERT_EQ (unlink ((target + ".lock").c_str ()), 0);
  ASSERT_EQ (symlink (victim.c_str (), (target + ".lock").c_str ()), 0);
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (kiv_input_start (input, &error));
    EXPECT_EQ (message_of (error), "Cannot lock " + target +
                                       ".lock: Too many levels of symbolic links");
  });
  EXPECT_NE (access (victim.c_str (), F_OK), 0);
}

TEST (DeviceFile, UnparseableFileIsNeverOverwritten)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  in_child (device, [&] {
    [[maybe_unused]] g_autoptr (KivSystem) system = kiv_system_new (nullptr);
    g_autoptr (KivInput) input = open_input (0);
    device.write ("{ broken");
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (kiv_input_start (input, &error));
    EXPECT_EQ (message_of (error).rfind ("Bad device file " + device.path () + ": line 1", 0),
               0u)
        << message_of (error);
  });
  EXPECT_EQ (device.read (), "{ broken");
}

// A change writes back what the file gave as the file gave it: a double
// without a point in its pinned form, a fault's "list" of false as false.
TEST (DeviceFile, AChangeWritesPinnedFormsBack)
{
  Device device (R"({"inputs": [{"id": 0, "settings": {"big": 1e22}}],
      "faults": [{"op": "channel_get_filtered", "list": false, "call": 9}]})");
  in_child (device, [&] { ASSERT_TRUE (set_settings (0, "{'framerate': <25.0>}")); });
  std::string text = device.read ();
  EXPECT_NE (text.find ("\"big\" : {\n          \"gvariant\" : \"1e+22\"\n        }"),
             std::string::npos)
      << text;
  EXPECT_NE (text.find (R"("list" : false)"), std::string::npos) << text;
}

// A changed file of exactly the size limit is written; one byte more is
// refused.
TEST (DeviceFile, AChangedFileOfExactlyTheLimitIsWritten)
{
  const std::string head = R"({"inputs": [{"id": 0, "settings": {"s": ")", tail = "\"}}]}";
  auto device_of = [&] (size_t length) { return head + std::string (length, 'x') + tail; };
  // What a change adds to the text, found by one change.
  Device probe (device_of (1000));
  in_child (probe, [&] { ASSERT_TRUE (set_settings (0, "{'framerate': <25.0>}")); });
  size_t added = probe.read ().size () - device_of (1000).size ();
  size_t limit = 4 * 1024 * 1024;
  for (size_t extra : { 0, 1 })
    {
      SCOPED_TRACE (extra);
      Device device (device_of (limit - added - tail.size () - head.size () + extra));
      in_child (device, [&] {
        g_autoptr (KivInput) input = open_input (0);
        g_autoptr (KivMap) settings = map_from_text ("{'framerate': <25.0>}");
        g_autoptr (GError) error = nullptr;
        EXPECT_EQ (kiv_input_set_settings (input, settings, &error), extra == 0)
            << message_of (error);
      });
      if (extra == 0)
        {
          EXPECT_EQ (device.read ().size (), limit);
        }
    }
}

// A change that would leave a file that the library then refuses fails,
// and the old file stays: every later run would fail until someone mended
// it by hand.
TEST (DeviceFile, AChangeThatWouldOutgrowTheReadLimitFails)
{
  // Within the limit as it is, beyond it once written back pretty-printed
  // with one more setting.
  const std::string head = R"({"inputs": [{"id": 0, "settings": {"s": ")", tail = "\"}}]}";
  std::string text = head + std::string (4 * 1024 * 1024 - 40 - head.size () - tail.size (), 'x') +
                     tail;
  Device device (text);
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    g_autoptr (KivMap) settings = map_from_text ("{'framerate': <25.0>}");
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (kiv_input_set_settings (input, settings, &error));
    EXPECT_EQ (message_of (error), "Cannot write device file " + device.path () +
                                       ": the changed file would be larger than 4194304 "
                                       "bytes, more than is read");
  });
  EXPECT_EQ (device.read (), text);
  EXPECT_FALSE (g_file_test ((device.dir () + "/.device.json.new").c_str (), G_FILE_TEST_EXISTS));
  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (0);
    EXPECT_EQ (value_text (settings, "framerate"), "(none)");
  });
}

// A map may be given text that is not UTF-8 (a program's Latin-1), which a
// device file cannot hold: applying it fails, without a GLib critical on
// the way (fatal here), and the file stays.
TEST (DeviceFile, TextThatIsNotUtf8IsRefusedWhenApplied)
{
  const char *json = R"({"inputs": [{"id": 0, "settings": {"name": "imx"}}]})";
  Device device (json);
  struct Case {
    const char *key, *value, *message;
  };
  const Case cases[] = {
    { "latin1", "caf\xe9", "Cannot change input 0: the value of 'latin1' is not UTF-8" },
    { "k\xff", "x", "Cannot change input 0: the key 'k\xef\xbf\xbd' is not UTF-8" },
  };
  for (const Case &c : cases)
    for (bool palette : { false, true })
      in_child (device, [&] {
        g_autoptr (KivInput) input = open_input (0);
        g_autoptr (KivMap) map = kiv_map_new ();
        kiv_map_set_uint32 (map, "fine", 1);
        kiv_map_set_string (map, c.key, c.value);
        EXPECT_STREQ (kiv_map_get_string (map, c.key, nullptr, nullptr), c.value);
        g_autoptr (GError) error = nullptr;
        EXPECT_FALSE (palette ? kiv_input_set_palette (input, map, &error)
                              : kiv_input_set_settings (input, map, &error));
        EXPECT_EQ (message_of (error), c.message);
      });
  EXPECT_EQ (device.read (), json);
  // The calls were logged, the text as GVariant text shows it.
  std::vector<std::string> log = device.log ();
  EXPECT_EQ (kiv_test::calls_of (log, "input_set_settings").size (), 2u);
  EXPECT_EQ (kiv_test::calls_of (log, "input_set_settings")[0],
             "input_set_settings 0 {'fine': <uint32 1>, 'latin1': <'caf\xef\xbf\xbd'>}");
}

// GLib's value text of some values is refused by GLib's own parser: a
// subnormal double inside a container and nesting deeper than it takes. A
// change that would write one fails, naming the input, the map and the key,
// and the file stays as it was; a later run reads it as before.
TEST (DeviceFile, AValueThatWouldNotReadBackIsRefused)
{
  const char *json = R"({"inputs": [{"id": 0, "settings": {"name": "imx"}}]})";
  Device device (json);
  for (const auto &c : kiv_test::values_without_text ())
    {
      g_autoptr (GVariant) value = g_variant_ref_sink (c.value);
      for (bool palette : { false, true })
        in_child (device, [&] {
          GVariantBuilder builder;
          g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add (&builder, "{sv}", "fine", g_variant_new_uint32 (1));
          g_variant_builder_add (&builder, "{sv}", "k", value);
          g_autoptr (GVariant) dict = g_variant_ref_sink (g_variant_builder_end (&builder));
          g_autoptr (KivMap) map = kiv_map_new_from_variant (dict);
          g_autoptr (KivInput) input = open_input (0);
          g_autoptr (GError) error = nullptr;
          EXPECT_FALSE (palette ? kiv_input_set_palette (input, map, &error)
                                : kiv_input_set_settings (input, map, &error));
          EXPECT_EQ (message_of (error),
                     std::string ("Cannot change input 0: the value of 'k' in its ") +
                       (palette ? "palette" : "settings") +
                       " would not read back from the device file: " + c.problem);
        });
    }
  EXPECT_EQ (device.read (), json);
}

// GLib's value text holds a NaN without its payload: the library keeps
// every NaN, alone or inside a container, as the NaN of its sign, and the
// change is made.
TEST (DeviceFile, ANaNIsKeptWithoutItsPayload)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  using Shape = GVariant *(*) (double);
  const Shape shapes[] = {
    [] (double d) { return g_variant_new_double (d); },
    [] (double d) {
      GVariant *items[] = { g_variant_new_double (1.5), g_variant_new_double (d) };
      return g_variant_new_array (nullptr, items, 2);
    },
    [] (double d) { return g_variant_new_variant (g_variant_new_double (d)); },
    [] (double d) { return g_variant_new_maybe (nullptr, g_variant_new_double (d)); },
    [] (double d) {
      GVariant *entry = g_variant_new_dict_entry (g_variant_new_string ("k"),
                                                  g_variant_new_double (d));
      return g_variant_new_array (nullptr, &entry, 1);
    },
    [] (double d) {
      GVariant *items[] = { g_variant_new_string ("s"), g_variant_new_double (d) };
      return g_variant_new_tuple (items, 2);
    },
  };
  for (double payload : { std::nan ("123"), -std::nan ("7") })
    for (Shape shape : shapes)
      {
        g_autoptr (GVariant) given = g_variant_ref_sink (shape (payload));
        g_autoptr (GVariant) plain = g_variant_ref_sink (shape (std::copysign (NAN, payload)));
        const std::string expected = g_variant_get_type_string (plain) + (" " + print (plain));
        SCOPED_TRACE (expected);
        in_child (device, [&] {
          GVariantBuilder builder;
          g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add (&builder, "{sv}", "k", given);
          g_autoptr (GVariant) dict = g_variant_ref_sink (g_variant_builder_end (&builder));
          g_autoptr (KivMap) map = kiv_map_new_from_variant (dict);
          g_autoptr (KivInput) input = open_input (0);
          g_autoptr (GError) error = nullptr;
          EXPECT_TRUE (kiv_input_set_settings (input, map, &error)) << message_of (error);
        });
        in_child (device, [&] {
          g_autoptr (KivMap) settings = get_settings (0);
          EXPECT_EQ (value_text (settings, "k"), expected);
          g_autoptr (GVariant) held = kiv_map_get_variant (settings, "k", nullptr);
          EXPECT_TRUE (g_variant_equal (held, plain));
        });
      }
}

// A change keeps the file's mode, set-group-ID and sticky bits included,
// and its owner and group, whatever the writer's umask. A writer that may
// not give the file its group (a user outside it) makes the file its own,
// without set-group-ID, as the kernel clears that bit when such a user sets
// a file's mode. Each case runs as root and as an unprivileged user, as the
// file's owner or another.
TEST (DeviceFile, AChangeKeepsTheModeAndOwner)
{
  const kiv_test::User user = kiv_test::unprivileged_user ();
  const bool root = geteuid () == 0;
  struct Case {
    bool unprivileged;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t kept_mode;
    uid_t kept_uid;
    gid_t kept_gid;
  };
  const Case cases[] = {
    { false, 0666, 12345, 23456, 0666, 12345, 23456 },
    { false, 02664, 12345, 23456, 02664, 12345, 23456 },
    { false, 03666, 0, 0, 03666, 0, 0 },
    { true, 02664, user.uid, user.gid, 02664, user.uid, user.gid },
    { true, 03664, user.uid, user.gid, 03664, user.uid, user.gid },
    { true, 03666, 0, 0, 01666, user.uid, user.gid },
  };
  for (const Case &c : cases)
    {
      if (!root && (c.uid != user.uid || c.gid != user.gid))
        continue;  // a file that only root can give away
      SCOPED_TRACE (std::to_string (c.mode) + (c.unprivileged ? " unprivileged" : ""));
      Device device (R"({"inputs": [{"id": 0}]})");
      device.share ();
      ASSERT_EQ (chown (device.path ().c_str (), c.uid, c.gid), 0);
      ASSERT_EQ (chmod (device.path ().c_str (), c.mode), 0);
      const auto change = [&] {
        umask (022);
        EXPECT_TRUE (set_settings (0, "{'framerate': <25.0>}"));
      };
      if (c.unprivileged)
        in_unprivileged_child (device, change);
      else
        in_child (device, change);
      struct stat st;
      ASSERT_EQ (stat (device.path ().c_str (), &st), 0);
      EXPECT_EQ (st.st_mode & 07777, c.kept_mode);
      EXPECT_EQ (st.st_uid, c.kept_uid);
      EXPECT_EQ (st.st_gid, c.kept_gid);
      EXPECT_NE (device.read ().find ("25.0"), std::string::npos);
    }
}

// A file that its writer may not write is not changed, though its folder
// would let a rename replace it: for root, a file that nobody may write;
// for another user, one that is not writable for that user.
TEST (DeviceFile, AFileItsWriterMayNotWriteIsNotChanged)
{
  const char *json = R"({"inputs": [{"id": 0}]})";
  const kiv_test::User user = kiv_test::unprivileged_user ();
  struct Case {
    bool unprivileged;
    mode_t mode;
    uid_t uid;
  };
  const Case cases[] = {
    { false, 0444, 0 },
    { true, 0444, user.uid },
    { true, 0644, 0 },
  };
  for (const Case &c : cases)
    {
      if (geteuid () != 0 && c.uid != user.uid)
        continue;
      SCOPED_TRACE (std::to_string (c.mode) + (c.unprivileged ? " unprivileged" : ""));
      Device device (json);
      device.share ();
      ASSERT_EQ (chown (device.path ().c_str (), c.uid, (gid_t) -1), 0);
      ASSERT_EQ (chmod (device.path ().c_str (), c.mode), 0);
      const auto refused = [&] {
        g_autoptr (KivInput) input = open_input (0);
        g_autoptr (GError) error = nullptr;
        EXPECT_FALSE (kiv_input_start (input, &error));
        EXPECT_EQ (message_of (error),
                   "Cannot write device file " + device.path () + ": Permission denied");
      };
      if (c.unprivileged)
        in_unprivileged_child (device, refused);
      else
        in_child (device, refused);
      EXPECT_EQ (device.read (), json);
      struct stat st;
      ASSERT_EQ (stat (device.path ().c_str (), &st), 0);
      EXPECT_EQ (st.st_mode & 07777, c.mode);
      EXPECT_EQ (st.st_uid, c.uid);
    }
}

// The lock serves every user who may change the device file, whoever made
// it: a lock of root's that the user may not write (as a program before
// this one made it) is taken read-only, and a lock that a user made under a
// tight umask takes the device file's mode.
TEST (DeviceFile, TheLockServesEveryUserWhoMayChangeTheFile)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  device.share ();
  const std::string lock = device.path () + ".lock";
  struct stat st;

  in_child (device, [&] { EXPECT_TRUE (set_settings (0, "{'framerate': <25.0>}")); });
  ASSERT_EQ (chmod (lock.c_str (), 0644), 0);
  in_unprivileged_child (device, [&] { EXPECT_TRUE (set_settings (0, "{'framerate': <26.0>}")); });

  ASSERT_EQ (unlink (lock.c_str ()), 0);
  in_unprivileged_child (device, [&] {
    umask (077);
    EXPECT_TRUE (set_settings (0, "{'framerate': <27.0>}"));
  });
  ASSERT_EQ (stat (lock.c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 07777, 0666u);
  EXPECT_NE (device.read ().find ("27.0"), std::string::npos);
}

// The settings of a device file of count keys in the library's layout, or
// compact.
std::string many_settings (int count, bool pretty)
{
  std::string text = pretty ? "{\n  \"inputs\" : [\n    {\n      \"id\" : 0,\n"
                              "      \"settings\" : {"
                            : R"({"inputs": [{"id": 0, "settings": {)";
  for (int i = 0; i < count; i++)
    {
      std::string key = "\"key" + std::to_string (i) + "\"";
      std::string value = std::to_string (i);
      text += pretty ? (i ? ",\n        " : "\n        ") + key + " : " + value
                     : (i ? ", " : "") + key + ": " + value;
    }
  return text + (pretty ? "\n      }\n    }\n  ]\n}\n" : "}}]}");
}

// A file larger than the block that the writer hands on at a time (64 KiB)
// is written back whole, once, into the same file.
TEST (DeviceFile, ALargeFileIsWrittenBackWhole)
{
  Device device (many_settings (6000, false));
  const std::string expected = many_settings (6000, true);
  ASSERT_GT (expected.size (), 2 * 65536u);
  for (int change = 0; change < 2; change++)
    {
      in_child (device, [&] { EXPECT_TRUE (set_settings (0, "{'key0': <uint32 0>}")); });
      EXPECT_EQ (device.read (), expected);
    }
}

// A write that fails in the middle of a large file (a full disk, here a
// limit on the file size) fails the change, and the old file stays.
TEST (DeviceFile, AWriteThatFailsLeavesTheOldFile)
{
  const std::string text = many_settings (6000, false);
  Device device (text);
  in_child (device, [&] {
    signal (SIGXFSZ, SIG_IGN);
    struct rlimit limit = { 100000, 100000 };
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &limit), 0);
    g_autoptr (KivInput) input = open_input (0);
    g_autoptr (KivMap) settings = map_from_text ("{'framerate': <25.0>}");
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (kiv_input_set_settings (input, settings, &error));
    EXPECT_EQ (message_of (error),
               "Cannot write device file " + device.path () + ": File too large");
  });
  EXPECT_EQ (device.read (), text);
  EXPECT_FALSE (g_file_test ((device.dir () + "/.device.json.new").c_str (), G_FILE_TEST_EXISTS));
}

// What a change writes back of what the file gave: an event's booleans as
// they were, a member given twice once (its last value), and no palette for
// an input that had none and was given an empty one.
TEST (DeviceFile, AChangeWritesBackOnlyWhatTheFileHolds)
{
  Device device (R"({"inputs": [{"id": 0, "id": 0, "start_delay_ms": 5, "start_delay_ms": 7,
      "events": [{"delay_ms": 0, "event": {"on": true, "off": false}}]}, {"id": 1}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (1);
    g_autoptr (KivMap) empty = kiv_map_new ();
    g_autoptr (GError) error = nullptr;
    EXPECT_TRUE (kiv_input_set_palette (input, empty, &error)) << message_of (error);
    EXPECT_TRUE (set_settings (0, "{'framerate': <25.0>}"));
  });
  EXPECT_EQ (device.read (), R"({
  "inputs" : [
    {
      "id" : 0,
      "start_delay_ms" : 7,
      "events" : [
        {
          "delay_ms" : 0,
          "event" : {
            "on" : true,
            "off" : false
          }
        }
      ],
      "settings" : {
        "framerate" : 25.0
      }
    },
    {
      "id" : 1
    }
  ]
}
)");
}

TEST (DeviceFile, ChangesPersistAcrossProcesses)
{
  Device device (R"({"inputs": [
      {"id": 0, "info": {"running": true}, "settings": {"framerate": 30.0},
       "rotation": {"default": 0}},
      {"id": 1, "palette": {"old": 1}},
      {"id": 2, "rotation": {"default": 90}}]})");
  in_child (device, [&] {
    EXPECT_TRUE (set_settings (0, "{'framerate': <25.0>, 'framerate.max': <50.0>, "
                                  "'sensor.control': <false>, 'rotation': <uint32 180>}"));
    // Only the input's own rotation key moves its rotation.
    EXPECT_TRUE (set_settings (2, "{'rotation': <uint32 0>, 'rotation_input2': <uint32 270>}"));
    g_autoptr (KivInput) zero = open_input (0);
    EXPECT_TRUE (kiv_input_stop (zero, nullptr));
    g_autoptr (KivInput) one = open_input (1);
    EXPECT_TRUE (kiv_input_start (one, nullptr));
    g_autoptr (KivMap) palette = map_from_text ("{'red': <uint32 0>, 'blue': <uint32 1>}");
    EXPECT_TRUE (kiv_input_set_palette (one, palette, nullptr));
  });
  in_child (device, [&] {
    g_autoptr (KivInput) zero = open_input (0);
    g_autoptr (KivMap) settings = kiv_input_get_settings (zero, nullptr);
    EXPECT_EQ (dump (settings), "framerate: 25.0\nframerate.max: 50.0\n"
                                "sensor.control: false\nrotation: uint32 180\n");
    g_autoptr (KivMap) info = kiv_input_get_info (zero, nullptr);
    EXPECT_EQ (dump (info), "running: false\nframerate.max: 50.0\nsensor.control: false\n");
    g_autoptr (KivMap) rotation = kiv_input_get_rotation (zero, nullptr);
    EXPECT_EQ (dump (rotation), "default: uint32 180\n");

    g_autoptr (KivInput) one = open_input (1);
    g_autoptr (KivMap) palette = kiv_input_get_palette (one, nullptr);
    EXPECT_EQ (dump (palette), "red: uint32 0\nblue: uint32 1\n");
    g_autoptr (KivMap) one_info = kiv_input_get_info (one, nullptr);
    EXPECT_TRUE (kiv_map_get_boolean (one_info, "running", FALSE));

    g_autoptr (KivInput) two = open_input (2);
    g_autoptr (KivMap) two_rotation = kiv_input_get_rotation (two, nullptr);
    EXPECT_EQ (dump (two_rotation), "default: uint32 270\n");
  });
}

TEST (DeviceFile, ConcurrentWritersLoseNothing)
{
  Device device (R"({"inputs": [{"id": 0, "info": {"running": true}}]})");
  const int writers = 64;
  // The gate is made in the child: the writers read its end only once no
  // process holds the write end, and this one would while it waits.
  in_child (device, [&] {
    int gate[2];
    ASSERT_EQ (pipe (gate), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < writers; i++)
      pids.push_back (start_partner ([&, i] {
        close (gate[1]);
        char byte;
        EXPECT_EQ (read (gate[0], &byte, 1), 0);  // all start when the gate closes
        [[maybe_unused]] g_autoptr (KivSystem) system = kiv_system_new (nullptr);
        g_autofree gchar *text = g_strdup_printf ("{'writer%d': <uint32 %d>}", i, i);
        EXPECT_TRUE (set_settings (0, text));
        g_autoptr (KivInput) input = open_input (0);
        EXPECT_TRUE (i % 2 ? kiv_input_start (input, nullptr) : kiv_input_stop (input, nullptr));
      }));
    close (gate[0]);
    close (gate[1]);
    for (pid_t pid : pids)
      expect_partner_ok (pid);
  });

  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (0);
    ASSERT_NE (settings, nullptr);
    for (int i = 0; i < writers; i++)
      {
        g_autofree gchar *key = g_strdup_printf ("writer%d", i);
        EXPECT_EQ (kiv_map_get_uint32 (settings, key, 999), static_cast<guint32> (i)) << key;
      }
  });
  // No temporary file is left behind; the log holds every line whole.
  std::vector<std::string> names;
  GDir *dir = g_dir_open (device.dir ().c_str (), 0, nullptr);
  while (const char *name = g_dir_read_name (dir))
    names.emplace_back (name);
  g_dir_close (dir);
  std::sort (names.begin (), names.end ());
  EXPECT_EQ (names, std::vector<std::string> ({ "calls.log", "device.json", "device.json.lock" }));
  int settings_lines = 0;
  for (const std::string &line : device.log ())
    if (line.rfind ("input_set_settings 0 {'writer", 0) == 0)
      settings_lines++;
  EXPECT_EQ (settings_lines, writers);
}

TEST (DeviceFile, PerUserStateFileFromBuiltInDefault)
{
  Device device ("{}");
  std::string state = device.dir () + "/state";
  std::string home = device.dir () + "/home";
  const Env from_xdg = { { "KIV_SIM_DEVICE", "" }, { "XDG_STATE_HOME", state } };
  in_child (device, [&] {
    g_autoptr (GError) error = nullptr;
    g_autoptr (KivSystem) system = kiv_system_new (&error);
    ASSERT_NE (system, nullptr) << message_of (error);
    g_autoptr (KivMap) info = kiv_system_get_info (system, nullptr);
    EXPECT_EQ (dump (info), "platform.vendor: 'ambarella'\nplatform.chip: 's6lm'\n");

    // The inputs as the input table shows them.
    const char *rows[] = { "0 true 1920x1080 30.0 0 true", "1 false 0x0 0.0 180 false",
                           "2 true 3840x2160 25.0 90 false" };
    for (guint id = 0; id < 3; id++)
      {
        g_autoptr (KivInput) input = open_input (id);
        g_autoptr (KivMap) input_info = kiv_input_get_info (input, nullptr);
        g_autoptr (KivMap) rotation = kiv_input_get_rotation (input, nullptr);
        KivPair32u size = kiv_map_get_pair32u (input_info, "resolution", KivPair32u{ 0, 0 });
        g_autofree gchar *row = g_strdup_printf (
            "%u %s %ux%u %.1f %u %s", id,
            kiv_map_get_boolean (input_info, "running", FALSE) ? "true" : "false", size.first,
            size.second, kiv_map_get_double (input_info, "framerate.max", 0),
            kiv_map_get_uint32 (rotation, "default", 0),
            kiv_map_get_boolean (input_info, "crop.possible", FALSE) ? "true" : "false");
        EXPECT_STREQ (row, rows[id]);
        EXPECT_NE (kiv_map_get_string (input_info, "sensor_name0", nullptr, nullptr), nullptr);
        for (const char *key : { "sensor.control", "user_encode.possible",
                                 "sensor.offset.possible" })
          {
            g_autoptr (GVariant) flag = kiv_map_get_variant (input_info, key,
                                                             G_VARIANT_TYPE_BOOLEAN);
            EXPECT_NE (flag, nullptr) << id << " " << key;
          }
      }
    EXPECT_TRUE (set_settings (1, "{'framerate': <12.5>}"));
  }, from_xdg);
  EXPECT_TRUE (g_file_test ((state + "/kiv-sim/device.json").c_str (), G_FILE_TEST_IS_REGULAR));

  // The state file is the device from then on.
  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (1);
    EXPECT_EQ (kiv_map_get_double (settings, "framerate", 0), 12.5);
  }, from_xdg);

  // Without XDG_STATE_HOME the file lives below HOME.
  in_child (device, [&] {
    g_autoptr (GError) error = nullptr;
    g_autoptr (KivSystem) system = kiv_system_new (&error);
    EXPECT_NE (system, nullptr) << message_of (error);
  }, { { "KIV_SIM_DEVICE", "" }, { "XDG_STATE_HOME", "" }, { "HOME", home } });
  EXPECT_TRUE (g_file_test ((home + "/.local/state/kiv-sim/device.json").c_str (),
                            G_FILE_TEST_IS_REGULAR));
}

// The per-user state folder and its device file are made by their user,
// writable by that user alone whatever the umask: root and another user
// alike.
TEST (DeviceFile, ThePerUserStateIsWritableByItsUserAlone)
{
  const kiv_test::User user = kiv_test::unprivileged_user ();
  for (bool unprivileged : { false, true })
    {
      SCOPED_TRACE (unprivileged ? "unprivileged" : "as the suites run");
      Device device ("{}");
      device.share ();
      const std::string state = device.dir () + "/state";
      const auto make = [&] {
        umask (0);
        g_autoptr (GError) error = nullptr;
        g_autoptr (KivSystem) system = kiv_system_new (&error);
        EXPECT_NE (system, nullptr) << message_of (error);
      };
      const Env per_user = { { "KIV_SIM_DEVICE", "" }, { "XDG_STATE_HOME", state } };
      if (unprivileged)
        in_unprivileged_child (device, make, per_user);
      else
        in_child (device, make, per_user);
      const std::pair<std::string, mode_t> made[] = {
        { state + "/kiv-sim", 0755 }, { state + "/kiv-sim/device.json", 0644 } };
      for (const auto &[path, mode] : made)
        {
          struct stat st;
          ASSERT_EQ (stat (path.c_str (), &st), 0) << path;
          EXPECT_EQ (st.st_mode & 07777, mode) << path;
          EXPECT_EQ (st.st_uid, unprivileged ? user.uid : geteuid ()) << path;
        }
    }
}

// An example device of the source tree (devices/NAME).
TEST (DeviceFile, ExampleDevicesLoadAndDefaultIsBuiltIn)
{
  const std::pair<const char *, const char *> examples[] = {
    { "default.json", "platform.vendor: 'ambarella'\nplatform.chip: 's6lm'\n" },
    { "norv.json", "platform.vendor: 'norv'\nplatform.chip: 'n7'\n" },
    { "ambarella-s5l.json", "platform.vendor: 'ambarella'\nplatform.chip: 's5l'\n" },
  };
  for (const auto &[name, system_info] : examples)
    {
      SCOPED_TRACE (name);
      std::string text = kiv_test::example_device (name);
      ASSERT_FALSE (text.empty ());
      Device device (text);
      // A lambda cannot capture a structured binding in C++17.
      const char *expected_info = system_info;
      in_child (device, [&] {
        g_autoptr (GError) error = nullptr;
        g_autoptr (KivSystem) system = kiv_system_new (&error);
        ASSERT_NE (system, nullptr) << message_of (error);
        g_autoptr (KivMap) info = kiv_system_get_info (system, nullptr);
        EXPECT_EQ (dump (info), expected_info);
        g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
        GList *channels = kiv_channel_get_filtered (query, nullptr);
        EXPECT_NE (channels, nullptr);
        for (GList *l = channels; l; l = l->next)
          {
            g_autoptr (KivMap) channel = kiv_channel_get_info (KIV_CHANNEL (l->data), nullptr);
            g_autoptr (KivInput) input = open_input (kiv_map_get_uint32 (channel, "type.id", 99));
            g_autoptr (KivMap) input_info = kiv_input_get_info (input, &error);
            EXPECT_NE (kiv_map_get_string (input_info, "sensor_name0", nullptr, nullptr), nullptr);
          }
        g_list_free_full (channels, g_object_unref);
      });
    }

  // The per-user device starts as exactly devices/default.json.
  Device device ("{}");
  std::string state = device.dir () + "/state";
  in_child (device, [&] {
    g_autoptr (KivSystem) system = kiv_system_new (nullptr);
    EXPECT_NE (system, nullptr);
  }, { { "KIV_SIM_DEVICE", "" }, { "XDG_STATE_HOME", state } });
  EXPECT_EQ (kiv_test::read_file (state + "/kiv-sim/device.json"),
             kiv_test::example_device ("default.json"));
}

} // namespace
