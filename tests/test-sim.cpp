// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated device library itself: maps and their dumps, the device file
// (typing rule, bad files, persistence, concurrent writers), the call log,
// faults, waits, events and the default rotation.
//
// The library reads its device once per process, so every test that loads a
// device runs its body in a child process, a death test that must end with
// status 0 (in_child); a failed expectation there is printed by the child
// and fails the test here. This process itself never loads a device.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "harness.h"
#include "kiv.h"

namespace {

using kiv_test::Device;
using kiv_test::Env;

// Environment of a child: the device file and call log of device, then env
// (an empty value unsets the variable).
void set_child_env (const Device &device, const Env &env)
{
  g_setenv ("KIV_SIM_DEVICE", device.path ().c_str (), TRUE);
  g_setenv ("KIV_SIM_LOG", device.log_path ().c_str (), TRUE);
  for (const auto &[name, value] : env)
    if (value.empty ())
      g_unsetenv (name.c_str ());
    else
      g_setenv (name.c_str (), value.c_str (), TRUE);
}

// Failed expectations of this process since it was forked. The parent's own
// failures, which a forked process inherits, do not count.
int child_failures;

// In a death-test child GoogleTest reports nothing itself: this prints every
// failed expectation on standard error, which the parent shows when the
// child's status is not 0, and counts it.
class ChildReporter : public testing::ScopedFakeTestPartResultReporter {
public:
  ChildReporter () : ScopedFakeTestPartResultReporter (INTERCEPT_ALL_THREADS, nullptr) {}

