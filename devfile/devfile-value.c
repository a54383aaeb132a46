// SPDX-License-Identifier: LGPL-2.1-or-later
/* devfile-value.c: the one rule by which JSON values become typed values and
 * back, so that a map survives a round trip through the device file.
 *
 *   true, false                  boolean "b"
 *   integer 0 .. 4294967295      uint32 "u"
 *   number with fraction/exp.    double "d"
 *   string                       string "s"
 *   [a, b] of such integers      pair "(uu)"
 *   {"gvariant": "TEXT"}         the GVariant that TEXT parses to
 */
#include "devfile-value.h"

#include <math.h>
#include <string.h>

void
devfile_value_clear (DevfileValue *value)
{
  if (value->kind == DEVFILE_VALUE_STRING)
    g_clear_pointer (&value->string, g_free);
  else if (value->kind == DEVFILE_VALUE_VARIANT)
    g_clear_pointer (&value->variant, g_variant_unref);
}

/* Reads the children without g_variant_get (), which parses a format
 * string on every call. */
static void
get_pair (GVariant *variant, guint32 pair[2])
{
  for (gsize i = 0; i < 2; i++)
    {
      GVariant *child = g_variant_get_child_value (variant, i);
      pair[i] = g_variant_get_uint32 (child);
      g_variant_unref (child);
    }
}

void
devfile_value_set_variant (DevfileValue *value, GVariant *variant)
{
  g_variant_ref_sink (variant);
  if (g_variant_is_of_type (variant, G_VARIANT_TYPE_BOOLEAN))
    *value = (DevfileValue) { .kind = DEVFILE_VALUE_BOOLEAN,
                              .boolean = g_variant_get_boolean (variant) };
  else if (g_variant_is_of_type (variant, G_VARIANT_TYPE_UINT32))
    *value = (DevfileValue) { .kind = DEVFILE_VALUE_UINT32,
                              .uint32 = g_variant_get_uint32 (variant) };
  else if (g_variant_is_of_type (variant, G_VARIANT_TYPE_DOUBLE))
    *value = (DevfileValue) { .kind = DEVFILE_VALUE_DOUBLE,
                              .number = g_variant_get_double (variant) };
  else if (g_variant_is_of_type (variant, G_VARIANT_TYPE_STRING))
    *value = (DevfileValue) { .kind = DEVFILE_VALUE_STRING,
                          .string = g_variant_dup_string (variant, NULL) };
  else if (g_variant_is_of_type (variant, G_VARIANT_TYPE ("(uu)")))
    {
      *value = (DevfileValue) { .kind = DEVFILE_VALUE_PAIR };
      get_pair (variant, value->pair);
    }
  else
    {
      *value = (DevfileValue) { .kind = DEVFILE_VALUE_VARIANT, .variant = g_variant_ref (variant) };
    }
  g_variant_unref (variant);
}

/* The NaN of the number's sign without a payload, for a NaN; else the
 * number. */
static gdouble
without_payload (gdouble number)
{
  return isnan (number) ? copysign (NAN, number) : number;
}

static gboolean
is_nan_with_payload (gdouble number)
{
  gdouble plain = without_payload (number);

  return memcmp (&plain, &number, sizeof number) != 0;
}

/* A container of the children, of the type of container. */
static GVariant *
new_container (GVariant *container, GVariant **children, gsize n)
{
  switch (g_variant_classify (container))
    {
    case G_VARIANT_CLASS_VARIANT:
      return g_variant_new_variant (children[0]);
    case G_VARIANT_CLASS_MAYBE:
      return g_variant_new_maybe (NULL, children[0]);
    case G_VARIANT_CLASS_ARRAY:
      return g_variant_new_array (g_variant_type_element (g_variant_get_type (container)),
                                  children, n);
    case G_VARIANT_CLASS_DICT_ENTRY:
      return g_variant_new_dict_entry (children[0], children[1]);
    default: /* a tuple */
      return g_variant_new_tuple (children, n);
    }
}

/* The value with every NaN in it without a payload, or NULL when it holds
 * none with one. Only a type that may hold a double is looked into. */
static GVariant *
variant_without_nan_payloads (GVariant *value)
{
  const gchar *type = g_variant_get_type_string (value);

  if (!strchr (type, 'd') && !strchr (type, 'v'))
    return NULL;
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_DOUBLE))
    return is_nan_with_payload (g_variant_get_double (value))
             ? g_variant_ref_sink (
                 g_variant_new_double (without_payload (g_variant_get_double (value))))
             : NULL;

  gsize n = g_variant_n_children (value);
  g_autofree GVariant **children = g_new (GVariant *, n);
  gboolean changed = FALSE;
  for (gsize i = 0; i < n; i++)
    {
      g_autoptr (GVariant) child = g_variant_get_child_value (value, i);
      GVariant *plain = variant_without_nan_payloads (child);
      changed |= plain != NULL;
      children[i] = plain ? plain : g_variant_ref (child);
    }
  GVariant *result = changed ? g_variant_ref_sink (new_container (value, children, n)) : NULL;
  for (gsize i = 0; i < n; i++)
    g_variant_unref (children[i]);
  return result;
}

