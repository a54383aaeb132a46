/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Maps as the tool uses them: each key read through its typed getter, the
 * ownership of a map that a getter returns, and the two dumps, read back
 * strictly. */
#include "kiv-compliance.h"

#include <math.h>
#include <string.h>

#include "capture.h"
#include "devfile-json.h"

/* --- Typed getters ------------------------------------------------------------ */

typedef struct
{
  /* Also handed to G_VARIANT_TYPE, so it must be a valid type string: check_key tests a stored
     value against it, and key_type_of searches by it. */
  const gchar *type; /* the GVariant type that the library stores */
  /* What a report says was expected when the stored value has another type or a required key is
     absent. */
  const gchar *words;
  const gchar *getter;
} KeyTypeInfo;

/* Indexed by KeyType, so a new key type needs an entry here as well as a case in typed_get and in
   is_default. The type strings must stay distinct, because key_type_of takes the first that
   matches. */
static const KeyTypeInfo key_types[] = {
  [KEY_BOOLEAN] = { "b", "a boolean", "kiv_map_get_boolean" },
  [KEY_UINT32] = { "u", "a uint32", "kiv_map_get_uint32" },
  [KEY_DOUBLE] = { "d", "a double", "kiv_map_get_double" },
  [KEY_PAIR] = { "(uu)", "a pair of uint32", "kiv_map_get_pair32u" },
  [KEY_STRING] = { "s", "a string", "kiv_map_get_string" },
};

/* Two defaults that no device is likely to hold, so that a getter that
 * returns its default shows it. */
static const gchar string_default_1[] = "\001kiv-compliance-1";
/* Must differ from the first default: a getter that falls back then gives two different answers
   for one key, which a stored value cannot do. */
static const gchar string_default_2[] = "\001kiv-compliance-2";

/* The typed getter's answer for key with the first (which 0) or second
 * default, as a GVariant of the key's type; the string getter also as the
 * tool asks (which 2: no length, no default, NULL when absent). */
static GVariant *
typed_get (const gchar *object, KivMap *map, const gchar *key, KeyType type, guint which)
{
  /* Indexed by which, so which may be 2 for KEY_STRING alone. Both numbers lie above 2147483647,
     so a getter that passed its default through a signed type and widened it would show.
     is_default repeats these values and the doubles below as literals; change them together. */
  static const guint32 uint32_defaults[] = { 4000000001u, 4000000002u };
  /* Far beyond the range of a float, so a default narrowed on its way through the getter would
     come back as an infinity and not match. */
  static const gdouble double_defaults[] = { -1.25e300, -2.5e300 };
  Call call;
  GVariant *value = NULL;

  call_begin (&call, key_types[type].getter, object, FALSE);
  switch (type)
    {
    case KEY_BOOLEAN:
      /* The two defaults are TRUE for which 0 and FALSE for which 1. A boolean has no unlikely
         value, so a single answer proves nothing; the pair of answers does. */
      value = g_variant_new_boolean (kiv_map_get_boolean (map, key, which == 0));
      break;
    case KEY_UINT32:
      value = g_variant_new_uint32 (kiv_map_get_uint32 (map, key, uint32_defaults[which]));
      break;
    case KEY_DOUBLE:
      value = g_variant_new_double (kiv_map_get_double (map, key, double_defaults[which]));
      break;
    case KEY_PAIR:
      {
        /* The two fallbacks differ in both halves, {4000000001, 1} against {1, 4000000002}, so
           halves that come back swapped match neither. */
        KivPair32u fallback = which == 0 ? (KivPair32u) { uint32_defaults[0], 1 }
                                         : (KivPair32u) { 1, uint32_defaults[1] };
        KivPair32u pair = kiv_map_get_pair32u (map, key, fallback);
        value = g_variant_new ("(uu)", pair.first, pair.second);
        break;
      }
    case KEY_STRING:
      {
        gsize length = 0;
        const gchar *text = which == 2 ? kiv_map_get_string (map, key, NULL, NULL)
                            : kiv_map_get_string (map, key, &length,
                                                  which == 0 ? string_default_1 : string_default_2);
        /* Trusted: the bytes are the library's, UTF-8 or not. */
        gchar *copy = text ? g_strdup (text) : NULL;
        /* Built from raw data because g_variant_new_string demands UTF-8, and a string that is not
           must get as far as check_printable to be reported. The size counts the closing NUL,
           which a serialised GVariant string includes. The variant takes over copy and frees it
           with g_free. */
        if (copy)
          value = g_variant_new_from_data (G_VARIANT_TYPE_STRING, copy, strlen (copy) + 1, TRUE,
                                           g_free, copy);
        /* The defaults are told apart by address, not by content: the length is judged for a
           string that came from the map, not when the getter handed back the very pointer it was
           given. */
        if (text && which != 2 && text != string_default_1 && text != string_default_2 &&
            length != strlen (text))
          {
            g_autofree gchar *subject = g_strdup_printf ("kiv_map_get_string \"%s\" length", key);
            report_fail (object, subject, "the string's length",
                         "%" G_GSIZE_FORMAT " for a string of %" G_GSIZE_FORMAT " bytes", length,
                         strlen (text));
          }
        break;
      }
    }
  call_end (&call);
  /* Sinks the floating reference, so the caller owns the result and can hold it in a g_autoptr.
     NULL comes from the string case, when the getter returned NULL. */
  return value ? g_variant_ref_sink (value) : NULL;
}

