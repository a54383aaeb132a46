// SPDX-License-Identifier: LGPL-2.1-or-later
/* fuzz-device-file.c: a libFuzzer target for the simulated library's loader
 * of device files.
 *
 * Any text either loads or fails with one "Bad device file" error, without a
 * crash, a leak or undefined behaviour. The loader reads the text token by
 * token once a check has passed it as one well-formed JSON document, so
 * that check must accept exactly what a strict JSON parser (jansson)
 * accepts, but for the differences that the format makes on purpose. What
 * loads must also survive what the library does with it later: every map is
 * written as JSON text and must read back to the same typed values, every
 * scripted event is sent as its JSON text and must read back as a map, and
 * the whole device written back must load to the same device and be written
 * back the same.
 *
 * The same bytes also make a map of random values of every GVariant type and
 * depth, under a key that need not be UTF-8: its JSON dump must be text that
 * jansson reads, duplicate keys refused, and what jansson reads must equal
 * the map's values.
 */
#include "kiv-sim-json.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jansson.h>

/* Ends the run so that libFuzzer keeps the input: g_error's trap is no
 * signal that it catches. */
static void G_GNUC_NORETURN
disagree (const gchar *what, const gchar *message)
{
  fprintf (stderr, "%s: %s\n", what, message);
  abort ();
}

/* Whether the text is only blanks: no document, which the check passes for
 * the loader to name ("empty document"). */
static gboolean
is_blank (const gchar *text, size_t size)
{
  for (size_t i = 0; i < size; i++)
    if (!strchr (" \t\r\n", text[i]) || text[i] == '\0')
      return FALSE;
  return TRUE;
}

/* The check passes what jansson reads as one document of any kind, and
 * refuses what jansson refuses. Differences on purpose: an empty text, which
 * the loader names itself; nesting deeper than the format uses, which the
 * check refuses; a number beyond a double's range, which reads as an
 * infinity; and a NUL byte, which the check refuses wherever it stands and
 * jansson reads, in some places, as the end of the text. Lone surrogate
 * escapes, \u0000 and integers beyond 64 bits both refuse. */
static void
check_as_strict_parser (const gchar *text, size_t size)
{
  g_autoptr (GError) error = NULL;
  gboolean checked = devfile_json_check (text, size, DEVFILE_MAX_DEPTH, &error);
  json_error_t strict_error;
  json_t *strict = json_loadb (text, size, JSON_DECODE_ANY, &strict_error);

  if (strict)
    json_decref (strict);
  if (checked && !strict)
    {
      if (is_blank (text, size) || strstr (strict_error.text, "real number overflow"))
        return;
      disagree ("the check passed what jansson refuses", strict_error.text);
    }
  if (!checked && strict && !strstr (error->message, "nested deeper than") &&
      !memchr (text, '\0', size))
    disagree ("the check refused what jansson reads", error->message);
}

/* The map written as the library writes it, read back and compared by its
 * typed text, which tells 0.0 from -0.0 and uint32 1 from int32 1. */
static void
check_map_round_trip (KivMap *map)
{
  g_autofree gchar *line = sim_map_to_json_line (map);
  g_autoptr (GError) error = NULL;
  g_autoptr (KivMap) again = sim_map_parse_json_line (line, strlen (line), &error);
  g_assert_no_error (error);

  g_autofree gchar *before = sim_map_print_sorted (map);
  g_autofree gchar *after = sim_map_print_sorted (again);
  g_assert_cmpstr (before, ==, after);
}

static void
check_events_read_back (GArray *events)
{
  for (guint i = 0; events && i < events->len; i++)
    {
      const gchar *line = g_array_index (events, SimEvent, i).line;
      g_autoptr (GError) error = NULL;
      g_autoptr (KivMap) event = sim_map_parse_json_line (line, strlen (line), &error);
      g_assert_no_error (error);
      g_assert_nonnull (event);
    }
}

static void
describe_map (GString *text, const gchar *name, KivMap *map)
{
  g_autofree gchar *typed = sim_map_print_sorted (map);
  g_string_append_printf (text, "%s %s\n", name, typed);
}

static void
describe_array (GString *text, const gchar *name, GArray *values)
{
  g_string_append (text, name);
  for (guint i = 0; values && i < values->len; i++)
    g_string_append_printf (text, " %u", g_array_index (values, guint32, i));
  g_string_append_c (text, '\n');
}