  void ReportTestPartResult (const testing::TestPartResult &result) override
  {
    if (!result.failed ())
      return;
    child_failures++;
    fprintf (stderr, "%s:%d: Failure\n%s\n", result.file_name () ? result.file_name () : "?",
             result.line_number (), result.message ());
  }
};

// Runs body and ends the process, with status 1 if an expectation failed.
[[noreturn]] void run_and_exit (const std::function<void ()> &body)
{
  child_failures = 0;
  body ();
  fflush (nullptr);
  _exit (child_failures ? 1 : 0);
}

// The statement of the death test.
[[noreturn]] void run_child (const Device &device, const std::function<void ()> &body,
                             const Env &env)
{
  ChildReporter reporter;
  set_child_env (device, env);
  run_and_exit (body);
}

// Runs body in a fresh process against device, as a death test that must end
// with status 0. The "fast" style forks without a new program, so the child
// shares the test's state up to that point (its device, pipes, the steps
// before), and it works under qemu-arm, which cannot start a new program of
// its own.
void in_child (const Device &device, const std::function<void ()> &body, const Env &env = {})
{
  GTEST_FLAG_SET (death_test_style, "fast");
  EXPECT_EXIT (run_child (device, body, env), testing::ExitedWithCode (0), "");
}

// Inside in_child, a second process that runs body at the same time as the
// rest of the child, with the same device; the child waits for it with
// expect_partner_ok, which fails the child if the partner failed. A partner
// ends with the child: one left waiting for a child that crashed would hold
// the death test's pipe open, and the test would hang instead of failing.
pid_t start_partner (const std::function<void ()> &body)
{
  fflush (nullptr);
  pid_t child = getpid ();
  pid_t pid = fork ();
  if (pid == 0)
    {
      if (prctl (PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid () != child)
        _exit (1);
      run_and_exit (body);
    }
  return pid;
}

void expect_partner_ok (pid_t pid)
{
  ASSERT_GT (pid, 0) << "fork failed";
  int status = 0;
  ASSERT_EQ (waitpid (pid, &status, 0), pid);
  int code = WEXITSTATUS (status);
  if (WIFSIGNALED (status))
    ADD_FAILURE () << "partner killed by signal " << WTERMSIG (status);
  else
    EXPECT_EQ (code, 0) << "the partner process reported failures (above)";
}

std::string capture_stdout (const std::function<void ()> &body)
{
  fflush (stdout);
  FILE *file = tmpfile ();
  int saved = dup (STDOUT_FILENO);
  dup2 (fileno (file), STDOUT_FILENO);
  body ();
  fflush (stdout);
  dup2 (saved, STDOUT_FILENO);
  close (saved);
  std::string text;
  rewind (file);
  for (int c; (c = fgetc (file)) != EOF;)
    text += static_cast<char> (c);
  fclose (file);
  return text;
}

std::string dump (KivMap *map)
{
  return capture_stdout ([map] { kiv_map_dump (map); });
}

std::string dump_json (KivMap *map)
{
  return capture_stdout ([map] { kiv_map_dump_json (map); });
}

std::string print (GVariant *value)
{
  g_autofree gchar *text = g_variant_print (value, TRUE);
  return text;
}

// The value under key in GVariant text with its type, or "(none)".
std::string value_text (KivMap *map, const char *key)
{
  g_autoptr (GVariant) value = kiv_map_get_variant (map, key, nullptr);
  if (!value)
    return "(none)";
  return std::string (g_variant_get_type_string (value)) + " " + print (value);
}

std::string message_of (const GError *error)
{
  return error ? error->message : "(no error)";
}

long long elapsed_ms (gint64 since)
{
  return (g_get_monotonic_time () - since) / 1000;
}

KivInput *open_input (guint number)
{
  g_autoptr (GError) error = nullptr;
  KivInput *input = kiv_input_new (number, &error);
  EXPECT_NE (input, nullptr) << message_of (error);
  return input;
}

KivMap *map_from_text (const char *text)
{
  g_autoptr (GVariant) dict = g_variant_new_parsed (text);
  return kiv_map_new_from_variant (dict);
}

bool set_settings (guint number, const char *settings_text)
{
  g_autoptr (KivInput) input = open_input (number);
  g_autoptr (KivMap) settings = map_from_text (settings_text);
  g_autoptr (GError) error = nullptr;
  bool ok = input && kiv_input_set_settings (input, settings, &error);
  EXPECT_TRUE (ok) << message_of (error);
  return ok;
}

KivMap *get_settings (guint number)
{
  g_autoptr (KivInput) input = open_input (number);
  g_autoptr (GError) error = nullptr;
  KivMap *settings = input ? kiv_input_get_settings (input, &error) : nullptr;
  EXPECT_NE (settings, nullptr) << message_of (error);
  return settings;
}

int poll_fd (int fd, int timeout_ms)
{
  struct pollfd ready = { fd, POLLIN | POLLERR | POLLHUP, 0 };
  int result = poll (&ready, 1, timeout_ms);
  return result == 1 ? ready.revents : result;
}

// ---------------------------------------------------------------- maps

TEST (Map, TypedValuesAndDefaults)
{
  g_autoptr (KivMap) map = kiv_map_new ();
  EXPECT_TRUE (kiv_map_empty (map));
  kiv_map_set_boolean (map, "b", TRUE);
  kiv_map_set_uint32 (map, "u", 4294967295u);
  kiv_map_set_double (map, "d", 29.97);
  kiv_map_set_string (map, "s", "imx274");
  kiv_map_set_pair32u (map, "p", 1920, 1080);
  EXPECT_FALSE (kiv_map_empty (map));

  EXPECT_TRUE (kiv_map_get_boolean (map, "b", FALSE));
  EXPECT_EQ (kiv_map_get_uint32 (map, "u", 0), 4294967295u);
  EXPECT_EQ (kiv_map_get_double (map, "d", 0), 29.97);
  gsize length = 0;
  EXPECT_STREQ (kiv_map_get_string (map, "s", &length, nullptr), "imx274");
  EXPECT_EQ (length, 6u);
  KivPair32u pair = kiv_map_get_pair32u (map, "p", KivPair32u{ 0, 0 });
  EXPECT_EQ (pair.first, 1920u);
  EXPECT_EQ (pair.second, 1080u);

  // Absent keys and values of another type give the default.
  const KivPair32u fallback{ 7, 8 };
  for (const std::string key : { "missing", "b", "u", "d", "s", "p" })
    {
      SCOPED_TRACE (key);
      const char *k = key.c_str ();
      if (key != "b")
        {
          EXPECT_TRUE (kiv_map_get_boolean (map, k, TRUE));
        }
      if (key != "u")
        {
          EXPECT_EQ (kiv_map_get_uint32 (map, k, 42), 42u);
        }
      if (key != "d")
        {
          EXPECT_EQ (kiv_map_get_double (map, k, -1.5), -1.5);
        }
      if (key != "s")
        {
          EXPECT_STREQ (kiv_map_get_string (map, k, &length, "dflt"), "dflt");
          EXPECT_EQ (length, 4u);
          EXPECT_EQ (kiv_map_get_string (map, k, nullptr, nullptr), nullptr);
        }
      if (key != "p")
        {
          EXPECT_EQ (kiv_map_get_pair32u (map, k, fallback).first, 7u);
        }
    }

  // A typed lookup of the variant passes over values of another type.
  g_autoptr (GVariant) as_pair = kiv_map_get_variant (map, "p", G_VARIANT_TYPE ("(uu)"));
  EXPECT_NE (as_pair, nullptr);
  EXPECT_EQ (kiv_map_get_variant (map, "p", G_VARIANT_TYPE_UINT32), nullptr);
  EXPECT_EQ (kiv_map_get_variant (map, "missing", nullptr), nullptr);
}

TEST (Map, SetReplacesInPlace)
{
  g_autoptr (KivMap) map = kiv_map_new ();
  kiv_map_set_uint32 (map, "first", 1);
  kiv_map_set_uint32 (map, "second", 2);
  kiv_map_set_string (map, "first", "again");
  EXPECT_EQ (dump (map), "first: 'again'\nsecond: uint32 2\n");
}

TEST (Map, FromVariantTakesNoOwnership)
{
  const char *text = "{'rate': <30.0>, 'name': <'x'>, 'nested': <<uint32 5>>}";

  // A floating dictionary stays floating: the caller releases it.
  GVariant *floating = g_variant_new_parsed (text);
  ASSERT_TRUE (g_variant_is_floating (floating));
  g_autoptr (KivMap) from_floating = kiv_map_new_from_variant (floating);
  EXPECT_TRUE (g_variant_is_floating (floating));
  g_variant_unref (floating);

  // A held dictionary keeps the caller's one reference: releasing it once
  // frees it (a second release inside the library would crash here).
  GVariant *held = g_variant_parse (G_VARIANT_TYPE_VARDICT, text, nullptr, nullptr, nullptr);
  ASSERT_NE (held, nullptr);
  g_autoptr (KivMap) from_held = kiv_map_new_from_variant (held);
  g_variant_unref (held);

  for (KivMap *map : { from_floating, from_held })
    {
      // Entries are unboxed from their variants, in dictionary order.
      EXPECT_EQ (dump (map), "rate: 30.0\nname: 'x'\nnested: <uint32 5>\n");
      EXPECT_EQ (kiv_map_get_double (map, "rate", 0), 30.0);
    }
}

TEST (Map, TextAndJsonDumps)
{
  g_autoptr (KivMap) map = map_from_text (
      "{'running': <true>, 'framerate.max': <30.0>, 'count': <uint32 7>, 'name': <'imx'>, "
      "'size': <(uint32 1920, uint32 1080)>, 'offset': <int32 -5>, 'list': <['a']>}");

  EXPECT_EQ (dump (map), "running: true\n"
                         "framerate.max: 30.0\n"
                         "count: uint32 7\n"
                         "name: 'imx'\n"
                         "size: (uint32 1920, uint32 1080)\n"
                         "offset: -5\n"
                         "list: ['a']\n");
  EXPECT_EQ (dump_json (map), "{\"running\":true,\"framerate.max\":30.0,\"count\":7,"
                              "\"name\":\"imx\",\"size\":[1920,1080],\"offset\":-5,"
                              "\"list\":[\"a\"]}\n");

  g_autoptr (KivMap) empty = kiv_map_new ();
  EXPECT_EQ (dump (empty), "");
  EXPECT_EQ (dump_json (empty), "{}\n");
  EXPECT_EQ (dump (nullptr), "");
  EXPECT_EQ (dump_json (nullptr), "");
}

// What json-glib writes for the map {'k': <value>}, printed as the dump
// prints it.
std::string json_glib_dump (const char *value)
{
  g_autofree gchar *text = g_strdup_printf ("{'k': <%s>}", value);
  g_autoptr (GVariant) dict = g_variant_ref_sink (g_variant_new_parsed (text));
  JsonNode *node = json_gvariant_serialize (dict);
  g_autofree gchar *json = json_to_string (node, FALSE);
  json_node_unref (node);
  return capture_stdout ([&] { g_print ("%s\n", json); });
}

// The JSON dump is JSON that every reader takes, each value as the JSON
// value that holds it: the largest uint64 exactly, 1e22 as a number, an
// infinity or NaN (which JSON has no number for) as null. Every other value
// is written as it always was, as json-glib serializes a GVariant: where
// json-glib is right, it gives the expectation too.
TEST (Map, JsonDumpOfEveryKindOfValue)
{
  struct Case {
    const char *value, *json;
    bool as_json_glib;
  };
  const Case cases[] = {
    { "true", "true", true },
    { "byte 7", "7", true },
    { "int16 -3", "-3", true },
    { "uint16 65535", "65535", true },
    { "int32 -5", "-5", true },
    { "uint32 4294967295", "4294967295", true },
    { "int64 -9223372036854775808", "-9223372036854775808", true },
    { "uint64 9223372036854775807", "9223372036854775807", true },
    { "uint64 18446744073709551615", "18446744073709551615", false },
    { "handle 3", "3", true },
    { "30.0", "30.0", true },
    { "29.97", "29.969999999999999", true },
    { "-0.0", "-0.0", true },
    { "1e16", "10000000000000000.0", true },
    { "1e300", "1.0000000000000001e+300", true },
    { "1e22", "1e+22", false },
    { "5e-205", "5e-205", false },
    { "inf", "null", false },
    { "-inf", "null", false },
    { "nan", "null", false },
    { R"('q"b\\s\n\t\r\b\f\u0001\u007f/')", R"("q\"b\\s\n\t\r\b\f\u0001\u007f/")", true },
    { R"('\u00e9')", "\"?\"", true },
    { "objectpath '/a/b'", "\"/a/b\"", true },
    { "signature 'a{sv}'", "\"a{sv}\"", true },
    { "<<uint32 5>>", "5", true },
    { "@mu nothing", "null", true },
    { "just uint32 5", "5", true },
    { "@mmu just nothing", "null", true },
    { "(uint32 1920, uint32 1080)", "[1920,1080]", true },
    { "(1, 'x', true)", "[1,\"x\",true]", true },
    { "@() ()", "[]", true },
    { "['a', 'b']", "[\"a\",\"b\"]", true },
    { "@as []", "[]", true },
    { "[[1, 2], [3]]", "[[1,2],[3]]", true },
    { "[just 1, nothing]", "[1,null]", true },
    { "b'abc'", "[97,98,99,0]", true },
    { "[byte 0x00, 0xff]", "[0,255]", true },
    { "{'x': <{'y': <2.5>}>}", R"({"x":{"y":2.5}})", true },
    { "@a{sv} {}", "{}", true },
    { "{'x': 1, 'y': 3, 'x': 2}", R"({"x":2,"y":3})", true },
    { "{1: 'x'}", R"({"1":"x"})", true },
    { "{true: 1}", R"({"true":1})", true },
    { "{uint64 18446744073709551615: 1}", R"({"18446744073709551615":1})", true },
    { "{-0.5: 1}", R"({"-0.500000":1})", true },
    { "{1e22: 1}", R"({"10000000000000000000000.000000":1})", true },
    { "@{sv} {'a', <1>}", R"({"a":1})", true },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.value);
      g_autofree gchar *text = g_strdup_printf ("{'k': <%s>}", c.value);
      g_autoptr (KivMap) map = map_from_text (text);
      std::string expected = std::string ("{\"k\":") + c.json + "}\n";
      EXPECT_EQ (dump_json (map), expected);
      if (c.as_json_glib)
        {
          EXPECT_EQ (json_glib_dump (c.value), expected);
        }
    }
}

TEST (Library, WdrModeEnum)
{
  GType type = kiv_wdr_mode_get_type ();
  EXPECT_STREQ (g_type_name (type), "KivWdrMode");
  GEnumClass *klass = G_ENUM_CLASS (g_type_class_ref (type));
  for (int value : { -1, 5 })
    EXPECT_NE (g_enum_get_value (klass, value), nullptr) << value;
  EXPECT_GE (klass->n_values, 4u);
  for (guint i = 0; i < klass->n_values; i++)
    {
      g_autofree gchar *lower = g_ascii_strdown (klass->values[i].value_nick, -1);
      EXPECT_STREQ (klass->values[i].value_nick, lower);
    }
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "auto")->value, -1);
  EXPECT_EQ (g_enum_get_value_by_nick (klass, "sensor")->value, 5);
  g_type_class_unref (klass);
}