/* Tells whether value, an answer of typed_get for the same type and which, is the default that was
   passed in. It takes which 0 or 1, as the call with which 2 passes no default. */
static gboolean
is_default (GVariant *value, KeyType type, guint which)
{
  if (type == KEY_STRING)
    return g_strcmp0 (g_variant_get_string (value, NULL),
                      which == 0 ? string_default_1 : string_default_2) == 0;
  g_autoptr (GVariant) fallback = NULL;
  switch (type)
    {
    case KEY_BOOLEAN:
      return g_variant_get_boolean (value) == (which == 0);
    case KEY_UINT32:
      return g_variant_get_uint32 (value) == (which == 0 ? 4000000001u : 4000000002u);
    case KEY_DOUBLE:
      /* An exact comparison is right here: a default that is merely handed back has the same bits. */
      return g_variant_get_double (value) == (which == 0 ? -1.25e300 : -2.5e300);
    case KEY_PAIR:
      fallback = g_variant_ref_sink (which == 0 ? g_variant_new ("(uu)", 4000000001u, 1)
                                                : g_variant_new ("(uu)", 1, 4000000002u));
      return g_variant_equal (value, fallback);
    case KEY_STRING:
      break;
    }
  return FALSE;
}

/* A value as a report shows it: its GLib text, quoted when it is not plain
 * UTF-8 on one line. */
static gchar *
value_text (GVariant *value)
{
  /* Printed with type annotations, so a uint32 of 7 reads "uint32 7" and cannot be mistaken for an
     int32 in a message. */
  g_autofree gchar *text = g_variant_print (value, TRUE);
  gboolean plain = g_utf8_validate (text, -1, NULL) && strlen (text) <= 100;
  /* The cast matters where char is signed: the bytes of a character beyond ASCII would be
     negative, fall below 0x20 and make good UTF-8 count as control characters. */
  for (const gchar *c = text; plain && *c; c++)
    plain = (guchar) *c >= 0x20;
  return plain ? g_steal_pointer (&text) : quote_text (text);
}

/* The untyped read, which gives the value with whatever type is stored, or NULL when there is
   none. check_key holds the typed getters against it. The caller owns the result. */
static GVariant *
get_variant (const gchar *object, KivMap *map, const gchar *key)
{
  GVariant *value;

  TIMED_CALL ("kiv_map_get_variant", object, value = kiv_map_get_variant (map, key, NULL));
  return value;
}

/* The rule decides how grave an absent key is. A failure names the type that was expected; a
   milder result carries just the rule's explanation. */
static void
report_absent (const gchar *object, const gchar *subject, const KeyRule *rule)
{
  if (rule->when_absent == RESULT_FAIL)
    report_fail (object, subject, key_types[rule->type].words, "no such key: %s",
                 rule->absent_text);
  else
    report (rule->when_absent, object, subject, "absent: %s", rule->absent_text);
}