static void
describe_input (GString *text, SimInput *input)
{
  const guint32 *crop = sim_input_crop (input);
  GArray *events = sim_input_events (input);

  g_string_append_printf (text, "input %u, start %u ms, timeout %u ms\n", input->id,
                          input->start_delay_ms, input->start_timeout_ms);
  for (guint kind = 0; kind < SIM_N_MAPS; kind++)
    describe_map (text, "map", sim_input_map (input, kind));
  if (crop)
    g_string_append_printf (text, "crop %u %u %u %u\n", crop[0], crop[1], crop[2], crop[3]);
  describe_array (text, "rotation script", sim_input_rotation_script (input));
  for (guint e = 0; events && e < events->len; e++)
    {
      SimEvent *event = &g_array_index (events, SimEvent, e);
      g_string_append_printf (text, "event %u %s\n", event->delay_ms, event->line);
    }
}

/* The whole device as text, for comparing two. */
static gchar *
describe_device (SimDevice *device)
{
  GString *text = g_string_new (NULL);

  describe_map (text, "system.info", device->system_info);
  g_string_append_printf (text, "system %d, start %u ms, timeout %u ms\n",
                          device->system_running, device->system_start_delay_ms,
                          device->system_start_timeout_ms);
  for (guint i = 0; i < device->n_inputs; i++)
    describe_input (text, &device->inputs[i]);
  describe_array (text, "channels", device->channels);
  for (guint i = 0; i < device->faults->len; i++)
    {
      DevfileFault *fault = g_ptr_array_index (device->faults, i);
      g_string_append_printf (text, "fault %s %d %u %u %d %d %s\n", fault->op,
                              fault->any_input, fault->input, fault->call, fault->error,
                              fault->code, fault->message);
    }
  return g_string_free (text, FALSE);
}

/* What loads is written back as a change writes it, and that text loads to
 * the same device and is written back the same. */
static void
check_device_round_trip (SimDevice *device)
{
  g_autofree gchar *before = describe_device (device);
  g_autofree gchar *written = sim_device_to_text (device);
  g_autoptr (GError) error = NULL;
  g_autoptr (SimDevice) again = sim_device_parse_named_text (written, strlen (written),
                                                             "WRITTEN",
                                                  &error);
  g_assert_no_error (error);

  g_autofree gchar *after = describe_device (again);
  g_assert_cmpstr (before, ==, after);
  g_autofree gchar *rewritten = sim_device_to_text (again);
  g_assert_cmpstr (written, ==, rewritten);
}

static void
check_device (SimDevice *device)
{
  check_map_round_trip (device->system_info);
  for (guint i = 0; i < device->n_inputs; i++)
    {
      SimInput *input = &device->inputs[i];
      for (guint kind = 0; kind < SIM_N_MAPS; kind++)
        check_map_round_trip (sim_input_map (input, kind));
      check_events_read_back (sim_input_events (input));
    }
  check_device_round_trip (device);
}

/* --- the JSON dump of random values ---------------------------------------- */

/* The bytes that choose the value, taken from the front; zeros once used up.
 * The values made are counted: past a budget, arrays are empty and maybes
 * nothing, so that a short input cannot make a huge value. */
typedef struct
{
  const uint8_t *at;
  const uint8_t *end;
  guint values;
} Bytes;

#define VALUE_BUDGET 20000

static gboolean
over_budget (Bytes *bytes)
{
  return ++bytes->values > VALUE_BUDGET;
}

static guint
take (Bytes *bytes, guint below)
{
  return bytes->at < bytes->end ? *bytes->at++ % below : 0;
}

static guint64
take_bits (Bytes *bytes)
{
  guint64 bits = 0;

  for (guint i = 0; i < 8; i++)
    bits = bits << 8 | take (bytes, 256);
  return bits;
}

/* Text of up to 7 bytes, UTF-8 or not, without a NUL. */
static gchar *
take_text (Bytes *bytes)
{
  guint length = take (bytes, 8);
  gchar *text = g_malloc (length + 1);

  for (guint i = 0; i < length; i++)
    text[i] = (gchar) (1 + take (bytes, 255));
  text[length] = '\0';
  return text;
}

/* Deeper than this, a type is a basic one: together with the runs of
 * arrays that deep_type adds, values reach past GLib's parser's 128 levels. */
#define TYPE_DEPTH 12

static const gchar basic_types[] = "bynqiuxthdsog";