void
devfile_value_drop_nan_payloads (DevfileValue *value)
{
  if (value->kind == DEVFILE_VALUE_DOUBLE)
    value->number = without_payload (value->number);
  else if (value->kind == DEVFILE_VALUE_VARIANT)
    {
      GVariant *plain = variant_without_nan_payloads (value->variant);
      if (plain)
        {
          g_variant_unref (value->variant);
          value->variant = plain;
        }
    }
}

GVariant *
devfile_value_to_variant (const DevfileValue *value)
{
  GVariant *pair[2];

  switch (value->kind)
    {
    case DEVFILE_VALUE_BOOLEAN:
      return g_variant_ref_sink (g_variant_new_boolean (value->boolean));
    case DEVFILE_VALUE_UINT32:
      return g_variant_ref_sink (g_variant_new_uint32 (value->uint32));
    case DEVFILE_VALUE_DOUBLE:
      return g_variant_ref_sink (g_variant_new_double (value->number));
    case DEVFILE_VALUE_STRING:
      /* A map may be given text that is not UTF-8, which no change applies:
       * a GVariant shows it with U+FFFD in place of the bytes that are not. */
      if (!g_utf8_validate (value->string, -1, NULL))
        {
          g_autofree gchar *valid = g_utf8_make_valid (value->string, -1);
          return g_variant_ref_sink (g_variant_new_string (valid));
        }
      return g_variant_ref_sink (g_variant_new_string (value->string));
    case DEVFILE_VALUE_PAIR:
      pair[0] = g_variant_new_uint32 (value->pair[0]);
      pair[1] = g_variant_new_uint32 (value->pair[1]);
      return g_variant_ref_sink (g_variant_new_tuple (pair, 2));
    case DEVFILE_VALUE_VARIANT:
    default:
      return g_variant_ref (value->variant);
    }
}

static gboolean
read_pair (DevfileJsonReader *reader, DevfileValue *value)
{
  *value = (DevfileValue) { .kind = DEVFILE_VALUE_PAIR };
  for (guint i = 0; i < 2; i++)
    {
      if (!devfile_json_get_uint32 (reader, devfile_json_next (reader), &value->pair[i]))
        return FALSE;
    }
  return devfile_json_next (reader) == DEVFILE_JSON_CLOSE;
}

static gboolean
refuse_gvariant_object (GError **error)
{
  g_set_error_literal (error, DEVFILE_ERROR, 1,
                       "an object value must be {\"gvariant\": \"TEXT\"}");
  return FALSE;
}

/* {"gvariant": "TEXT"}, after its opening brace. */
static gboolean
read_gvariant (DevfileJsonReader *reader, DevfileValue *value, GError **error)
{
  if (devfile_json_next (reader) != DEVFILE_JSON_STRING ||
      strcmp (reader->string->str, "gvariant") != 0 ||
      devfile_json_next (reader) != DEVFILE_JSON_STRING)
    return refuse_gvariant_object (error);

  g_autofree gchar *text = g_strdup (reader->string->str);
  if (devfile_json_next (reader) != DEVFILE_JSON_CLOSE)
    return refuse_gvariant_object (error);

  g_autoptr (GError) parse_error = NULL;
  g_autoptr (GVariant) variant = g_variant_parse (NULL, text, NULL, NULL, &parse_error);
  if (!variant)
    {
      g_set_error_literal (error, DEVFILE_ERROR, 1, parse_error->message);
      return FALSE;
    }
  devfile_value_set_variant (value, variant);
  return TRUE;
}