/* A string that the tool prints must be UTF-8. */
static gboolean
check_printable (const gchar *object, const gchar *subject, GVariant *value)
{
  const gchar *text = g_variant_get_string (value, NULL);
  if (g_utf8_validate (text, -1, NULL))
    return TRUE;
  g_autofree gchar *quoted = quote_text (text);
  report_fail (object, subject, "UTF-8 text", "%s", quoted);
  return FALSE;
}

/* Reads the key three ways, as a plain variant and through the typed getter with two defaults, and
   accepts it when all agree. Returns the value, owned by the caller, or NULL once the reason has
   been reported, so a caller need not report a NULL again. */
GVariant *
check_key (const gchar *object, const gchar *call, KivMap *map, const KeyRule *rule)
{
  const KeyTypeInfo *info = &key_types[rule->type];
  g_autofree gchar *subject = g_strdup_printf ("%s \"%s\"", call, rule->key);
  g_autoptr (GVariant) value = get_variant (object, map, rule->key);
  g_autoptr (GVariant) first = typed_get (object, map, rule->key, rule->type, 0);
  g_autoptr (GVariant) second = typed_get (object, map, rule->key, rule->type, 1);

  if (!value)
    {
      /* Both answers must be the defaults for the key to count as absent. For a boolean that means
         TRUE and then FALSE; a getter that says TRUE twice while the variant is missing
         contradicts it, and that is reported instead of an absence. */
      if (is_default (first, rule->type, 0) && is_default (second, rule->type, 1))
        report_absent (object, subject, rule);
      else
        {
          g_autofree gchar *shown = value_text (first);
          report_fail (object, subject, "kiv_map_get_variant to give what the getter gives",
                       "nothing, where %s gives %s", info->getter, shown);
        }
      return NULL;
    }
  /* Must come before the comparisons below: a value of another type, such as an int32 where a
     uint32 belongs, then gets a message about its type rather than about the getter. */
  if (!g_variant_is_of_type (value, G_VARIANT_TYPE (info->type)))
    {
      g_autofree gchar *shown = value_text (value);
      report_fail (object, subject, info->words, "%s", shown);
      return NULL;
    }
  g_autofree gchar *shown = value_text (value);
  /* One matching answer is not enough. With TRUE stored, a getter that fell back would still match
     with the first default, TRUE, and is caught by the second, FALSE. */
  if (!g_variant_equal (first, value) || !g_variant_equal (second, value))
    {
      g_autofree gchar *first_text = value_text (first);
      g_autofree gchar *second_text = value_text (second);
      g_autofree gchar *expected = g_strdup_printf ("%s %s with either default", info->getter,
                                                    shown);
      report_fail (object, subject, expected, "%s and %s", first_text, second_text);
      return NULL;
    }
  if (rule->type == KEY_STRING)
    {
      g_autoptr (GVariant) as_tool = typed_get (object, map, rule->key, rule->type, 2);
      /* The getter is asked once more without a length pointer or default, since that path may
         behave differently from the one tested above. NULL here means the string was lost, as the
         key is known to exist. */
      if (!as_tool || !g_variant_equal (as_tool, value))
        {
          report_fail (object, subject, "the string without a length or default asked for",
                       "%s", as_tool ? "another string" : "NULL");
          return NULL;
        }
      if (rule->printed && !check_printable (object, subject, value))
        return NULL;
    }
  report (RESULT_OK, object, subject, "%s, %s", info->words, shown);
  /* Hands the reference to the caller; without the steal, g_autoptr would drop it on return. */
  return g_steal_pointer (&value);
}

/* --- Ownership ---------------------------------------------------------------- */

void
check_new_map (const gchar *object, const gchar *call, KivMap *map)
{
  g_autofree gchar *subject = g_strdup_printf ("%s map", call);
  if (!KIV_IS_MAP (map))
    {
      /* NULL and things that are no GObject end here too, which is why the type name is asked for
         only after G_IS_OBJECT. */
      report_fail (object, subject, "a KivMap", "an instance of %s",
                   G_IS_OBJECT (map) ? G_OBJECT_TYPE_NAME (map) : "no object type");
      return;
    }
  /* Reads the count straight from the instance, so it has to happen before anything else takes a
     reference to the map. A count of 2 means that one would remain after the caller's unref. */
  guint references = (guint) g_atomic_int_get ((gint *) &G_OBJECT (map)->ref_count);
  if (references == 1)
    report (RESULT_OK, object, subject, "holds one reference, the caller's");
  else
    report_fail (object, subject, "one reference, the caller's", "%u%s", references,
                 references > 1 ? ": a leak at every call" : "");
}

