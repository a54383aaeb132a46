// SPDX-License-Identifier: LGPL-2.1-or-later
// The device file's code alone (devfile/), linked from its static library:
// the check and reader of JSON text, the text of doubles, the writer and
// the typing rule's round trip, and the format's shared parts. No process,
// no device: each case is a call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glib.h>

#include "devfile-format.h"
#include "devfile-json.h"
#include "devfile-value.h"
#include "values-without-text.h"

namespace {

// The tokens that the reader gives for text that the check passes, one
// word each ("{", "}" for any close, "s:TEXT", "i:N", "d:TEXT", true,
// false, null), or "refused: MESSAGE".
std::string read_text (const std::string &text)
{
  g_autoptr (GError) error = nullptr;
  if (!devfile_json_check (text.c_str (), text.size (), DEVFILE_MAX_DEPTH, &error))
    return std::string ("refused: ") + error->message;

  g_auto (DevfileJsonReader) reader;
  devfile_json_reader_init (&reader, text.c_str (), text.size ());
  std::string tokens;
  for (DevfileJsonToken token; (token = devfile_json_next (&reader)) != DEVFILE_JSON_END;)
    {
      if (!tokens.empty ())
        tokens += ' ';
      switch (token)
        {
        case DEVFILE_JSON_OBJECT:
          tokens += '{';
          break;
        case DEVFILE_JSON_ARRAY:
          tokens += '[';
          break;
        case DEVFILE_JSON_CLOSE:
          tokens += '}';
          break;
        case DEVFILE_JSON_STRING:
          tokens += "s:" + std::string (reader.string->str, reader.string->len);
          break;
        case DEVFILE_JSON_INTEGER:
          tokens += "i:" + std::to_string (reader.integer);
          break;
        case DEVFILE_JSON_DOUBLE:
          {
            gchar number[G_ASCII_DTOSTR_BUF_SIZE];
            tokens += "d:" + std::string (g_ascii_dtostr (number, sizeof number, reader.number));
          }
          break;
        case DEVFILE_JSON_TRUE:
          tokens += "true";
          break;
        case DEVFILE_JSON_FALSE:
          tokens += "false";
          break;
        case DEVFILE_JSON_NULL:
        case DEVFILE_JSON_END:
          tokens += "null";
          break;
        }
    }
  return tokens;
}

TEST (Json, TextsAndWhatTheyGive)
{
  const std::pair<std::string, std::string> cases[] = {
    // Accepted, and read as JSON reads them.
    { "{\"a\": [1, -2, 2.5E1, 0.5e-1]}", "{ s:a [ i:1 i:-2 d:25 d:0.050000000000000003 } }" },
    { "{\r\n\"a\":\r\n true\r\n}\r\n", "{ s:a true }" },
    { R"(["\b\f\n\r\t\"\\\/", "\u00e9\ud83d\ude00"])",
      "[ s:\b\f\n\r\t\"\\/ s:\xc3\xa9\xf0\x9f\x98\x80 }" },
    { "[false, null, 9223372036854775807, -9223372036854775808]",
      "[ false null i:9223372036854775807 i:-9223372036854775808 }" },
    { "\"\x7f\"", "s:\x7f" },
    { "", "" },
    // Refused, with the place and what is wrong.
    { R"(["\ud800\u0041"])",
      "refused: line 1, column 3: a high surrogate escape without its low surrogate" },
    { "[true_x]", "refused: line 1, column 2: `true_x' is not true, false or null" },
    { "[falsy]", "refused: line 1, column 2: `falsy' is not true, false or null" },
    { "[nonsense]", "refused: line 1, column 2: `nonsense' is not true, false or null" },
    { "{nonsense: 1}",
      "refused: line 1, column 2: unexpected word `nonsense', expected a string key or `}'" },
    { "[1 -2]", "refused: line 1, column 4: unexpected number, expected `,' or `]'" },
    { "[1,\n 2,\n \x01]", "refused: line 3, column 2: unexpected byte 0x01" },
    { "[1,\n\n \"\xff\"]", "refused: line 3, column 3: not UTF-8 text (byte 0xff)" },
    { "[\xc3\xa9]", "refused: line 1, column 2: unexpected character `\xc3\xa9'" },
    { "[\x7f]", "refused: line 1, column 2: unexpected byte 0x7f" },
    { "[1] [2]", "refused: line 1, column 5: text after the end of the document" },
    { "[[[[[[[[1]]]]]]]]", "refused: line 1, column 8: nested deeper than 7 levels" },
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ (read_text (text), expected) << text;
}

