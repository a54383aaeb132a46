// SPDX-License-Identifier: LGPL-2.1-or-later
/* What kiv-input-ctrl prints of the inputs: the input list, the crop, the
 * resolutions, the sensor names and the map dumps. */

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stdstreams.h"

#include "kiv-input-ctrl.h"

/* --- Input list ----------------------------------------------------------- */

/* The handler of "--list": makes the list filter, which must be a
 * well-formed dictionary when a text is given. */
gboolean
parse_list_filter (const gchar *option_name, const gchar *value, gpointer, GError **error)
{
  if (g_strcmp0 (option_name, "-l") != 0 && g_strcmp0 (option_name, "--list") != 0)
    return FALSE;
  /* The parser calls an optional-value handler even when it could not
   * convert the value text, with no value and its error already set:
   * parsing must stop there. */
  if (error && *error)
    return FALSE;

  KivMap *filter;
  if (!value)
    filter = kiv_map_new ();
  else
    {
      GVariant *dict = g_variant_parse (G_VARIANT_TYPE_VARDICT, value, nullptr, nullptr, error);
      if (!dict)
        return FALSE;
      filter = kiv_map_new_from_variant (dict);
      g_variant_unref (dict);
    }
  unref_if_present (list_filter);
  list_filter = filter;
  return TRUE;
}

namespace {

/* "yes" or "no" filling a column of 10, aligned left or right: printed
 * with %s, as padding a field costs printf as much as formatting it. */
const gchar *
yes_no_column (gboolean value, gboolean align_left)
{
  static constexpr const gchar *columns[2][2]
      = { { "        no", "       yes" }, { "no        ", "yes       " } };
  return columns[align_left ? 1 : 0][value ? 1 : 0];
}

/* One line of the input table, formatted on the stack: every field has a
 * bounded width, the longest, a double, 309 digits before its point. The
 * table is ASCII, which every character set that a console uses writes the
 * same, so the line goes into stdout's buffer as it is, where g_print would
 * copy it twice (the print handler prints again), convert it to the
 * locale's character set and flush. */
G_GNUC_PRINTF (1, 2) void
print_table_line (const gchar *format, ...)
{
  std::array<gchar, 512> line;
  va_list arguments;
  va_start (arguments, format);
  g_vsnprintf (line.data (), line.size (), format, arguments);
  va_end (arguments);
  stdstreams_note_write (fputs (line.data (), stdout) != EOF);
}

/* The number of decimal digits of value, counted without a division, which
 * 32-bit ARM makes a call into libgcc_s at -Os. */
gint
decimal_digits (guint32 value)
{
  gint digits = 1;
  for (guint64 limit = 10; value >= limit; limit *= 10)
    digits++;
  return digits;
}

/* A row that fails: its message in its place, without a line end. */
gboolean
fail_row (KivInput *input, const gchar *what)
{
  print_error ("failed to get input %u %s", kiv_input_get_id (input), what);
  return FALSE;
}

/* Prints one row of the input table. FALSE when the input's settings or
 * info cannot be had; a channel without info or input is passed over
 * silently. */
gboolean
list_input_row (KivChannel *channel)
{
  g_autoptr (GError) error = nullptr;
  g_autoptr (KivMap) channel_info = kiv_channel_get_info (channel, &error);
  if (!channel_info)
    return TRUE;
  g_clear_error (&error);

  g_autoptr (KivInput) input
      = kiv_input_new (kiv_map_get_uint32 (channel_info, "type.id", 1), &error);
  if (!input || error)
    return TRUE;

  /* Fetched only to tell that the settings can be had. */
  [[maybe_unused]] g_autoptr (KivMap) settings = kiv_input_get_settings (input, &error);
  if (error)
    return fail_row (input, "settings");
  g_autoptr (KivMap) info = kiv_input_get_info (input, &error);
  if (error || !info)
    return fail_row (input, "info");

  const guint id = kiv_input_get_id (input);
  const KivPair32u resolution = kiv_map_get_pair32u (info, "resolution", KivPair32u{ 0, 0 });
  /* "WIDTHxHEIGHT" right-aligned in 10 columns, made in the row's own
   * format: a g_snprintf of its own would cost half as much as the row. */
  const gint resolution_pad
      = MAX (0, 10 - decimal_digits (resolution.first) - 1 - decimal_digits (resolution.second));
  /* A rotation map that cannot be had shows 0 and does not fail the row. */
  g_autoptr (KivMap) rotation = kiv_input_get_rotation (input, &error);
  const guint32 rotation_default = rotation ? kiv_map_get_uint32 (rotation, "default", 0) : 0;

  print_table_line ("%8u    %s%*s%ux%u%8.2f%10u%s\n", id,
                    yes_no_column (kiv_map_get_boolean (info, "running", FALSE), TRUE),
                    resolution_pad, "", resolution.first, resolution.second,
                    kiv_map_get_double (info, "framerate.max", 0.0), rotation_default,
                    yes_no_column (kiv_map_get_boolean (info, "crop.possible", FALSE), FALSE));
  return TRUE;
}

} // namespace