void
release_map (const gchar *object, const gchar *call, KivMap *map)
{
  /* Drops the caller's reference, so map must not be used afterwards. The unref is timed like a
     library call, because dropping the last reference runs the library's own clean-up. */
  Call release;
  g_autofree gchar *name = g_strdup_printf ("g_object_unref (%s map)", call);

  call_begin (&release, name, object, FALSE);
  g_object_unref (map);
  call_end (&release);
}

/* Whether map is empty (a timed call). */
static gboolean
map_empty (const gchar *object, KivMap *map)
{
  gboolean empty;

  TIMED_CALL ("kiv_map_empty", object, empty = kiv_map_empty (map));
  return empty;
}

/* --- Dumps ------------------------------------------------------------------------ */

typedef struct
{
  /* The name under which the call is timed. */
  const gchar *name;
  /* Both dump functions share this signature, so one callback, run_dump, serves for either. */
  void (*dump) (KivMap *map);
  /* May be NULL: check_null_dump passes that on purpose. */
  KivMap *map;
  const gchar *object;
} Dump;

/* The callback that capture_output runs while output is being caught. The timing starts and ends
   inside it, so setting up the capture does not count towards the library's call. */
static void
run_dump (gpointer data)
{
  Dump *dump = data;
  Call call;

  call_begin (&call, dump->name, dump->object, FALSE);
  dump->dump (dump->map);
  call_end (&call);
}

/* Made at the first dump and kept for the later ones. If making it fails it stays NULL, and the
   next dump tries again. */
static Capture *capture;

/* What the dump printed; NULL, reported, when it could not be caught. */
static GString *
capture_dump (const gchar *object, const gchar *subject, Dump *dump)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GString) text = g_string_new (NULL);

  if (!capture)
    capture = capture_new (&error);
  if (!capture || !capture_output (capture, run_dump, dump, text, &error))
    {
      /* A skip and not a failure, as output that could not be caught says nothing about the
         library. Callers take NULL as already reported and just return. */
      report (RESULT_SKIP, object, subject, "%s", error->message);
      return NULL;
    }
  return g_steal_pointer (&text);
}

void
check_text_dump (const gchar *object, const gchar *call, KivMap *map, gboolean empty)
{
  g_autofree gchar *subject = g_strdup_printf ("kiv_map_dump (%s map)", call);
  Dump dump = { "kiv_map_dump", kiv_map_dump, map, object };
  g_autoptr (GString) text = capture_dump (object, subject, &dump);

  if (!text)
    return;
  /* The length is passed explicitly, so a NUL byte inside the output also makes the validation
     fail instead of ending it early. */
  if (!g_utf8_validate (text->str, (gssize) text->len, NULL))
    {
      g_autofree gchar *quoted = quote_text (text->str);
      report_fail (object, subject, "UTF-8 text", "%s", quoted);
    }
  else if (!empty && text->len == 0)
    report_fail (object, subject, "the entries of a map that is not empty", "nothing");
  else
    report (RESULT_OK, object, subject, "%" G_GSIZE_FORMAT " bytes of UTF-8 text", text->len);
}

/* The non-finite number forms that JavaScript and printf write, which
 * strict JSON lacks. */
static gboolean
is_nonfinite_word (const gchar *word, gsize length)
{
  static const gchar *const words[] = { "NaN", "nan", "-NaN", "-nan", "Infinity", "-Infinity",
                                        "inf", "-inf", "Inf", "-Inf", "infinity", "-infinity" };
  /* The length is compared first because word is not terminated: it points into the dump. It also
     keeps a longer word such as "nano" from matching "nan". */
  for (gsize i = 0; i < G_N_ELEMENTS (words); i++)
    if (strlen (words[i]) == length && strncmp (words[i], word, length) == 0)
      return TRUE;
  return FALSE;
}