static GString *
random_type (Bytes *bytes, guint depth, GString *type)
{
  guint kind = take (bytes, depth < TYPE_DEPTH ? 20 : 13);

  if (kind < 13)
    g_string_append_c (type, basic_types[kind]);
  else if (kind == 13)
    g_string_append_c (type, 'v');
  else if (kind == 14)
    random_type (bytes, depth + 1, g_string_append_c (type, 'm'));
  else if (kind == 15)
    random_type (bytes, depth + 1, g_string_append_c (type, 'a'));
  else if (kind == 16 || kind == 17)
    {
      /* A dictionary, or one entry alone. */
      g_string_append (type, kind == 16 ? "a{" : "{");
      g_string_append_c (type, basic_types[take (bytes, 13)]);
      random_type (bytes, depth + 1, type);
      g_string_append_c (type, '}');
    }
  else if (kind == 18)
    {
      g_string_append_c (type, '(');
      for (guint n = take (bytes, 4); n > 0; n--)
        random_type (bytes, depth + 1, type);
      g_string_append_c (type, ')');
    }
  else
    {
      /* A run of arrays, up to 255 deep. */
      for (guint n = take (bytes, 256); n > 0; n--)
        g_string_append_c (type, 'a');
      random_type (bytes, depth + 1, type);
    }
  return type;
}

static GVariant *random_value (Bytes *bytes, const GVariantType *type);

static GVariant *
random_basic (Bytes *bytes, const GVariantType *type)
{
  static const gchar *const paths[] = { "/", "/a", "/a/b_1" };
  static const gchar *const signatures[] = { "", "a{sv}", "(uu)" };
  guint64 bits = 0;
  gdouble number;

  switch (*g_variant_type_peek_string (type))
    {
    case 'b':
      return g_variant_new_boolean (take (bytes, 2));
    case 'y':
      return g_variant_new_byte ((guchar) take (bytes, 256));
    case 'n':
      return g_variant_new_int16 ((gint16) take_bits (bytes));
    case 'q':
      return g_variant_new_uint16 ((guint16) take_bits (bytes));
    case 'i':
      return g_variant_new_int32 ((gint32) take_bits (bytes));
    case 'u':
      return g_variant_new_uint32 ((guint32) take_bits (bytes));
    case 'x':
      return g_variant_new_int64 ((gint64) take_bits (bytes));
    case 't':
      /* jansson holds integers in 64 signed bits: larger ones are pinned
       * by the library's own tests. */
      return g_variant_new_uint64 (take_bits (bytes) & G_MAXINT64);
    case 'h':
      return g_variant_new_handle ((gint32) take_bits (bytes));
    case 'd':
      bits = take_bits (bytes);
      memcpy (&number, &bits, sizeof number);
      return g_variant_new_double (number);
    case 'o':
      return g_variant_new_object_path (paths[take (bytes, G_N_ELEMENTS (paths))]);
    case 'g':
      return g_variant_new_signature (signatures[take (bytes, G_N_ELEMENTS (signatures))]);
    case 's':
    default:
      {
        g_autofree gchar *text = take_text (bytes);
        g_autofree gchar *valid = g_utf8_make_valid (text, -1);
        return g_variant_new_string (valid);
      }
    }
}

static GVariant *
random_children (Bytes *bytes, const GVariantType *type)
{
  g_autoptr (GPtrArray) children = g_ptr_array_new ();
  const GVariantType *element = g_variant_type_is_array (type) ? g_variant_type_element (type)
                                                                 : NULL;

  if (element && !over_budget (bytes))
    for (guint n = take (bytes, 4); n > 0; n--)
      g_ptr_array_add (children, random_value (bytes, element));
  else
    for (const GVariantType *child = g_variant_type_first (type); child;
         child = g_variant_type_next (child))
      g_ptr_array_add (children, random_value (bytes, child));
  if (element)
    return g_variant_new_array (element, (GVariant **) children->pdata, children->len);
  if (g_variant_type_is_dict_entry (type))
    return g_variant_new_dict_entry (children->pdata[0], children->pdata[1]);
  return g_variant_new_tuple ((GVariant **) children->pdata, children->len);
}