gboolean
devfile_value_read_json (DevfileJsonReader *reader, DevfileJsonToken token, DevfileValue *value,
                         GError **error)
{
  switch (token)
    {
    case DEVFILE_JSON_TRUE:
    case DEVFILE_JSON_FALSE:
      *value = (DevfileValue) { .kind = DEVFILE_VALUE_BOOLEAN,
                                .boolean = token == DEVFILE_JSON_TRUE };
      return TRUE;
    case DEVFILE_JSON_DOUBLE:
      *value = (DevfileValue) { .kind = DEVFILE_VALUE_DOUBLE, .number = reader->number };
      return TRUE;
    case DEVFILE_JSON_STRING:
      *value = (DevfileValue) { .kind = DEVFILE_VALUE_STRING,
                                .string = g_strdup (reader->string->str) };
      return TRUE;
    case DEVFILE_JSON_OBJECT:
      return read_gvariant (reader, value, error);
    case DEVFILE_JSON_ARRAY:
      if (read_pair (reader, value))
        return TRUE;
      break;
    case DEVFILE_JSON_INTEGER:
      *value = (DevfileValue) { .kind = DEVFILE_VALUE_UINT32 };
      if (devfile_json_get_uint32 (reader, token, &value->uint32))
        return TRUE;
      break;
    case DEVFILE_JSON_NULL:
    case DEVFILE_JSON_CLOSE:
    case DEVFILE_JSON_END:
      break;
    }
  g_set_error_literal (error, DEVFILE_ERROR, 1,
                       "not a map value (true, false, an integer from 0 to 4294967295, "
                       "a number with a fraction, a string, [a, b] or "
                       "{\"gvariant\": \"TEXT\"})");
  return FALSE;
}

/* A double is written as its JSON number where that has a point: NULL for
 * a double that takes the text form. An infinity or NaN has no JSON number;
 * a number with an exponent but no point (1e+22) takes the text form too,
 * as files written back so far hold it. */
static const gchar *
double_text (gdouble value, gchar text[DEVFILE_JSON_DOUBLE_SIZE])
{
  return devfile_json_double_text (value, text) && strchr (text, '.') ? text : NULL;
}

/* The value that the text form holds, or NULL for a value written as a
 * JSON value of its own. */
static GVariant *
text_form (const DevfileValue *value)
{
  gchar number[DEVFILE_JSON_DOUBLE_SIZE];

  if (value->kind == DEVFILE_VALUE_VARIANT ||
      (value->kind == DEVFILE_VALUE_DOUBLE && !double_text (value->number, number)))
    return devfile_value_to_variant (value);
  return NULL;
}

/* GLib's message of a text that it does not parse, without the byte range
 * in front ("1-24:"), which counts in a text the user never sees. */
static const gchar *
parse_problem (const GError *error)
{
  const gchar *at = error->message;

  while (g_ascii_isdigit (*at) || *at == '-')
    at++;
  return *at == ':' ? at + 1 : error->message;
}

gboolean
devfile_value_check (const DevfileValue *value, GError **error)
{
  if (value->kind == DEVFILE_VALUE_STRING && !g_utf8_validate (value->string, -1, NULL))
    {
      g_set_error_literal (error, DEVFILE_ERROR, 1, "not UTF-8");
      return FALSE;
    }
  g_autoptr (GVariant) variant = text_form (value);
  if (!variant)
    return TRUE;

  g_autofree gchar *text = g_variant_print (variant, TRUE);
  g_autoptr (GError) parse_error = NULL;
  g_autoptr (GVariant) parsed = g_variant_parse (NULL, text, NULL, NULL, &parse_error);
  if (!parsed)
    {
      g_set_error_literal (error, DEVFILE_ERROR, 1, parse_problem (parse_error));
      return FALSE;
    }
  if (!g_variant_equal (parsed, variant))
    {
      g_set_error (error, DEVFILE_ERROR, 1, "its text %s reads back as another value", text);
      return FALSE;
    }
  return TRUE;
}

void
devfile_value_write_json (const DevfileValue *value, DevfileJsonWriter *writer)
{
  gchar number[DEVFILE_JSON_DOUBLE_SIZE];
  g_autoptr (GVariant) variant = text_form (value);

  if (variant)
    {
      g_autofree gchar *text = g_variant_print (variant, TRUE);
      devfile_json_begin (writer, '{');
      devfile_json_key (writer, "gvariant");
      devfile_json_string (writer, text);
      devfile_json_end (writer, '}');
      return;
    }
  switch (value->kind)
    {
    case DEVFILE_VALUE_BOOLEAN:
      devfile_json_boolean (writer, value->boolean);
      break;
    case DEVFILE_VALUE_UINT32:
      devfile_json_integer (writer, value->uint32);
      break;
    case DEVFILE_VALUE_DOUBLE:
      double_text (value->number, number);
      devfile_json_number_text (writer, number, strlen (number));
      break;
    case DEVFILE_VALUE_STRING:
      devfile_json_string (writer, value->string);
      break;
    case DEVFILE_VALUE_PAIR:
    default:
      devfile_json_begin (writer, '[');
      devfile_json_integer (writer, value->pair[0]);
      devfile_json_integer (writer, value->pair[1]);
      devfile_json_end (writer, ']');
      break;
    }
}