/* The text with each non-finite number form outside strings as null; NULL
 * when it has none. */
static GString *
nonfinite_as_null (const GString *text)
{
  GString *replaced = g_string_sized_new (text->len);
  gboolean in_string = FALSE, found = FALSE;

  for (gsize i = 0; i < text->len; i++)
    {
      gchar c = text->str[i];
      if (in_string)
        {
          /* Copies the backslash here and the character after it below, so an escaped quote does
             not end the string and the word NaN in a string value stays as it is. */
          if (c == '\\' && i + 1 < text->len)
            g_string_append_c (replaced, text->str[i++]);
          else if (c == '"')
            in_string = FALSE;
          g_string_append_c (replaced, text->str[i]);
          continue;
        }
      /* Takes an optional minus sign and the letters after it as one word. In {"a":-nan} the word
         runs from the minus to the last n and becomes null; for -5 it is the bare minus, too short
         to be looked up. */
      gsize end = i + (c == '-');
      while (end < text->len && g_ascii_isalpha (text->str[end]))
        end++;
      if (end > i + 1 && is_nonfinite_word (text->str + i, end - i))
        {
          g_string_append (replaced, "null");
          found = TRUE;
          /* Stops on the word's last character, since the loop's own i++ then moves past it. */
          i = end - 1;
          continue;
        }
      in_string = c == '"';
      g_string_append_c (replaced, c);
    }
  if (found)
    return replaced;
  /* NULL tells check_json_dump that replacing changed nothing, so a second parse would fail just
     as the first did. */
  g_string_free (replaced, TRUE);
  return NULL;
}

static void
skip_value (DevfileJsonReader *reader, DevfileJsonToken token)
{
  /* Any other token is a whole value already, so there is nothing left to read. */
  if (token != DEVFILE_JSON_OBJECT && token != DEVFILE_JSON_ARRAY)
    return;
  /* Starts at 1 for the container whose opening token the caller has read. For [1,[2]] the depth
     goes 1, 2, 1, 0. One closing token serves for objects and arrays alike, and the end of the
     text also stops the loop. */
  for (guint depth = 1; depth > 0;)
    {
      token = devfile_json_next (reader);
      if (token == DEVFILE_JSON_OBJECT || token == DEVFILE_JSON_ARRAY)
        depth++;
      else if (token == DEVFILE_JSON_CLOSE)
        depth--;
      else if (token == DEVFILE_JSON_END)
        return;
    }
}

/* Whether the JSON value that begins with token is value; the value is
 * passed either way. */
static gboolean
json_equals (DevfileJsonReader *reader, DevfileJsonToken token, GVariant *value)
{
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_BOOLEAN))
    return token == (g_variant_get_boolean (value) ? DEVFILE_JSON_TRUE : DEVFILE_JSON_FALSE);
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_UINT32))
    return token == DEVFILE_JSON_INTEGER && reader->integer == g_variant_get_uint32 (value);
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_DOUBLE))
    {
      gdouble number = g_variant_get_double (value);
      /* JSON has no NaN or infinity, so null is accepted for those and for no finite number. This
         also lets the dump rewritten by nonfinite_as_null match. */
      if (token == DEVFILE_JSON_NULL)
        return !isfinite (number);
      /* A whole double may be written without a fraction: 30 stands for 30.0. */
      if (token == DEVFILE_JSON_INTEGER)
        return (gdouble) reader->integer == number;
      /* Compared exactly, so the dump must write enough digits to give the same double back. 29.97
         does; a third written as 0.333333 does not. */
      return token == DEVFILE_JSON_DOUBLE && reader->number == number;
    }
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_STRING))
    {
      const gchar *text = g_variant_get_string (value, NULL);
      /* Length and bytes are both compared, because a JSON string can hold an escaped NUL, at
         which a plain strcmp would stop. */
      return token == DEVFILE_JSON_STRING && reader->string->len == strlen (text) &&
             memcmp (reader->string->str, text, reader->string->len) == 0;
    }
  /* A pair, as an array of its two numbers. */
  guint32 first, second, got[2];
  guint count = 0;
  /* Whatever reaches this point is read as a pair, so value must have one of the types in
     key_types. */
  gboolean plain = token == DEVFILE_JSON_ARRAY;
  g_variant_get (value, "(uu)", &first, &second);
  if (!plain)
    {
      skip_value (reader, token);
      return FALSE;
    }
  /* Reads on to the closing token even after a mismatch, so that the caller goes on at the next
     member. [1920] fails on the count; in [1920,1080,5] the third element finds count at 2 and
     clears plain. */
  for (token = devfile_json_next (reader);
       token != DEVFILE_JSON_CLOSE && token != DEVFILE_JSON_END;
       token = devfile_json_next (reader))
    if (count < 2 && devfile_json_get_uint32 (reader, token, &got[count]))
      count++;
    else
      {
        plain = FALSE;
        skip_value (reader, token);
      }
  return plain && count == 2 && got[0] == first && got[1] == second;
}