TEST (Library, ExportsOnlyTheInterface)
{
  EXPECT_NE (dlsym (RTLD_DEFAULT, "kiv_map_new"), nullptr);
  EXPECT_NE (dlsym (RTLD_DEFAULT, "kiv_input_get_type"), nullptr);
  for (const char *internal : { "sim_device_get", "sim_map_size", "sim_log", "sim_default_device" })
    EXPECT_EQ (dlsym (RTLD_DEFAULT, internal), nullptr) << internal;
}

// ---------------------------------------------------------------- device file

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

struct BadFile {
  std::string json;
  std::string problem;
};

// A value nested depth levels deep in the first input's settings.
std::string nested (size_t depth)
{
  return R"({"inputs": [{"id": 0, "settings": {"deep": )" + std::string (depth, '[') +
         std::string (depth, ']') + "}}]}";
}

// The device file is refused, by every operation, with one message on one
// line that starts with the problem given, and is left as it was.
void expect_refused (const BadFile &bad)
{
  SCOPED_TRACE (bad.json.substr (0, 100));
  Device device (bad.json);
  in_child (device, [&] {
    g_autoptr (GError) error = nullptr;
    EXPECT_EQ (kiv_system_new (&error), nullptr);
    ASSERT_NE (error, nullptr);
    std::string expected = "Bad device file " + device.path () + bad.problem;
    EXPECT_EQ (std::string (error->message).substr (0, expected.size ()), expected);
    EXPECT_EQ (std::string (error->message).find ('\n'), std::string::npos);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 1));

    // Other operations fail as cleanly, with the same message.
    g_autoptr (GError) again = nullptr;
    EXPECT_EQ (kiv_input_new (0, &again), nullptr);
    EXPECT_EQ (message_of (again), message_of (error));
  });
  EXPECT_EQ (device.read (), bad.json);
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
  };
  for (const auto &[text, problem] : cases)
    expect_refused ({ std::string (R"({"inputs": [{"id": 0, "settings": {"v": )") + text + "}}]}",
                      std::string (": line 1, column ") + problem });
  // The end of the text in a string, and elsewhere.
  expect_refused ({ R"({"a": "abc)", ": line 1, column 11: a string without its closing quote" });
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

// A change writes the file that a symbolic link names, atomically beside
// it, so that the link stays and two links to one file stay one device; the
// lock, the temporary file and the event folder never follow a link.
TEST (DeviceFile, SymbolicLinks)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  std::string real = device.dir () + "/real";
  ASSERT_EQ (mkdir (real.c_str (), 0700), 0);
  std::string target = real + "/camera.json";
  ASSERT_EQ (rename (device.path ().c_str (), target.c_str ()), 0);
  ASSERT_EQ (symlink ("real/camera.json", device.path ().c_str ()), 0);
  std::string other = device.dir () + "/other.json";
  ASSERT_EQ (symlink (target.c_str (), other.c_str ()), 0);

  in_child (device, [&] { EXPECT_TRUE (set_settings (0, "{'framerate': <25.0>}")); });
  struct stat st;
  ASSERT_EQ (lstat (device.path ().c_str (), &st), 0);
  EXPECT_TRUE (S_ISLNK (st.st_mode));
  EXPECT_NE (kiv_test::read_file (target).find ("25.0"), std::string::npos);
  in_child (device, [&] {
    g_autoptr (KivMap) settings = get_settings (0);
    EXPECT_EQ (value_text (settings, "framerate"), "d 25.0");
  }, { { "KIV_SIM_DEVICE", other } });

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

// A change keeps the file's mode and owner, whatever the writer's umask,
// and refuses a file that is not writable for its writer.
TEST (DeviceFile, AChangeKeepsTheModeAndOwnerAndARefusal)
{
  const char *json = R"({"inputs": [{"id": 0}]})";
  Device device (json);
  ASSERT_EQ (chmod (device.path ().c_str (), 0666), 0);
  bool root = geteuid () == 0;
  if (root)
    {
      ASSERT_EQ (chown (device.path ().c_str (), 12345, 23456), 0);
    }
  in_child (device, [&] {
    umask (022);
    EXPECT_TRUE (set_settings (0, "{'framerate': <25.0>}"));
  });
  struct stat st;
  ASSERT_EQ (stat (device.path ().c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 07777, 0666u);
  if (root)
    {
      EXPECT_EQ (st.st_uid, 12345u);
      EXPECT_EQ (st.st_gid, 23456u);
    }

  device.write (json);
  ASSERT_EQ (chmod (device.path ().c_str (), 0444), 0);
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (kiv_input_start (input, &error));
    EXPECT_EQ (message_of (error),
               "Cannot write device file " + device.path () + ": Permission denied");
  });
  EXPECT_EQ (device.read (), json);
  ASSERT_EQ (stat (device.path ().c_str (), &st), 0);
  EXPECT_EQ (st.st_mode & 07777, 0444u);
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

// ---------------------------------------------------------------- queries

TEST (Queries, CropResolutionAndChannels)
{
  Device device (R"({"inputs": [
      {"id": 2, "resolution": {"": [2160, 3840], "main": [1080, 1920]},
       "resolution_unrotated": {"": [3840, 2160]}},
      {"id": 0, "crop": [1, 2, 3, 4]},
      {"id": 1}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) zero = open_input (0);
    guint32 x = 0, y = 0, w = 0, h = 0;
    EXPECT_TRUE (kiv_input_get_crop (zero, &x, &y, &w, &h, nullptr));
    EXPECT_EQ (std::vector<guint32> ({ x, y, w, h }), std::vector<guint32> ({ 1, 2, 3, 4 }));

    g_autoptr (KivInput) two = open_input (2);
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (kiv_input_get_crop (two, &x, &y, &w, &h, &error));
    EXPECT_EQ (message_of (error), "Input 2 has no crop");

    EXPECT_TRUE (kiv_input_get_resolution (two, "main", &w, &h, nullptr));
    EXPECT_EQ (std::make_pair (w, h), std::make_pair (1080u, 1920u));
    EXPECT_TRUE (kiv_input_get_resolution (two, nullptr, &w, &h, nullptr));
    EXPECT_EQ (std::make_pair (w, h), std::make_pair (2160u, 3840u));
    EXPECT_TRUE (kiv_input_get_resolution_unrotated (two, "", &w, &h, nullptr));
    EXPECT_EQ (std::make_pair (w, h), std::make_pair (3840u, 2160u));
    g_clear_error (&error);
    EXPECT_FALSE (kiv_input_get_resolution_unrotated (two, "main", &w, &h, &error));
    EXPECT_EQ (message_of (error), "Unknown resolution selector 'main' on input 2");

    // The channels of the inputs, in id order, whatever the file order.
    g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
    GList *channels = kiv_channel_get_filtered (query, nullptr);
    std::vector<guint32> ids;
    for (GList *l = channels; l; l = l->next)
      {
        g_autoptr (KivMap) info = kiv_channel_get_info (KIV_CHANNEL (l->data), nullptr);
        ids.push_back (kiv_map_get_uint32 (info, "type.id", 99));
      }
    g_list_free_full (channels, g_object_unref);
    EXPECT_EQ (ids, std::vector<guint32> ({ 0, 1, 2 }));

    // Another query finds nothing, and that is no failure.
    g_autoptr (KivMap) other = map_from_text ("{'key': <'output'>}");
    g_clear_error (&error);
    EXPECT_EQ (kiv_channel_get_filtered (other, &error), nullptr);
    EXPECT_EQ (error, nullptr);
  });
}