// The keys at the top of a map's dump that the dump check passes, their
// values passed over ("s:KEY" each, a NUL in one as "\0"), or "refused:
// MESSAGE", or "not an object".
std::string read_dump_keys (const std::string &text)
{
  g_autoptr (GError) error = nullptr;
  if (!devfile_json_check_dump (text.c_str (), text.size (), &error))
    return std::string ("refused: ") + error->message;

  g_auto (DevfileJsonReader) reader;
  devfile_json_reader_init (&reader, text.c_str (), text.size ());
  if (devfile_json_next (&reader) != DEVFILE_JSON_OBJECT)
    return "not an object";
  std::string keys;
  while (devfile_json_next (&reader) == DEVFILE_JSON_STRING)
    {
      keys += (keys.empty () ? "s:" : " s:") + std::string (reader.string->str, reader.string->len);
      devfile_json_skip (&reader);
    }
  return keys;
}

std::string nested (int depth, const std::string &inner)
{
  return std::string (depth, '[') + inner + std::string (depth, ']');
}

// A dump is what a library prints: deeper values, larger numbers and other
// number forms than a device file's, bytes that are not UTF-8 and escapes
// that give no C text are passed; what is not JSON is refused at its byte.
TEST (Json, DumpsAndTheirKeys)
{
  const std::pair<std::string, std::string> cases[] = {
    { "{\"a\": " + nested (40, "{\"x\": [1, {\"y\": 2}]}") + ", \"b\": 1}\n", "s:a s:b" },
    { R"({"a": 18446744073709551616, "b": 1e+22.0, "c": inf.0, "d": -inf.0, "e": nan,)"
      R"( "f": 0x10, "g": 01, "h": -0.0, "i": true, "j": null})",
      "s:a s:b s:c s:d s:e s:f s:g s:h s:i s:j" },
    { R"({"a": "}\"]", "b": {"c": ["{", "\\"]}, "d": false})", "s:a s:b s:d" },
    { "{\"caf\xe9\": \"\xff\"}", "s:caf\xe9" },
    { R"({"a\u0000b": 1, "\ud800": 2, "\udc00x": 3, "\ud83d\ude00": 4, "\u00e9": 5})",
      std::string ("s:a\0b", 5) + " s:\xed\xa0\x80 s:\xed\xb0\x80x s:\xf0\x9f\x98\x80 s:\xc3\xa9" },
    { "{}", "" },
    { "[1]", "not an object" },
    { "", "not an object" },
    { R"({"framerate":[30.0}, "wdr_mode":0})",
      "refused: byte 19: unexpected character `}', expected `,' or `]'" },
    { std::string ("{\"framerate\0x\": 1}", 18), "refused: byte 12: a NUL character" },
    { "{\"a\": " + nested (35, "{\"k\": 1]") + "}",
      "refused: byte 49: unexpected character `]', expected `,' or `}'" },
    { R"({"a": nonsense})", "refused: byte 7: `nonsense' is not true, false or null" },
    { R"({"a": 1e})", "refused: byte 7: not a JSON number: 1e" },
    { R"({"a": "\q"})", "refused: byte 8: not a JSON escape in a string" },
    { R"({"a": 1} {})", "refused: byte 10: text after the end of the document" },
    { "{\"a\": \xe9}", "refused: byte 7: unexpected byte 0xe9" },
    { R"({"a": 1)", "refused: byte 8: unexpected end of the text, expected `,' or `}'" },
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ (read_dump_keys (text), expected) << text;
}