/* Prints the table of all inputs; FALSE when it is incomplete. */
gboolean
list_inputs ()
{
  g_autoptr (KivMap) query = kiv_map_new ();
  kiv_map_set_string (query, "key", "input");
  g_autoptr (GError) error = nullptr;
  GList *channels = kiv_channel_get_filtered (query, &error);

  gboolean complete;
  if (!channels && error)
    {
      print_error ("Failed to get all inputs: %s", error->message);
      complete = FALSE;
    }
  else
    {
      print_table_line ("\033[1m%8s    %-10s%10s%8s%10s%10s\033[0m\n", "Input", "Running",
                        "Resolution", "Max fps", "Rotation", "Crop");
      complete = TRUE;
      for (GList *channel = channels; channel; channel = channel->next)
        if (!list_input_row (static_cast<KivChannel *> (channel->data)))
          complete = FALSE;
    }
  g_list_free_full (channels, unref_if_present);
  return complete;
}

/* --- Crop, resolution and sensor names ------------------------------------- */

void
print_crop (KivInput *input, guint number)
{
  guint32 x = 0, y = 0, w = 0, h = 0;
  GError *error = nullptr;
  if (!kiv_input_get_crop (input, &x, &y, &w, &h, &error))
    {
      if (!error)
        error = g_error_new (KIV_ERROR, error_code_failed, "unknown error");
      print_error ("Failed getting input %u crop: %s\n", number, error->message);
      failure_exit (error);
    }
  g_autoptr (KivMap) crop = kiv_map_new ();
  kiv_map_set_pair32u (crop, "crop.xy", x, y);
  kiv_map_set_pair32u (crop, "crop.wh", w, h);
  kiv_map_dump (crop);
}

/* A query that fails without saying why still prints what it left. */
void
print_resolution (ResolutionQuery query, KivInput *input, const gchar *selector)
{
  guint32 width = 0, height = 0;
  GError *error = nullptr;
  if (!query (input, selector, &width, &height, &error))
    die_on_error (error);
  g_print ("%ux%u\n", width, height);
}

namespace {

/* Sensor names are the info map's "sensor_name0" to "sensor_name3". */
constexpr gint sensor_name_count = 4;

const gchar *
sensor_name (KivMap *info, gint index)
{
  KeyBuffer key;
  g_snprintf (key.data (), key.size (), "sensor_name%d", index);
  return kiv_map_get_string (info, key.data (), nullptr, nullptr);
}

} // namespace

/* The input's info map, which the steps that need it cannot do without:
 * the run ends when it cannot be had. */
KivMap *
fetch_info (KivInput *input)
{
  GError *error = nullptr;
  KivMap *info = kiv_input_get_info (input, &error);
  die_unless_usable (info != nullptr, error);
  return info;
}

void
print_first_sensor_name (KivInput *input)
{
  g_autoptr (KivMap) info = fetch_info (input);
  const gchar *name = sensor_name (info, 0);
  if (!name)
    die_with_new_error (error_code_bad_value, "Error: 'sensor_name0' not in info map");
  g_print ("%s\n", name);
}

void
print_all_sensor_names (KivInput *input)
{
  g_autoptr (KivMap) info = fetch_info (input);
  for (gint index = 0; index < sensor_name_count; index++)
    if (const gchar *name = sensor_name (info, index))
      g_print ("%s\n", name);
}

/* --- Map dumps --------------------------------------------------------------- */

namespace {

/* "--select" takes at most ten keys: the first nine commas divide, and the
 * tenth key is the rest of the text. */
constexpr gint select_keys_max = 10;

/* Prints the map whole, or the values of the selected keys: bare for one
 * key, aligned and type-annotated for several. */
void
dump_map (KivMap *map, const gchar *select_keys)
{
  if (!select_keys)
    {
      kiv_map_dump (map);
      return;
    }

  g_auto (GStrv) keys = g_strsplit (select_keys, ",", select_keys_max);
  gsize longest = 0;
  for (gchar **key = keys; *key; key++)
    longest = MAX (longest, strlen (*key));
  const gboolean aligned = keys[0] && keys[1];

  for (gchar **key = keys; *key; key++)
    {
      g_autoptr (GVariant) value = kiv_map_get_variant (map, *key, nullptr);
      if (!value)
        continue;
      g_autofree gchar *text = g_variant_print (value, aligned);
      if (aligned)
        g_print ("'%s'%*c: <%s>\n", *key, static_cast<int> (longest + 1 - strlen (*key)), ' ',
                 text);
      else
        g_print ("%s\n", text);
    }
}

} // namespace

/* A map that comes back empty-handed without an error prints nothing. */
void
dump_input_map (MapQuery query, KivInput *input)
{
  GError *error = nullptr;
  g_autoptr (KivMap) map = query (input, &error);
  die_on_error (error);
  if (!map)
    return;
  if (options.json)
    kiv_map_dump_json (map);
  else
    dump_map (map, options.select_keys);
}