TEST (CallLog, OneLinePerOperation)
{
  Device device (R"({"inputs": [{"id": 0}, {"id": 1}], "channels": [1]})");
  in_child (device, [&] {
    KivSystem *system = kiv_system_new (nullptr);
    g_object_unref (kiv_system_get_info (system, nullptr));
    KivInput *input = open_input (1);
    g_autoptr (KivMap) settings = map_from_text (
        "{'rate': <30.0>, 'b': <uint32 1>, 'a': <(uint32 1, uint32 2)>}");
    EXPECT_TRUE (kiv_input_set_settings (input, settings, nullptr));
    EXPECT_FALSE (kiv_input_get_resolution (input, "main", nullptr, nullptr, nullptr));
    EXPECT_EQ (kiv_input_new (5, nullptr), nullptr);
    g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
    GList *channels = kiv_channel_get_filtered (query, nullptr);
    g_object_unref (kiv_channel_get_info (KIV_CHANNEL (channels->data), nullptr));
    g_list_free_full (channels, g_object_unref);
    EXPECT_EQ (kiv_input_get_id (input), 1u);
    g_object_unref (input);
    g_object_unref (system);
  });
  EXPECT_EQ (device.log (), std::vector<std::string> ({
                                "system_new",
                                "system_get_info",
                                "input_new 1",
                                "input_set_settings 1 {'a': <(uint32 1, uint32 2)>, "
                                "'b': <uint32 1>, 'rate': <30.0>}",
                                "input_get_resolution 1 'main'",
                                "input_new 5",
                                "channel_get_filtered {'key': <'input'>}",
                                "channel_get_info 1",
                                "input_get_id 1",
                                "input_free 1",
                                "system_free",
                            }));
}