// The check reads the text up to its length and not a byte further,
// whatever follows it in memory: a text that ends in a backslash, in an
// escape or in a word is refused at its place.
TEST (Json, TheTextEndsAtItsLength)
{
  struct Case {
    std::string memory;
    size_t length;
    const char *problem;
  };
  const Case cases[] = {
    { R"("\n")", 2, "line 1, column 2: not a JSON escape in a string" },
    { R"(["a\n"])", 4, "line 1, column 4: not a JSON escape in a string" },
    { R"("\u0041")", 5, "line 1, column 2: a \\u escape needs four hex digits" },
    { R"("ab")", 3, "line 1, column 4: a string without its closing quote" },
    { "[fals]", 5, "line 1, column 2: `fals' is not true, false or null" },
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.memory.substr (0, c.length));
      g_autoptr (GError) error = nullptr;
      EXPECT_FALSE (devfile_json_check (c.memory.c_str (), c.length, DEVFILE_MAX_DEPTH, &error));
      EXPECT_STREQ (error ? error->message : "(no error)", c.problem);
    }
}

// A message that quotes text keeps to one line: control characters and DEL
// as escapes.
TEST (Json, OneLineMessages)
{
  g_autofree gchar *line = devfile_one_line ("a\nb\rc\td\x01" "e\x7f" "f\xc3\xa9");
  EXPECT_STREQ (line, "a\\nb\\rc\\td\\x01e\\x7ff\xc3\xa9");
}

// The JSON number of a double, which reads back as the same double: with a
// point or an exponent, so that it reads as a double, not an integer.
TEST (Json, DoublesAndTheirText)
{
  const std::pair<double, const char *> cases[] = {
    { 25.0, "25.0" },
    { -0.0, "-0.0" },
    { 0.1, "0.10000000000000001" },
    { 1e22, "1e+22" },
    { 1e16, "10000000000000000.0" },
    { 4.9406564584124654e-324, "4.9406564584124654e-324" },
    { 1.7976931348623157e308, "1.7976931348623157e+308" },
  };
  for (const auto &[value, text] : cases)
    {
      gchar written[DEVFILE_JSON_DOUBLE_SIZE];
      ASSERT_TRUE (devfile_json_double_text (value, written)) << text;
      EXPECT_STREQ (written, text);
      double again = g_ascii_strtod (written, nullptr);
      EXPECT_EQ (memcmp (&again, &value, sizeof value), 0) << text;
    }
  gchar written[DEVFILE_JSON_DOUBLE_SIZE];
  for (double value : { INFINITY, -INFINITY, NAN })
    EXPECT_FALSE (devfile_json_double_text (value, written));
}

// A flush function that fails on the calls given, counted from 1.
struct Flushes {
  std::vector<int> failing;
  int calls = 0;
  std::string text;
};

gboolean flush_into (GString *block, gpointer data)
{
  auto *flushes = static_cast<Flushes *> (data);
  flushes->calls++;
  for (int call : flushes->failing)
    if (call == flushes->calls)
      return FALSE;
  flushes->text.append (block->str, block->len);
  return TRUE;
}

// Writes a document of many blocks through flushes: whether finish says
// that it was all handed on.
bool write_blocks (Flushes &flushes)
{
  g_autoptr (GString) text = g_string_new (nullptr);
  DevfileJsonWriter writer;
  devfile_json_writer_init (&writer, text, TRUE);
  writer.flush = flush_into;
  writer.flush_data = &flushes;
  devfile_json_begin (&writer, '[');
  for (int i = 0; i < 50000; i++)
    devfile_json_string (&writer, "a string of some length to fill blocks");
  devfile_json_end (&writer, ']');
  return devfile_json_writer_finish (&writer);
}

// A block that fails fails the whole text, though later ones succeed.
TEST (Json, AFailedBlockFailsTheWrite)
{
  Flushes whole;
  EXPECT_TRUE (write_blocks (whole));
  EXPECT_GT (whole.calls, 2);
  EXPECT_EQ (read_text (whole.text).substr (0, 2), "[ ");

  for (int failing : { 1, 2 })
    {
      Flushes flushes;
      flushes.failing = { failing };
      EXPECT_FALSE (write_blocks (flushes)) << failing;
    }
}