/* The text of a value from start to the reader's place, for a message. */
static gchar *
json_text (const gchar *start, const DevfileJsonReader *reader)
{
  /* start was noted right after the key, so the colon and white space before the value are passed
     over first. */
  while (start < reader->at && strchr (" \t\r\n,:", *start))
    start++;
  g_autofree gchar *text = g_strndup (start, (gsize) (reader->at - start));
  return quote_text (text);
}

/* The members of the dump that values names, against them: each must be
 * there, with the value that the getters give. */
static void
compare_members (const gchar *object, const gchar *subject, const GString *text,
                 GVariant *values)
{
  g_auto (DevfileJsonReader) reader;
  g_autoptr (GHashTable) seen = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  guint differing = 0;

  /* Comes before the first return, because g_auto clears the reader on every way out. */
  devfile_json_reader_init (&reader, text->str, text->len);
  if (devfile_json_next (&reader) != DEVFILE_JSON_OBJECT)
    {
      g_autofree gchar *quoted = quote_text (text->str);
      report_fail (object, subject, "a JSON object", "%s", quoted);
      return;
    }
  while (devfile_json_next (&reader) == DEVFILE_JSON_STRING)
    {
      /* A copy, since the reader puts a string value in the same buffer that holds the key. */
      gchar *key = g_strndup (reader.string->str, reader.string->len);
      /* False when the key contains an escaped NUL, which g_strndup cuts off. Such a key is not
         looked up, as its shortened form could match another entry. */
      gboolean whole_key = strlen (key) == reader.string->len;
      const gchar *start = reader.at;
      DevfileJsonToken token = devfile_json_next (&reader);
      g_autoptr (GVariant) value = values && whole_key
                                       ? g_variant_lookup_value (values, key, NULL)
                                       : NULL;
      /* The table owns key from here. When a member occurs twice, adding frees the older key and
         keeps this one, so key stays valid for the messages below. */
      g_hash_table_add (seen, key);
      if (!value)
        {
          /* A member that values does not name is passed over without a report. Its whole value
             must be consumed, or the loop would take a nested token for the next key. */
          skip_value (&reader, token);
          continue;
        }
      if (json_equals (&reader, token, value))
        continue;
      differing++;
      g_autofree gchar *member = g_strdup_printf ("%s \"%s\"", subject, key);
      g_autofree gchar *expected = value_text (value);
      g_autofree gchar *got = json_text (start, &reader);
      report_fail (object, member, expected, "%s", got);
    }

  /* The reverse check: the loop above sees only what the dump contains, so entries that it lacks
     are found here. Without values nothing is known, and the dump need only be an object. */
  guint known = values ? (guint) g_variant_n_children (values) : 0;
  for (guint i = 0; i < known; i++)
    {
      const gchar *key;
      g_autoptr (GVariant) value = NULL;
      g_variant_get_child (values, i, "{&sv}", &key, &value);
      if (g_hash_table_contains (seen, key))
        continue;
      differing++;
      g_autofree gchar *member = g_strdup_printf ("%s \"%s\"", subject, key);
      g_autofree gchar *expected = value_text (value);
      report_fail (object, member, expected, "no such member");
    }
  if (differing == 0)
    report (RESULT_OK, object, subject, "one strict JSON object; %u %s that the tool reads as "
            "the getters give", known, known == 1 ? "member" : "members");
}