// ---------------------------------------------------------------- faults

// Calls one operation on input 1 (or the system, or channel 1); true when it
// reported success.
using Call = std::function<bool (KivSystem *, KivInput *, GError **)>;

struct Operation {
  const char *name;
  Call call;
};

KivChannel *first_channel (GError **error)
{
  g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
  GList *channels = kiv_channel_get_filtered (query, error);
  KivChannel *channel = channels ? KIV_CHANNEL (g_object_ref (channels->data)) : nullptr;
  g_list_free_full (channels, g_object_unref);
  return channel;
}

// A call of one of the input's map queries: whether it returned a map.
Call gets_map (KivMap *(*getter) (KivInput *, GError **))
{
  return [getter] (KivSystem *, KivInput *input, GError **error) {
    g_autoptr (KivMap) map = getter (input, error);
    return map != nullptr;
  };
}

// A call of one of the resolution queries for the selector "main".
Call gets_resolution (gboolean (*getter) (KivInput *, const gchar *, guint32 *, guint32 *,
                                          GError **))
{
  return [getter] (KivSystem *, KivInput *input, GError **error) {
    guint32 width, height;
    return getter (input, "main", &width, &height, error) != 0;
  };
}

const std::vector<Operation> &operations ()
{
  static const std::vector<Operation> all = {
    { "system_new",
      [] (KivSystem *, KivInput *, GError **e) {
        g_autoptr (KivSystem) s = kiv_system_new (e);
        return s != nullptr;
      } },
    { "system_get_info",
      [] (KivSystem *s, KivInput *, GError **e) {
        g_autoptr (KivMap) m = kiv_system_get_info (s, e);
        return m != nullptr;
      } },
    { "system_wait_for_started",
      [] (KivSystem *s, KivInput *, GError **e) { return kiv_system_wait_for_started (s, e) != 0; } },
    { "channel_get_filtered",
      [] (KivSystem *, KivInput *, GError **e) {
        g_autoptr (KivChannel) c = first_channel (e);
        return c != nullptr;
      } },
    { "channel_get_info",
      [] (KivSystem *, KivInput *, GError **e) {
        g_autoptr (KivChannel) c = first_channel (nullptr);
        g_autoptr (KivMap) m = kiv_channel_get_info (c, e);
        return m != nullptr;
      } },
    { "input_new",
      [] (KivSystem *, KivInput *, GError **e) {
        g_autoptr (KivInput) i = kiv_input_new (1, e);
        return i != nullptr;
      } },
    { "input_get_info", gets_map (kiv_input_get_info) },
    { "input_get_settings", gets_map (kiv_input_get_settings) },
    { "input_get_rotation", gets_map (kiv_input_get_rotation) },
    { "input_get_palette", gets_map (kiv_input_get_palette) },
    { "input_get_event", gets_map (kiv_input_get_event) },
    { "input_set_settings",
      [] (KivSystem *, KivInput *i, GError **e) {
        g_autoptr (KivMap) m = map_from_text ("{'framerate': <12.0>}");
        return kiv_input_set_settings (i, m, e) != 0;
      } },
    { "input_set_palette",
      [] (KivSystem *, KivInput *i, GError **e) {
        g_autoptr (KivMap) m = map_from_text ("{'red': <uint32 0>}");
        return kiv_input_set_palette (i, m, e) != 0;
      } },
    { "input_start",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_start (i, e) != 0; } },
    { "input_stop",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_stop (i, e) != 0; } },
    { "input_wait_for_started",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_wait_for_started (i, e) != 0; } },
    { "input_get_event_fd",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_get_event_fd (i, e) >= 0; } },
    { "input_get_default_rotation",
      [] (KivSystem *, KivInput *i, GError **e) {
        return kiv_input_get_default_rotation (i, e) == 90;
      } },
    { "input_get_crop",
      [] (KivSystem *, KivInput *i, GError **e) {
        guint32 x, y, w, h;
        return kiv_input_get_crop (i, &x, &y, &w, &h, e) != 0;
      } },
    { "input_get_resolution", gets_resolution (kiv_input_get_resolution) },
    { "input_get_resolution_unrotated", gets_resolution (kiv_input_get_resolution_unrotated) },
  };
  return all;
}

// Input 1 can do everything: it runs, crops, has resolutions, rotation 90
// and a pending event (written by the script at once).
std::string capable_device (const std::string &faults)
{
  return R"({"inputs": [{"id": 1, "info": {"running": true}, "rotation": {"default": 90},
      "crop": [0, 0, 8, 8], "resolution": {"main": [8, 8]},
      "resolution_unrotated": {"main": [8, 8]},
      "events": [{"delay_ms": 0, "event": {"n": 1}}, {"delay_ms": 0, "event": {"n": 2}}]}],
      "faults": [)" + faults + "]}";
}

// Opens system and input 1, and makes the scripted events pending.
void open_capable (KivSystem **system, KivInput **input)
{
  *system = kiv_system_new (nullptr);
  *input = kiv_input_new (1, nullptr);
  int fd = *input ? kiv_input_get_event_fd (*input, nullptr) : -1;
  struct pollfd ready = { fd, POLLIN, 0 };
  EXPECT_EQ (poll (&ready, 1, 5000), 1);
}

// A call log that is not a regular file, or cannot be opened, never
// blocks or fails a call: the library says once that it cannot use it.
TEST (CallLog, ALogThatCannotBeUsedIsNamedOnce)
{
  Device device (kiv_test::example_device ("norv.json"));
  std::string fifo = device.dir () + "/log.fifo";
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
    { fifo, "not a regular file" },
    { device.dir (), "not a regular file" },
    { device.dir () + "/none/calls.log", "No such file or directory" },
  };
  for (const auto &[path, problem] : cases)
    {
      SCOPED_TRACE (path);
      kiv_test::RunOptions options;
      options.env = { { "KIV_SIM_LOG", path } };
      options.timeout_ms = 10000;
      kiv_test::Result result = kiv_test::run_tool (device, { "--list" }, options);
      EXPECT_EQ (result.status, 0);
      EXPECT_NE (result.out, "");
      EXPECT_EQ (result.err, "libkiv: cannot use the call log " + path + ": " + problem + "\n");
    }
}