static GVariant *
random_value (Bytes *bytes, const GVariantType *type)
{
  if (g_variant_type_is_basic (type))
    return random_basic (bytes, type);
  if (g_variant_type_is_variant (type))
    {
      g_autoptr (GString) inner = random_type (bytes, TYPE_DEPTH - 2, g_string_new (NULL));
      return g_variant_new_variant (random_value (bytes, G_VARIANT_TYPE (inner->str)));
    }
  if (g_variant_type_is_maybe (type))
    return g_variant_new_maybe (g_variant_type_element (type),
                                !over_budget (bytes) && take (bytes, 2)
                                  ? random_value (bytes, g_variant_type_element (type))
                                  : NULL);
  return random_children (bytes, type);
}

static void compare_json (GVariant *value, json_t *json);

static void G_GNUC_NORETURN
differs (GVariant *value, const gchar *what)
{
  g_autofree gchar *text = g_variant_print (value, TRUE);
  disagree (what, text);
}

static gboolean
same_double (gdouble a, gdouble b)
{
  return memcmp (&a, &b, sizeof a) == 0;
}

/* An integer's value, as jansson reads it. */
static gboolean
integer_value (GVariant *value, json_int_t *number)
{
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BYTE:
      *number = g_variant_get_byte (value);
      return TRUE;
    case G_VARIANT_CLASS_INT16:
      *number = g_variant_get_int16 (value);
      return TRUE;
    case G_VARIANT_CLASS_UINT16:
      *number = g_variant_get_uint16 (value);
      return TRUE;
    case G_VARIANT_CLASS_INT32:
      *number = g_variant_get_int32 (value);
      return TRUE;
    case G_VARIANT_CLASS_HANDLE:
      *number = g_variant_get_handle (value);
      return TRUE;
    case G_VARIANT_CLASS_UINT32:
      *number = g_variant_get_uint32 (value);
      return TRUE;
    case G_VARIANT_CLASS_INT64:
      *number = g_variant_get_int64 (value);
      return TRUE;
    case G_VARIANT_CLASS_UINT64:
      *number = (json_int_t) g_variant_get_uint64 (value);
      return TRUE;
    default:
      return FALSE;
    }
}

/* The JSON key of a dictionary key: its text, a double's as its value is
 * written (which reads back as the same double), an infinity or NaN by
 * name. */
static gchar *
json_key (GVariant *key)
{
  json_int_t number;
  gchar text[DEVFILE_JSON_DOUBLE_SIZE];

  if (integer_value (key, &number))
    return g_strdup_printf ("%" JSON_INTEGER_FORMAT, number);
  switch (g_variant_classify (key))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      return g_strdup (g_variant_get_boolean (key) ? "true" : "false");
    case G_VARIANT_CLASS_DOUBLE:
      if (!devfile_json_double_text (g_variant_get_double (key), text))
        g_ascii_dtostr (text, sizeof text, g_variant_get_double (key));
      if (g_ascii_strtod (text, NULL) != g_variant_get_double (key) &&
          isfinite (g_variant_get_double (key)))
        differs (key, "a double key's text reads back as another double");
      return g_strdup (text);
    default:
      return g_variant_dup_string (key, NULL);
    }
}

/* A dictionary's entries, or one entry alone: one member per key text, of
 * the last value given under it. */
static void
compare_object (GVariant *value, json_t *json)
{
  gboolean alone = g_variant_is_of_type (value, G_VARIANT_TYPE_DICT_ENTRY);
  gsize n = alone ? 1 : g_variant_n_children (value);
  g_autoptr (GHashTable) last = g_hash_table_new_full (g_str_hash, g_str_equal, g_free,
                                                       (GDestroyNotify) g_variant_unref);

  if (!json_is_object (json))
    differs (value, "a dictionary is no JSON object");
  for (gsize i = 0; i < n; i++)
    {
      g_autoptr (GVariant) entry = alone ? g_variant_ref (value)
                                         : g_variant_get_child_value (value, i);
      g_autoptr (GVariant) key = g_variant_get_child_value (entry, 0);
      g_hash_table_replace (last, json_key (key), g_variant_get_child_value (entry, 1));
    }
  if (json_object_size (json) != g_hash_table_size (last))
    differs (value, "a dictionary's members are not its keys");
  GHashTableIter iter;
  gpointer key, member;
  g_hash_table_iter_init (&iter, last);
  while (g_hash_table_iter_next (&iter, &key, &member))
    {
      json_t *read = json_object_get (json, key);
      if (!read)
        differs (value, "a dictionary's key is not a member");
      compare_json (member, read);
    }
}