static void
check_json_dump (const gchar *object, const gchar *call, KivMap *map, GVariant *values)
{
  g_autofree gchar *subject = g_strdup_printf ("kiv_map_dump_json (%s map)", call);
  Dump dump = { "kiv_map_dump_json", kiv_map_dump_json, map, object };
  g_autoptr (GString) text = capture_dump (object, subject, &dump);
  g_autoptr (GError) error = NULL;

  if (!text)
    return;
  /* One value: a text with nothing but white space around it. */
  gboolean blank = strspn (text->str, " \t\r\n") == text->len;
  /* A blank text is kept from the parser, which leaves error NULL; the last report therefore tests
     blank before it touches error->message. */
  if (!blank && devfile_json_check (text->str, text->len, 31, &error))
    {
      compare_members (object, subject, text, values);
      return;
    }
  g_autoptr (GString) lenient = blank ? NULL : nonfinite_as_null (text);
  /* Passes no error, so error still holds the complaint about the text as it was printed, which
     the last report needs if this attempt fails too. */
  if (lenient && devfile_json_check (lenient->str, lenient->len, 31, NULL))
    {
      report (RESULT_WARN, object, subject,
              "a number form that strict JSON lacks (NaN, Infinity), read as null");
      /* The members are still compared after the warning, on the rewritten text, so a wrong value
         elsewhere in the dump is not hidden by the number form. */
      compare_members (object, subject, lenient, values);
      return;
    }
  report_fail (object, subject, "one strict JSON value", "%s",
               blank ? "nothing" : error->message);
}

void
check_dumps (const gchar *object, const gchar *call, KivMap *map, GVariant *values)
{
  /* The map is asked whether it is empty because an empty text dump is acceptable for an empty map
     alone. */
  check_text_dump (object, call, map, map_empty (object, map));
  check_json_dump (object, call, map, values);
}

/* --- The map operations ---------------------------------------------------- */

#define MAPS "maps"

/* A map made by the checker: new, empty, holding one reference. */
static KivMap *
new_map (void)
{
  KivMap *map;

  TIMED_CALL ("kiv_map_new", MAPS, map = kiv_map_new ());
  if (!map)
    {
      report_fail (MAPS, "kiv_map_new", "a map", "NULL");
      return NULL;
    }
  /* Reports by itself and returns nothing, so the map goes on to the caller, who must release it,
     whatever the check found. */
  check_new_map (MAPS, "kiv_map_new", map);
  if (map_empty (MAPS, map))
    report (RESULT_OK, MAPS, "kiv_map_empty (new map)", "TRUE");
  else
    report_fail (MAPS, "kiv_map_empty (new map)", "TRUE", "FALSE");
  return map;
}

/* What the checker writes, as the tool writes its settings, palette, crop
 * and query maps: each type once, one key twice (replaced), and text
 * beyond ASCII. */
static void
fill_map (KivMap *map)
{
  TIMED_CALL ("kiv_map_set_boolean", MAPS, kiv_map_set_boolean (map, "warp.enabled", TRUE));
  TIMED_CALL ("kiv_map_set_uint32", MAPS, kiv_map_set_uint32 (map, "wdr_mode", 7));
  /* The largest uint32. Reading back 7 would mean that the second write did not replace the first,
     and a negative or clipped number that the value went through a signed type. */
  TIMED_CALL ("kiv_map_set_uint32", MAPS, kiv_map_set_uint32 (map, "wdr_mode", 4294967295u));
  TIMED_CALL ("kiv_map_set_double", MAPS, kiv_map_set_double (map, "framerate", 29.97));
  /* The space after the escape ends it; a hexadecimal digit there would be taken as part of the
     escape. */
  TIMED_CALL ("kiv_map_set_string", MAPS, kiv_map_set_string (map, "key", "caf\xc3\xa9 input"));
  TIMED_CALL ("kiv_map_set_pair32u", MAPS, kiv_map_set_pair32u (map, "crop.wh", 1920, 1080));
}