TEST (Faults, EveryOperationCanFailWithMessageAndCode)
{
  for (const Operation &op : operations ())
    {
      SCOPED_TRACE (op.name);
      // Without a fault the operation succeeds; with one it fails.
      Device plain (capable_device (""));
      in_child (plain, [&] {
        KivSystem *system;
        KivInput *input;
        open_capable (&system, &input);
        g_autoptr (GError) error = nullptr;
        EXPECT_TRUE (op.call (system, input, &error)) << message_of (error);
      });
      std::string fault = std::string (R"({"op": ")") + op.name +
                          R"(", "message": "boom", "code": 7})";
      // The operations that set up are made to fail on their second call.
      const std::string name = op.name;
      if (name == "system_new" || name == "input_new" || name == "input_get_event_fd")
        fault.insert (fault.size () - 1, R"(, "call": 2)");
      Device faulty (capable_device (fault));
      in_child (faulty, [&] {
        KivSystem *system;
        KivInput *input;
        open_capable (&system, &input);
        g_autoptr (GError) error = nullptr;
        EXPECT_FALSE (op.call (system, input, &error));
        EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 7)) << message_of (error);
        EXPECT_EQ (message_of (error), "boom");
      });
      // A failed change leaves the device as it was.
      if (name == "input_set_settings")
        {
          EXPECT_EQ (faulty.read (), capable_device (fault));
        }
    }
}

TEST (Faults, ByInputAndByCall)
{
  Device device (R"({"inputs": [{"id": 0}, {"id": 1}], "faults": [
      {"op": "input_get_info", "input": 1, "call": 2, "message": "second on 1"},
      {"op": "input_get_settings", "call": 2}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) zero = open_input (0);
    g_autoptr (KivInput) one = open_input (1);
    // Calls on input 1 are counted apart from those on input 0.
    const std::pair<KivInput *, const char *> info_calls[] = {
      { zero, "" }, { one, "" }, { zero, "" }, { zero, "" }, { one, "second on 1" }, { one, "" },
    };
    for (const auto &[input, failure] : info_calls)
      {
        g_autoptr (GError) error = nullptr;
        g_autoptr (KivMap) info = kiv_input_get_info (input, &error);
        EXPECT_EQ (info == nullptr, *failure != '\0');
        EXPECT_EQ (error ? error->message : "", std::string (failure));
      }
    // Without "input" every call counts, and the message and code default.
    g_autoptr (GError) error = nullptr;
    g_autoptr (KivMap) first = kiv_input_get_settings (zero, &error);
    EXPECT_NE (first, nullptr);
    g_autoptr (KivMap) second = kiv_input_get_settings (one, &error);
    EXPECT_EQ (second, nullptr);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 1));
    EXPECT_EQ (message_of (error), "simulated failure of input_get_settings");
    g_autoptr (KivMap) third = kiv_input_get_settings (zero, nullptr);
    EXPECT_NE (third, nullptr);
  });
}

TEST (Faults, FailuresWithoutAnError)
{
  for (const char *name : { "input_get_crop", "input_get_resolution",
                            "input_get_resolution_unrotated", "input_wait_for_started",
                            "input_get_event", "channel_get_filtered" })
    {
      SCOPED_TRACE (name);
      Device device (capable_device (std::string (R"({"op": ")") + name +
                                     R"(", "error": false})"));
      in_child (device, [&] {
        KivSystem *system;
        KivInput *input;
        open_capable (&system, &input);
        guint32 x = 5, y = 5, w = 5, h = 5;
        if (name == std::string ("input_get_crop"))
          {
            EXPECT_FALSE (kiv_input_get_crop (input, &x, &y, &w, &h, nullptr));
          }
        GError *error = nullptr;
        for (const Operation &op : operations ())
          {
            if (op.name == std::string (name))
              {
                EXPECT_FALSE (op.call (system, input, &error));
              }
          }
        EXPECT_EQ (error, nullptr) << message_of (error);
        EXPECT_EQ (x + y + w + h, 20u);  // the out-values stay untouched
      });
    }
}

TEST (Faults, ChannelsThatCannotBeFollowed)
{
  Device device (R"({"inputs": [{"id": 0}, {"id": 1}], "channels": [0, 1, 7], "faults": [
      {"op": "channel_get_info", "input": 1, "message": "no info for 1"}]})");
  in_child (device, [&] {
    g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
    GList *channels = kiv_channel_get_filtered (query, nullptr);
    std::vector<std::string> seen;
    for (GList *l = channels; l; l = l->next)
      {
        g_autoptr (GError) error = nullptr;
        g_autoptr (KivMap) info = kiv_channel_get_info (KIV_CHANNEL (l->data), &error);
        if (!info)
          {
            seen.push_back (message_of (error));
            continue;
          }
        g_autoptr (KivInput) input = kiv_input_new (kiv_map_get_uint32 (info, "type.id", 99),
                                                    &error);
        seen.push_back (input ? "opened" : message_of (error));
      }
    g_list_free_full (channels, g_object_unref);
    EXPECT_EQ (seen, std::vector<std::string> ({ "opened", "no info for 1", "No such input: 7" }));
  });
}

// ---------------------------------------------------------------- waits

TEST (Waits, RunningDelayAndTimeout)
{
  Device device (R"({"system": {"running": false, "start_timeout_ms": 60},
      "inputs": [{"id": 0, "info": {"running": true}, "start_delay_ms": 150},
                 {"id": 1, "info": {"running": false}, "start_timeout_ms": 100}]})");
  in_child (device, [&] {
    g_autoptr (KivSystem) system = kiv_system_new (nullptr);
    g_autoptr (GError) error = nullptr;
    gint64 start = g_get_monotonic_time ();
    EXPECT_FALSE (kiv_system_wait_for_started (system, &error));
    EXPECT_GE (elapsed_ms (start), 60);
    EXPECT_EQ (message_of (error), "video system did not start within 60 ms");

    g_autoptr (KivInput) zero = open_input (0);
    start = g_get_monotonic_time ();
    EXPECT_TRUE (kiv_input_wait_for_started (zero, nullptr));
    EXPECT_GE (elapsed_ms (start), 150);

    g_autoptr (KivInput) one = open_input (1);
    g_clear_error (&error);
    start = g_get_monotonic_time ();
    EXPECT_FALSE (kiv_input_wait_for_started (one, &error));
    EXPECT_GE (elapsed_ms (start), 100);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 4));
    EXPECT_EQ (message_of (error), "input 1 did not start within 100 ms");
  });
}