// Keys made of the blocks "Aa" and "B@" share one g_str_hash value, since
// 'A' * 33 + 'a' == 'B' * 33 + '@': a file of them would make every table
// of its keys one long chain. The tables of file keys hash them apart.
TEST (Json, KeysChosenToShareAStringHashAreHashedApart)
{
  std::vector<std::string> keys = { "" };
  for (int block = 0; block < 10; block++)
    {
      std::vector<std::string> longer;
      for (const std::string &key : keys)
        for (const char *pair : { "Aa", "B@" })
          longer.push_back (key + pair);
      keys = longer;
    }
  std::vector<guint> hashes;
  for (const std::string &key : keys)
    {
      ASSERT_EQ (g_str_hash (key.c_str ()), g_str_hash (keys[0].c_str ()));
      hashes.push_back (devfile_key_hash (key.c_str ()));
    }
  std::sort (hashes.begin (), hashes.end ());
  size_t distinct = std::unique (hashes.begin (), hashes.end ()) - hashes.begin ();
  EXPECT_GT (distinct, keys.size () - 4);
}

// The writer's layout, pretty and compact, at any depth.
TEST (Json, WriterLayout)
{
  g_autoptr (GString) text = g_string_new (nullptr);
  DevfileJsonWriter writer;
  devfile_json_writer_init (&writer, text, TRUE);
  devfile_json_begin (&writer, '{');
  devfile_json_key (&writer, "a");
  devfile_json_begin (&writer, '[');
  devfile_json_integer (&writer, 1);
  devfile_json_begin (&writer, '[');
  devfile_json_end (&writer, ']');
  devfile_json_end (&writer, ']');
  devfile_json_key (&writer, "b\x7f\n");
  devfile_json_boolean (&writer, FALSE);
  devfile_json_end (&writer, '}');
  EXPECT_STREQ (text->str, "{\n  \"a\" : [\n    1,\n    []\n  ],\n  \"b\\u007f\\n\" : false\n}");

  g_string_truncate (text, 0);
  devfile_json_writer_init (&writer, text, FALSE);
  for (int i = 0; i < 200; i++)
    {
      devfile_json_begin (&writer, '[');
      devfile_json_integer (&writer, i);
    }
  for (int i = 0; i < 200; i++)
    devfile_json_end (&writer, ']');
  std::string expected;
  for (int i = 0; i < 200; i++)
    expected += "[" + std::to_string (i) + (i < 199 ? "," : "");
  expected += std::string (200, ']');
  EXPECT_EQ (text->str, expected);
}

// --------------------------------------------------------------- typing

// The value written by the typing rule, compact.
std::string written (GVariant *variant)
{
  DevfileValue value;
  devfile_value_set_variant (&value, variant);
  g_autoptr (GString) text = g_string_new (nullptr);
  DevfileJsonWriter writer;
  devfile_json_writer_init (&writer, text, FALSE);
  devfile_value_write_json (&value, &writer);
  devfile_value_clear (&value);
  return text->str;
}

// The value that the text reads as by the typing rule, in GLib's text with
// its type, or "refused: MESSAGE".
std::string read_value (const std::string &text)
{
  g_autoptr (GError) error = nullptr;
  if (!devfile_json_check (text.c_str (), text.size (), DEVFILE_MAX_DEPTH, &error))
    return std::string ("refused: ") + error->message;
  g_auto (DevfileJsonReader) reader;
  devfile_json_reader_init (&reader, text.c_str (), text.size ());
  DevfileValue value;
  if (!devfile_value_read_json (&reader, devfile_json_next (&reader), &value, &error))
    return std::string ("refused: ") + error->message;
  g_autoptr (GVariant) variant = devfile_value_to_variant (&value);
  devfile_value_clear (&value);
  g_autofree gchar *printed = g_variant_print (variant, TRUE);
  return std::string (g_variant_get_type_string (variant)) + " " + printed;
}

