// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated library's maps: typed values, their text and JSON dumps
// (json-glib the oracle where it is right), and the library's interface.

#include <json-glib/json-glib.h>

#include "sim-fixture.h"

namespace {

using namespace sim_test;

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

// A map of many keys, as a recorded camera's, is looked up through an
// index that must follow every addition and replacement: each key finds
// its own value, a replaced one keeps its place, an absent one none, and
// the dump keeps the order of insertion.
TEST (Map, ALargeMapFindsEveryKeyInItsPlace)
{
  g_autoptr (KivMap) map = kiv_map_new ();
  for (guint i = 0; i < 3000; i++)
    {
      std::string key = "k" + std::to_string (i * 7919 % 3000);
      kiv_map_set_uint32 (map, key.c_str (), i);
      // Looked up as it grows, so that the index is made early and follows.
      ASSERT_EQ (kiv_map_get_uint32 (map, key.c_str (), G_MAXUINT32), i);
    }
  for (guint i = 0; i < 3000; i += 2)
    kiv_map_set_string (map, ("k" + std::to_string (i * 7919 % 3000)).c_str (), "again");
  // Each key's value as a lookup finds it, in the order of insertion.
  std::string found, expected, dumped;
  for (guint i = 0; i < 3000; i++)
    {
      std::string key = "k" + std::to_string (i * 7919 % 3000);
      std::string value = i % 2 ? "uint32 " + std::to_string (i) : "'again'";
      found += key + ": " + value_text (map, key.c_str ()) + "\n";
      expected += key + ": " + (i % 2 ? "u " : "s ") + value + "\n";
      dumped += key + ": " + value + "\n";
    }
  EXPECT_EQ (found, expected);
  EXPECT_EQ (value_text (map, "k3000"), "(none)");
  EXPECT_EQ (dump (map), dumped);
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

// Values nested deeper than 64 levels (any depth that GLib builds) and keys
// that are not UTF-8: both dumps show such a key with U+FFFD, and the JSON
// dump stays JSON that json-glib reads back to the same values.
TEST (Map, DumpsOfDeepValuesAndKeysThatAreNotUtf8)
{
  for (int depth : { 63, 64, 65, 130, 300 })
    {
      SCOPED_TRACE (depth);
      GVariant *value = g_variant_new_uint32 (1);
      for (int i = 0; i < depth; i++)
        value = g_variant_new_array (nullptr, &value, 1);
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add (&builder, "{sv}", "k", value);
      g_autoptr (GVariant) dict = g_variant_ref_sink (g_variant_builder_end (&builder));
      g_autoptr (KivMap) deep = kiv_map_new_from_variant (dict);
      std::string json = dump_json (deep);
      EXPECT_EQ (json, "{\"k\":" + std::string (depth, '[') + "1" + std::string (depth, ']') +
                         "}\n");
      g_autoptr (JsonParser) parser = json_parser_new ();
      g_autoptr (GError) error = nullptr;
      EXPECT_TRUE (json_parser_load_from_data (parser, json.c_str (), -1, &error))
          << message_of (error);
    }

  // Printed as the tool prints, byte for byte: GLib's own printer would
  // write every byte beyond ASCII as '?' in the C locale.
  GPrintFunc before = g_set_print_handler ([] (const gchar *text) { fputs (text, stdout); });
  g_autoptr (KivMap) map = kiv_map_new ();
  kiv_map_set_uint32 (map, "caf\xe9", 1);
  kiv_map_set_string (map, "\xff", "x");
  EXPECT_EQ (dump_json (map), "{\"caf\xef\xbf\xbd\":1,\"\xef\xbf\xbd\":\"x\"}\n");
  EXPECT_EQ (dump (map), "caf\xef\xbf\xbd: uint32 1\n\xef\xbf\xbd: 'x'\n");
  g_set_print_handler (before);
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
// json-glib is right, it gives the expectation too. Dictionary keys that
// are doubles are the text of their value, which reads back as the same
// double: json-glib's %f makes 1e-7 and 2e-7 one key and loses a value.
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
    { "{-0.5: 1}", R"({"-0.5":1})", false },
    { "{1e22: 1}", R"({"1e+22":1})", false },
    { "{1e-7: 1, 2e-7: 2}", R"({"9.9999999999999995e-08":1,"1.9999999999999999e-07":2})", false },
    { "{2.0: 1, inf: 2}", R"({"2.0":1,"inf":2})", false },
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

} // namespace