TEST (Waits, SeeAnotherProcessStartTheInput)
{
  Device device (R"({"inputs": [{"id": 1, "info": {"running": false},
                                 "start_timeout_ms": 20000}]})");
  int ready[2];
  ASSERT_EQ (pipe (ready), 0);
  // The child starts the input once its partner waits.
  in_child (device, [&] {
    pid_t waiter = start_partner ([&] {
      g_autoptr (KivInput) input = open_input (1);
      gint64 start = g_get_monotonic_time ();
      EXPECT_EQ (write (ready[1], "w", 1), 1);
      g_autoptr (GError) error = nullptr;
      EXPECT_TRUE (kiv_input_wait_for_started (input, &error)) << message_of (error);
      EXPECT_LT (elapsed_ms (start), 10000);
    });
    char byte;
    ASSERT_EQ (read (ready[0], &byte, 1), 1);
    g_usleep (100 * 1000);
    g_autoptr (KivInput) input = open_input (1);
    EXPECT_TRUE (kiv_input_start (input, nullptr));
    expect_partner_ok (waiter);
  });
  close (ready[0]);
  close (ready[1]);
}

// ---------------------------------------------------------------- rotation

TEST (Rotation, ScriptThenLastRepeats)
{
  Device device (R"({"inputs": [{"id": 1, "rotation": {"default": 0},
                                 "rotation_script": [180, 180, 90]}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) first = open_input (1);
    g_autoptr (KivInput) second = open_input (1);
    std::vector<guint32> seen;
    for (KivInput *input : { first, second, first, second, first })
      seen.push_back (kiv_input_get_default_rotation (input, nullptr));
    EXPECT_EQ (seen, std::vector<guint32> ({ 180, 180, 90, 90, 90 }));
  });
}

TEST (Rotation, FollowsChangesOfAnotherProcess)
{
  Device device (R"({"inputs": [{"id": 0, "rotation": {"default": 0}}]})");
  int asked[2], changed[2];
  ASSERT_EQ (pipe (asked), 0);
  ASSERT_EQ (pipe (changed), 0);
  // The child changes the rotation between two queries of its partner.
  in_child (device, [&] {
    pid_t watcher = start_partner ([&] {
      g_autoptr (KivInput) input = open_input (0);
      EXPECT_EQ (kiv_input_get_default_rotation (input, nullptr), 0u);
      EXPECT_EQ (write (asked[1], "a", 1), 1);
      char byte;
      EXPECT_EQ (read (changed[0], &byte, 1), 1);
      EXPECT_EQ (kiv_input_get_default_rotation (input, nullptr), 270u);
    });
    char byte;
    ASSERT_EQ (read (asked[0], &byte, 1), 1);
    set_settings (0, "{'rotation': <uint32 270>}");
    ASSERT_EQ (write (changed[1], "c", 1), 1);
    expect_partner_ok (watcher);
  });
  for (int fd : { asked[0], asked[1], changed[0], changed[1] })
    close (fd);
}

// ---------------------------------------------------------------- events

TEST (Events, ScriptedEventsBecomePendingAtTheirTime)
{
  Device device (R"({"inputs": [{"id": 1, "events": [
      {"delay_ms": 300, "event": {"type": "late"}},
      {"delay_ms": 100, "event": {"type": "rotation", "value": 90}},
      {"delay_ms": 100, "event": {"type": "same time", "size": [4, 3]}}]}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (1);
    g_autoptr (GError) error = nullptr;
    gint64 start = g_get_monotonic_time ();
    int fd = kiv_input_get_event_fd (input, &error);
    ASSERT_GE (fd, 0) << message_of (error);
    EXPECT_EQ (kiv_input_get_event_fd (input, nullptr), fd);
    g_autoptr (KivInput) again = open_input (1);
    EXPECT_EQ (kiv_input_get_event_fd (again, nullptr), fd);

    EXPECT_EQ (poll_fd (fd, 0), 0);
    const char *expected[] = { "type: 'rotation'\nvalue: uint32 90\n",
                               "type: 'same time'\nsize: (uint32 4, uint32 3)\n",
                               "type: 'late'\n" };
    for (const char *text : expected)
      {
        EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
        g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
        EXPECT_EQ (dump (event), text) << message_of (error);
      }
    EXPECT_GE (elapsed_ms (start), 300);
    // Nothing pending: not readable, no hang-up, and a fetch fails.
    EXPECT_EQ (poll_fd (fd, 50), 0);
    g_autoptr (KivMap) none = kiv_input_get_event (input, &error);
    EXPECT_EQ (none, nullptr);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 2));
    EXPECT_EQ (message_of (error), "No event pending on input 1");
  });
}

// A fetch that a fault fails takes the pending event, as a library that
// failed to read it would: an event left pending would keep the descriptor
// readable, and a caller that polls again would spin.
TEST (Events, AFailedFetchTakesThePendingEvent)
{
  Device device (R"({"inputs": [{"id": 1, "events": [{"delay_ms": 0, "event": {"n": 1}},
                                                   {"delay_ms": 0, "event": {"n": 2}}]}],
      "faults": [{"op": "input_get_event", "call": 1, "error": false}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (1);
    g_autoptr (GError) error = nullptr;
    int fd = kiv_input_get_event_fd (input, &error);
    ASSERT_GE (fd, 0) << message_of (error);
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    EXPECT_EQ (kiv_input_get_event (input, &error), nullptr);
    EXPECT_EQ (error, nullptr);
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
    EXPECT_EQ (dump (event), "n: uint32 2\n") << message_of (error);
    EXPECT_EQ (poll_fd (fd, 50), 0);
  });
}

// The FIFO that the only program waiting for events of input 0 registered.
std::string only_reader_fifo (const Device &device)
{
  std::string readers = device.path () + ".d/input0.readers";
  GDir *dir = g_dir_open (readers.c_str (), 0, nullptr);
  EXPECT_NE (dir, nullptr);
  const char *name = dir ? g_dir_read_name (dir) : nullptr;
  std::string fifo = readers + "/" + (name ? name : "(none)");
  EXPECT_EQ (dir ? g_dir_read_name (dir) : nullptr, nullptr) << "more than one reader";
  if (dir)
    g_dir_close (dir);
  return fifo;
}

// Writes text into the FIFO with as many writes as it takes.
void write_fifo (const std::string &fifo, const std::string &text)
{
  int fd = open (fifo.c_str (), O_WRONLY | O_CLOEXEC);
  ASSERT_GE (fd, 0) << fifo;
  for (size_t done = 0; done < text.size ();)
    {
      ssize_t written = write (fd, text.data () + done, text.size () - done);
      ASSERT_GT (written, 0);
      done += written;
    }
  close (fd);
}