// Every class of value is written so that it reads back as the same value,
// and devfile_value_check says so; the forms the file holds are pinned.
TEST (Typing, EveryClassOfValueReadsBack)
{
  const std::pair<const char *, const char *> cases[] = {
    { "true", "true" },
    { "uint32 4294967295", "4294967295" },
    { "uint32 0", "0" },
    { "30.0", "30.0" },
    { "-0.0", "-0.0" },
    { "1e22", R"({"gvariant":"1e+22"})" },
    { "inf", R"({"gvariant":"inf"})" },
    { "-inf", R"({"gvariant":"-inf"})" },
    { "nan", R"({"gvariant":"nan"})" },
    { R"('q"\\\n\u0001\u007f\u00e9')", R"("q\"\\\n\u0001\u007f)" "\xc3\xa9\"" },
    { "(uint32 1920, uint32 1080)", "[1920,1080]" },
    { "int32 -5", R"({"gvariant":"-5"})" },
    { "uint64 18446744073709551615", R"({"gvariant":"uint64 18446744073709551615"})" },
    { "objectpath '/a'", R"({"gvariant":"objectpath '/a'"})" },
    { "<[1.5, 2.0]>", R"({"gvariant":"<[1.5, 2.0]>"})" },
    { "{'a': <just @mu nothing>}", R"({"gvariant":"{'a': <@mmu just nothing>}"})" },
    { "@a{sv} {}", R"({"gvariant":"@a{sv} {}"})" },
    { "[2.2250738585072014e-308]", R"({"gvariant":"[2.2250738585072014e-308]"})" },
  };
  for (const auto &[value, json] : cases)
    {
      SCOPED_TRACE (value);
      g_autoptr (GVariant) variant = g_variant_ref_sink (g_variant_new_parsed (value));
      EXPECT_EQ (written (variant), json);
      g_autofree gchar *printed = g_variant_print (variant, TRUE);
      EXPECT_EQ (read_value (json),
                 std::string (g_variant_get_type_string (variant)) + " " + printed);
      DevfileValue held;
      devfile_value_set_variant (&held, variant);
      g_autoptr (GError) error = nullptr;
      EXPECT_TRUE (devfile_value_check (&held, &error)) << error->message;
      devfile_value_clear (&held);
    }
  // A subnormal double alone is a JSON number, which reads back, though
  // GLib's value text of it would not.
  g_autoptr (GVariant) subnormal =
    g_variant_ref_sink (g_variant_new_double (4.9406564584124654e-324));
  EXPECT_EQ (written (subnormal), "4.9406564584124654e-324");
  EXPECT_EQ (read_value (written (subnormal)), "d 4.9406564584124654e-324");
}

// The values that GLib's value text cannot give back are told, with the
// parser's reason without its byte range.
TEST (Typing, ValuesThatWouldNotReadBackAreTold)
{
  for (const auto &[floating, problem] : kiv_test::values_without_text ())
    {
      g_autoptr (GVariant) variant = g_variant_ref_sink (floating);
      DevfileValue value;
      devfile_value_set_variant (&value, variant);
      g_autoptr (GError) error = nullptr;
      EXPECT_FALSE (devfile_value_check (&value, &error));
      EXPECT_STREQ (error ? error->message : "(no error)", problem);
      devfile_value_clear (&value);
    }

  DevfileValue text = { DEVFILE_VALUE_STRING, {} };
  text.string = g_strdup ("caf\xe9");
  g_autoptr (GError) error = nullptr;
  EXPECT_FALSE (devfile_value_check (&text, &error));
  EXPECT_STREQ (error ? error->message : "(no error)", "not UTF-8");
  devfile_value_clear (&text);
}

TEST (Typing, TextsThatAreNoMapValue)
{
  const std::pair<const char *, const char *> cases[] = {
    { "[1, 2]", "(uu) (uint32 1, uint32 2)" },
    { "2.5E1", "d 25.0" },
    { R"({"gvariant": "int16 -3"})", "n int16 -3" },
    { R"({"gvariant": "int16 -3", "x": 1})",
      "refused: an object value must be {\"gvariant\": \"TEXT\"}" },
    { R"({"x": 1, "gvariant": "int16 -3"})",
      "refused: an object value must be {\"gvariant\": \"TEXT\"}" },
    { "[1, -2]", "refused: not a map value (true, false, an integer from 0 to 4294967295, a "
                 "number with a fraction, a string, [a, b] or {\"gvariant\": \"TEXT\"})" },
    { "null", "refused: not a map value (true, false, an integer from 0 to 4294967295, a "
              "number with a fraction, a string, [a, b] or {\"gvariant\": \"TEXT\"})" },
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ (read_value (text), expected) << text;
}

// --------------------------------------------------------------- format

// The members of an object in the order given, each once.
TEST (Format, MembersKeepTheirOrder)
{
  DevfileMembers members = 0;
  for (guint member : { DEVFILE_FAULT_CODE, DEVFILE_FAULT_OP, DEVFILE_FAULT_CODE,
                        DEVFILE_FAULT_LIST })
    devfile_members_add (&members, member);
  EXPECT_TRUE (devfile_members_have (members, DEVFILE_FAULT_OP));
  EXPECT_FALSE (devfile_members_have (members, DEVFILE_FAULT_INPUT));
  std::string order;
  while (members)
    order += std::string (devfile_fault_members[devfile_members_next (&members)]) + " ";
  EXPECT_EQ (order, "code op list ");
}

// A fault is written with its members in their order, each as it was.
TEST (Format, AFaultIsWrittenAsGiven)
{
  g_autoptr (DevfileFault) fault = devfile_fault_new (devfile_operation ("channel_get_filtered"));
  fault->list = FALSE;
  fault->code = G_MAXINT;
  fault->message = g_strdup ("gone \"away\"");
  for (guint member : { DEVFILE_FAULT_LIST, DEVFILE_FAULT_OP, DEVFILE_FAULT_CODE,
                        DEVFILE_FAULT_MESSAGE })
    devfile_members_add (&fault->members, member);
  g_autoptr (GString) text = g_string_new (nullptr);
  DevfileJsonWriter writer;
  devfile_json_writer_init (&writer, text, FALSE);
  devfile_fault_write (fault, &writer);
  EXPECT_STREQ (text->str, R"({"list":false,"op":"channel_get_filtered","code":2147483647,)"
                           R"("message":"gone \"away\""})");

  EXPECT_STREQ (devfile_operation ("input_get_crop"), "input_get_crop");
  EXPECT_EQ (devfile_operation ("input_get_cropp"), nullptr);
}

// The errors that say that something the file leaves out is not there, and
// how the recorder tells them: domain, code and message, all three.
TEST (Format, NotFoundErrors)
{
  const struct {
    DevfileAbsent what;
    guint32 input;
    const char *selector, *message;
  } cases[] = {
    { DEVFILE_ABSENT_INPUT, 7, nullptr, "No such input: 7" },
    { DEVFILE_ABSENT_CROP, 4294967295u, nullptr, "Input 4294967295 has no crop" },
    { DEVFILE_ABSENT_SELECTOR, 1, "", "Unknown resolution selector '' on input 1" },
    { DEVFILE_ABSENT_SELECTOR, 1, "it's\n", "Unknown resolution selector \"it's\\n\" on input 1" },
  };
  GQuark domain = g_quark_from_static_string (DEVFILE_LIBRARY_ERROR_DOMAIN);
  for (const auto &c : cases)
    {
      g_autoptr (GError) error = nullptr;
      devfile_set_not_found (&error, c.what, c.input, c.selector);
      ASSERT_NE (error, nullptr);
      EXPECT_TRUE (g_error_matches (error, domain, DEVFILE_LIBRARY_ERROR_NOT_FOUND));
      EXPECT_STREQ (error->message, c.message);
      EXPECT_TRUE (devfile_is_not_found (error, c.what, c.input, c.selector));
      EXPECT_FALSE (devfile_is_not_found (error, c.what, c.input + 1, c.selector));

      // A fault of the same message but another code or domain is a fault.
      g_autoptr (GError) other_code = g_error_new_literal (domain, 1, c.message);
      g_autoptr (GError) other_domain =
        g_error_new_literal (g_quark_from_static_string ("other"), DEVFILE_LIBRARY_ERROR_NOT_FOUND,
                             c.message);
      EXPECT_FALSE (devfile_is_not_found (other_code, c.what, c.input, c.selector));
      EXPECT_FALSE (devfile_is_not_found (other_domain, c.what, c.input, c.selector));
    }
  EXPECT_FALSE (devfile_is_not_found (nullptr, DEVFILE_ABSENT_INPUT, 0, nullptr));
}

} // namespace