/* The entries that fill_map writes. */
static GVariant *
filled_entries (void)
{
  /* Must match fill_map entry for entry, with the later value for the key written twice. The
     uint32 markers are needed, as GVariant text reads a bare integer as int32. */
  return g_variant_ref_sink (g_variant_new_parsed (
      "{'warp.enabled': <true>, 'wdr_mode': <uint32 4294967295>, 'framerate': <29.97>, "
      "'key': <'caf\xc3\xa9 input'>, 'crop.wh': <(uint32 1920, uint32 1080)>}"));
}

static KeyType
key_type_of (GVariant *value)
{
  for (gsize i = 0; i < G_N_ELEMENTS (key_types); i++)
    if (g_variant_is_of_type (value, G_VARIANT_TYPE (key_types[i].type)))
      return (KeyType) i;
  /* A type outside the table is treated as a string, and check_key then reports the mismatch. */
  return KEY_STRING;
}

/* Each entry read back through its getter as what was written. */
static void
check_entries (KivMap *map, const gchar *call, GVariant *entries)
{
  for (gsize i = 0; i < g_variant_n_children (entries); i++)
    {
      const gchar *key;
      g_autoptr (GVariant) expected = NULL;
      g_variant_get_child (entries, i, "{&sv}", &key, &expected);
      /* An absent key counts as a failure here, and strings must be UTF-8. The key is borrowed
         from entries, which outlives the rule. */
      KeyRule rule = { key, key_type_of (expected), RESULT_FAIL, "it was just written", TRUE };
      g_autoptr (GVariant) got = check_key (MAPS, call, map, &rule);
      /* check_key proves that the ways of reading agree with each other; this proves that they
         agree with what was written. When got is NULL the reason has been reported already. */
      if (got && !g_variant_equal (got, expected))
        {
          g_autofree gchar *subject = g_strdup_printf ("%s \"%s\"", call, key);
          g_autofree gchar *wanted = value_text (expected);
          g_autofree gchar *shown = value_text (got);
          report_fail (MAPS, subject, wanted, "%s", shown);
        }
    }
}

/* kiv_map_dump (NULL) prints nothing: the tool's event wait dumps what a
 * fetch gives, which may be nothing. */
static void
check_null_dump (void)
{
  Dump dump = { "kiv_map_dump", kiv_map_dump, NULL, MAPS };
  g_autoptr (GString) text = capture_dump (MAPS, "kiv_map_dump (NULL)", &dump);

  if (text && text->len == 0)
    report (RESULT_OK, MAPS, "kiv_map_dump (NULL)", "prints nothing");
  else if (text)
    {
      g_autofree gchar *quoted = quote_text (text->str);
      /* Printing something is a warning, not a failure. */
      report (RESULT_WARN, MAPS, "kiv_map_dump (NULL)",
              "prints %s, which the tool's event wait prints for a fetch without an event",
              quoted);
    }
}

void
check_map_operations (void)
{
  /* Serves twice: as the expected content of the map filled by the setters, and as the source of
     the map made from a variant. */
  g_autoptr (GVariant) entries = filled_entries ();
  KivMap *map = new_map ();

  if (map)
    {
      fill_map (map);
      if (!map_empty (MAPS, map))
        report (RESULT_OK, MAPS, "kiv_map_empty (filled map)", "FALSE");
      else
        report_fail (MAPS, "kiv_map_empty (filled map)", "FALSE", "TRUE");
      check_entries (map, "kiv_map_set", entries);
      check_dumps (MAPS, "kiv_map_set", map, entries);
      /* Comes last for this map, as the entry checks and dumps above still read it. */
      release_map (MAPS, "kiv_map_new", map);
    }

  /* As the tool makes its list filter from a parsed dictionary. */
  KivMap *copy;
  /* Runs even if kiv_map_new gave nothing, since this constructor can be tested on its own. */
  TIMED_CALL ("kiv_map_new_from_variant", MAPS, copy = kiv_map_new_from_variant (entries));
  if (!copy)
    report_fail (MAPS, "kiv_map_new_from_variant", "a map", "NULL");
  else
    {
      check_new_map (MAPS, "kiv_map_new_from_variant", copy);
      check_entries (copy, "kiv_map_new_from_variant", entries);
      release_map (MAPS, "kiv_map_new_from_variant", copy);
    }
  check_null_dump ();
}