// A partner that writes the parts into the FIFO, each with one write, 300
// ms apart.
pid_t write_in_parts (const std::string &fifo, const std::vector<std::string> &parts)
{
  return start_partner ([&] {
    int out = open (fifo.c_str (), O_WRONLY | O_NONBLOCK);
    ASSERT_GE (out, 0) << fifo;
    for (size_t i = 0; i < parts.size (); i++)
      {
        if (i > 0)
          g_usleep (300 * 1000);
        EXPECT_EQ (write (out, parts[i].data (), parts[i].size ()),
                   static_cast<ssize_t> (parts[i].size ()));
      }
    close (out);
  });
}

TEST (Events, InjectedThroughTheFifo)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    int fd = kiv_input_get_event_fd (input, nullptr);
    ASSERT_GE (fd, 0);
    std::string fifo = only_reader_fifo (device);
    expect_partner_ok (
        write_in_parts (fifo, { "{\"type\": \"injected\", \"ok\": true}\nnot json\n" }));

    EXPECT_EQ (poll_fd (fd, 1000), POLLIN);
    g_autoptr (KivMap) event = kiv_input_get_event (input, nullptr);
    EXPECT_EQ (dump (event), "type: 'injected'\nok: true\n");
    // The second line is still pending, though the writer has gone.
    EXPECT_EQ (poll_fd (fd, 0), POLLIN);
    g_autoptr (GError) error = nullptr;
    g_autoptr (KivMap) bad = kiv_input_get_event (input, &error);
    EXPECT_EQ (bad, nullptr);
    EXPECT_EQ (message_of (error).rfind ("Bad event on input 0: event: line 1, column", 0), 0u)
        << message_of (error);
    EXPECT_EQ (poll_fd (fd, 0), 0);

    // A line nested deeper than an event can be is refused before it is
    // parsed, not followed down until the stack runs out. It is longer than
    // the FIFO holds, so a writer of its own feeds it.
    pid_t deep = start_partner (
        [&] { write_fifo (fifo, "{\"a\": " + std::string (100000, '[') + "\n"); });
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (GError) deep_error = nullptr;
    g_autoptr (KivMap) refused = kiv_input_get_event (input, &deep_error);
    EXPECT_EQ (refused, nullptr);
    EXPECT_EQ (message_of (deep_error),
               "Bad event on input 0: event: line 1, column 8: nested deeper than 2 levels");
    expect_partner_ok (deep);

    // A line whose rest comes late is read whole once it has come; one whose
    // rest never comes fails once the rest has had its time.
    pid_t writer = write_in_parts (fifo, { "{\"n\": ", "1}\n{\"n\": 2}" });
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (GError) late_error = nullptr;
    g_autoptr (KivMap) late = kiv_input_get_event (input, &late_error);
    EXPECT_EQ (dump (late), "n: uint32 1\n") << message_of (late_error);
    expect_partner_ok (writer);

    gint64 start = g_get_monotonic_time ();
    g_autoptr (KivMap) cut = kiv_input_get_event (input, &late_error);
    EXPECT_EQ (cut, nullptr);
    EXPECT_EQ (message_of (late_error), "Incomplete event on input 0: no line end");
    EXPECT_GE (elapsed_ms (start), 900);
  });
}

// Several processes wait on one input: each gets every event whole, and one
// that dies in the middle of a line takes nothing from the others.
TEST (Events, EveryReaderGetsEveryEventWhole)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  const std::vector<std::string> events = { R"({"type": "rotation", "value": 90})",
                                            R"({"type": "second", "size": [4, 3]})",
                                            R"({"type": "third"})" };
  const char *expected[] = { "type: 'rotation'\nvalue: uint32 90\n",
                             "type: 'second'\nsize: (uint32 4, uint32 3)\n",
                             "type: 'third'\n" };
  int ready[2];
  ASSERT_EQ (pipe (ready), 0);
  // The child itself only sends the events, through the readers' FIFOs.
  in_child (device, [&] {
    std::vector<pid_t> readers;
    for (int i = 0; i < 4; i++)
      readers.push_back (start_partner ([&] {
        g_autoptr (KivInput) input = open_input (0);
        int fd = kiv_input_get_event_fd (input, nullptr);
        ASSERT_EQ (write (ready[1], "r", 1), 1);
        for (const char *text : expected)
          {
            EXPECT_EQ (poll_fd (fd, 10000), POLLIN);
            g_autoptr (GError) error = nullptr;
            g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
            EXPECT_EQ (dump (event), text) << message_of (error);
          }
      }));
    // One reader reads a few bytes of the first line and dies.
    pid_t careless = start_partner ([&] {
      g_autoptr (KivInput) input = open_input (0);
      int fd = kiv_input_get_event_fd (input, nullptr);
      ASSERT_EQ (write (ready[1], "r", 1), 1);
      char part[5];
      EXPECT_EQ (poll_fd (fd, 10000), POLLIN);
      EXPECT_EQ (read (fd, part, sizeof part), 5);
    });
    for (int i = 0; i < 5; i++)
      {
        char byte;
        ASSERT_EQ (read (ready[0], &byte, 1), 1);
      }
    ASSERT_TRUE (kiv_test::send_event (device, 0, events[0]));
    expect_partner_ok (careless);
    for (size_t i = 1; i < events.size (); i++)
      ASSERT_TRUE (kiv_test::send_event (device, 0, events[i]));
    for (pid_t pid : readers)
      expect_partner_ok (pid);
  });
  close (ready[0]);
  close (ready[1]);
}

// A library hands out the lowest free number, so 0 to a caller that started
// with standard input closed; KIV_SIM_EVENT_FD makes the simulator do so on
// request, and the descriptor it hands out still carries the events.
TEST (Events, DescriptorMovedOnRequest)
{
  Device device (R"({"inputs": [{"id": 0, "events": [
      {"delay_ms": 0, "event": {"type": "moved"}}]}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    g_autoptr (GError) error = nullptr;
    ASSERT_EQ (kiv_input_get_event_fd (input, &error), 0) << message_of (error);
    EXPECT_EQ (kiv_input_get_event_fd (input, nullptr), 0);
    EXPECT_EQ (poll_fd (0, 5000), POLLIN);
    g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
    EXPECT_EQ (dump (event), "type: 'moved'\n") << message_of (error);
  }, { { "KIV_SIM_EVENT_FD", "0" } });
}

}  // namespace