static void
compare_array (GVariant *value, json_t *json)
{
  gsize n = g_variant_n_children (value);

  if (!json_is_array (json) || json_array_size (json) != n)
    differs (value, "a container is no JSON array of its children");
  for (gsize i = 0; i < n; i++)
    {
      g_autoptr (GVariant) child = g_variant_get_child_value (value, i);
      compare_json (child, json_array_get (json, i));
    }
}

/* The JSON value that jansson read is the value. */
static void
compare_json (GVariant *value, json_t *json)
{
  json_int_t number;
  g_autoptr (GVariant) child = NULL;

  if (integer_value (value, &number))
    {
      if (!json_is_integer (json) || json_integer_value (json) != number)
        differs (value, "an integer reads back as another value");
      return;
    }
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      if (!json_is_boolean (json) || json_is_true (json) != g_variant_get_boolean (value))
        differs (value, "a boolean reads back as another value");
      break;
    case G_VARIANT_CLASS_DOUBLE:
      if (!isfinite (g_variant_get_double (value)) ? !json_is_null (json)
                                                    : !json_is_real (json) ||
                                                        !same_double (json_real_value (json),
                                                                      g_variant_get_double (value)))
        differs (value, "a double reads back as another value");
      break;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      if (!json_is_string (json) || strcmp (json_string_value (json),
                                            g_variant_get_string (value, NULL)) != 0)
        differs (value, "a string reads back as another value");
      break;
    case G_VARIANT_CLASS_VARIANT:
      child = g_variant_get_variant (value);
      compare_json (child, json);
      break;
    case G_VARIANT_CLASS_MAYBE:
      child = g_variant_get_maybe (value);
      if (child)
        compare_json (child, json);
      else if (!json_is_null (json))
        differs (value, "nothing is not null");
      break;
    case G_VARIANT_CLASS_DICT_ENTRY:
      compare_object (value, json);
      break;
    case G_VARIANT_CLASS_ARRAY:
      if (g_variant_type_is_dict_entry (g_variant_type_element (g_variant_get_type (value))))
        compare_object (value, json);
      else
        compare_array (value, json);
      break;
    case G_VARIANT_CLASS_TUPLE:
    default:
      compare_array (value, json);
      break;
    }
}

static GString *dumped;

static void
append_dump (const gchar *text)
{
  g_string_append (dumped, text);
}

/* A map of one random value under a key made of the bytes too, dumped as
 * JSON and read by jansson: strict JSON, and the same key and value. */
static void
check_json_dump (const uint8_t *data, size_t size)
{
  Bytes bytes = { data, data + size, 0 };
  g_autofree gchar *key = take_text (&bytes);
  g_autoptr (GString) type = random_type (&bytes, 0, g_string_new (NULL));
  g_autoptr (GVariant) value = g_variant_ref_sink (random_value (&bytes,
                                                                 G_VARIANT_TYPE (type->str)));
  g_autoptr (KivMap) map = kiv_map_new ();
  DevfileValue held;
  devfile_value_set_variant (&held, value);
  sim_map_set (map, key, &held);

  dumped = g_string_new (NULL);
  GPrintFunc before = g_set_print_handler (append_dump);
  kiv_map_dump_json (map);
  g_set_print_handler (before);
  g_autoptr (GString) text = g_steal_pointer (&dumped);

  json_error_t error;
  json_t *json = json_loadb (text->str, text->len, JSON_REJECT_DUPLICATES, &error);
  if (!json)
    disagree ("jansson refuses the JSON dump", error.text);
  g_autofree gchar *valid_key = g_utf8_make_valid (key, -1);
  json_t *read = json_object_get (json, valid_key);
  if (json_object_size (json) != 1 || !read)
    differs (value, "the dump's one member is not the key made valid");
  compare_json (value, read);
  json_decref (json);
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  /* As the library reads a file: its bytes, NULs too, and a NUL after them. */
  g_autofree gchar *text = g_malloc (size + 1);
  memcpy (text, data, size);
  text[size] = '\0';

  check_as_strict_parser (text, size);
  check_json_dump (data, size);
  GError *error = NULL;
  SimDevice *device = sim_device_parse_named_text (text, size, "FILE", &error);
  if (device)
    {
      g_assert_no_error (error);
      check_device (device);
      sim_device_free (device);
    }
  else
    {
      g_assert_true (error && error->domain == KIV_ERROR);
      g_assert_true (g_str_has_prefix (error->message, "Bad device file FILE: "));
      /* Every message is one line. */
      g_assert_null (strchr (error->message, '\n'));
      g_error_free (error);
    }
  return 0;
}
