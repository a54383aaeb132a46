/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One input, asked everything that the tool asks of it, in the tool's
 * order: the handle and its id, the info map and its keys, the current
 * settings, rotation and palette maps with their dumps, the default
 * rotation, crop, resolutions, the event descriptor and the start wait;
 * with --write and --start-stop, the setting keys rewritten and the input
 * stopped and started. Then the events of all inputs, with --events. */
#include "kiv-compliance.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

struct _InputCheck
{
  guint id;
  gchar object[32];
  KivInput *input;
  Platform platform;
  gboolean has_info;
  gboolean running_known; /* its info map's "running" could be read */
  gboolean running;
  gboolean crop_possible;
  gboolean has_events;  /* its descriptor can be polled */
  gboolean snapshotted; /* the guard knows how it was found */
};

void
input_check_free (InputCheck *check)
{
  if (check->input)
    g_object_unref (check->input);
  g_free (check);
}

typedef KivMap *(*MapQuery) (KivInput *input, GError **error);

/* A map of the input's, which must come with no error beside it. */
static KivMap *
fetch_map (InputCheck *check, MapQuery query, const gchar *name, Result without_error)
{
  g_autoptr (GError) error = NULL;
  KivMap *map;

  TIMED_CALL (name, check->object, map = query (check->input, &error));
  if (!judge_answer (check->object, name, "a map", map != NULL, error, without_error,
                     RESULT_FAIL))
    return NULL;
  check_new_map (check->object, name, map);
  return map;
}

/* The input's "running" now, for the start and stop checks. */
static gboolean
runs_now (InputCheck *check)
{
  g_autoptr (GError) error = NULL;
  KivMap *info;
  gboolean running = FALSE;

  TIMED_CALL ("kiv_input_get_info", check->object,
              info = kiv_input_get_info (check->input, &error));
  if (info)
    {
      TIMED_CALL ("kiv_map_get_boolean", check->object,
                  running = kiv_map_get_boolean (info, "running", FALSE));
      g_object_unref (info);
    }
  return running;
}

/* --- The info map -------------------------------------------------------------- */

/* The info keys that the tool reads on every platform, then those that it
 * reads on ambarella only. */
static const KeyRule info_rules[] = {
  { "running", KEY_BOOLEAN, RESULT_WARN, "the table shows no", FALSE },
  { "resolution", KEY_PAIR, RESULT_WARN, "the table shows 0x0", FALSE },
  { "framerate.max", KEY_DOUBLE, RESULT_WARN, "the table shows 0.00", FALSE },
  { "crop.possible", KEY_BOOLEAN, RESULT_WARN, "the table shows no", FALSE },
  { "sensor.control", KEY_BOOLEAN, RESULT_WARN, "the tool takes TRUE", FALSE },
};

static const KeyRule ambarella_info_rules[] = {
  { "user_encode.possible", KEY_BOOLEAN, RESULT_WARN,
    "the tool takes FALSE and refuses \"--user-encode-enabled\"", FALSE },
  { "sensor.offset.possible", KEY_BOOLEAN, RESULT_WARN,
    "the tool takes FALSE and refuses the sensor offset", FALSE },
  { "sensor_name0", KEY_STRING, RESULT_WARN, "\"--print-sensor\" fails", TRUE },
  { "sensor_name1", KEY_STRING, RESULT_OK, "no second sensor", TRUE },
  { "sensor_name2", KEY_STRING, RESULT_OK, "no third sensor", TRUE },
  { "sensor_name3", KEY_STRING, RESULT_OK, "no fourth sensor", TRUE },
};

static void
check_rules (InputCheck *check, KivMap *map, const gchar *call, const KeyRule *rules,
             gsize count, GVariantBuilder *values)
{
  for (gsize i = 0; i < count; i++)
    {
      GVariant *value = check_key (check->object, call, map, &rules[i]);
      if (!value)
        continue;
      g_variant_builder_add (values, "{sv}", rules[i].key, value);
      if (strcmp (rules[i].key, "running") == 0)
        {
          check->running_known = TRUE;
          check->running = g_variant_get_boolean (value);
        }
      else if (strcmp (rules[i].key, "crop.possible") == 0)
        check->crop_possible = g_variant_get_boolean (value);
      g_variant_unref (value);
    }
}

static void
check_info (InputCheck *check)
{
  const gchar *call = "kiv_input_get_info";
  KivMap *info = fetch_map (check, kiv_input_get_info, call, RESULT_FAIL);
  GVariantBuilder values;

  if (!info)
    {
      report (RESULT_SKIP, check->object, "the info map's keys and dumps, the waits, "
              "--write and --start-stop", "no info map");
      return;
    }
  check->has_info = TRUE;
  g_variant_builder_init (&values, G_VARIANT_TYPE_VARDICT);
  check_rules (check, info, call, info_rules, G_N_ELEMENTS (info_rules), &values);
  if (check->platform == PLATFORM_AMBARELLA)
    check_rules (check, info, call, ambarella_info_rules, G_N_ELEMENTS (ambarella_info_rules),
                 &values);
  else
    report (RESULT_SKIP, check->object,
            "kiv_input_get_info \"user_encode.possible\", \"sensor.offset.possible\", "
            "\"sensor_name0\" to \"sensor_name3\"",
            "the tool reads them on ambarella only");
  g_autoptr (GVariant) known = g_variant_ref_sink (g_variant_builder_end (&values));
  check_dumps (check->object, call, info, known);
  release_map (check->object, call, info);
}

/* --- The settings ------------------------------------------------------------- */

/* The keys that the tool's setting options write, with their types; two
 * are named after the input on inputs other than 0. The palette and the
 * sensor offset are never rewritten. */
static const struct
{
  const gchar *key;
  KeyType type;
  const gchar *per_input_prefix;
} setting_keys[] = {
  { "framerate", KEY_DOUBLE, NULL },
  { "framerate.max", KEY_DOUBLE, NULL },
  { "framerate.limit", KEY_DOUBLE, NULL },
  { "wdr_mode", KEY_UINT32, NULL },
  { "sensor_rotation", KEY_UINT32, "sensor_rotation" },
  { "rotation", KEY_UINT32, "rotation_input" },
  { "active_vin", KEY_UINT32, NULL },
  { "warp.enabled", KEY_BOOLEAN, NULL },
  { "debug.user_encode.enabled", KEY_BOOLEAN, NULL },
  { "video_type", KEY_UINT32, NULL },
  { "sensor.control", KEY_BOOLEAN, NULL },
};

static const gchar *const setting_types[] = {
  [KEY_BOOLEAN] = "b", [KEY_UINT32] = "u", [KEY_DOUBLE] = "d", [KEY_PAIR] = "(uu)",
  [KEY_STRING] = "s",
};

static gsize
setting_index (const gchar *key)
{
  gsize index = 0;
  while (strcmp (setting_keys[index].key, key) != 0)
    index++;
  return index;
}

static gchar *
setting_key (const InputCheck *check, gsize index)
{
  if (setting_keys[index].per_input_prefix && check->id != 0)
    return g_strdup_printf ("%s%u", setting_keys[index].per_input_prefix, check->id);
  return g_strdup (setting_keys[index].key);
}

/* The setting keys that the map holds with the tool's type, as an "a{sv}"
 * dictionary; one held with another type is named when warn says so. */
static GVariant *
setting_values (InputCheck *check, KivMap *settings, gboolean warn)
{
  GVariantBuilder values;

  g_variant_builder_init (&values, G_VARIANT_TYPE_VARDICT);
  for (gsize i = 0; i < G_N_ELEMENTS (setting_keys); i++)
    {
      g_autofree gchar *key = setting_key (check, i);
      g_autoptr (GVariant) value = NULL;
      TIMED_CALL ("kiv_map_get_variant", check->object,
                  value = kiv_map_get_variant (settings, key, NULL));
      if (!value)
        continue;
      if (g_variant_is_of_type (value, G_VARIANT_TYPE (setting_types[setting_keys[i].type])))
        g_variant_builder_add (&values, "{sv}", key, value);
      else if (warn)
        {
          g_autofree gchar *subject = g_strdup_printf ("kiv_input_get_settings \"%s\"", key);
          report (RESULT_WARN, check->object, subject,
                  "holds %s, where the tool writes the type %s: not rewritten",
                  g_variant_get_type_string (value), setting_types[setting_keys[i].type]);
        }
    }
  return g_variant_ref_sink (g_variant_builder_end (&values));
}

/* The guard learns how the input was found before the first change. */
static void
snapshot (InputCheck *check, GVariant *settings)
{
  if (check->snapshotted)
    return;
  g_autoptr (GVariant) none = g_variant_ref_sink (g_variant_new_array (G_VARIANT_TYPE ("{sv}"),
                                                                       NULL, 0));
  report_snapshot (check->id, check->running, settings ? settings : none);
  check->snapshotted = TRUE;
}

/* A map of the values, set as the tool sets each type. */
static KivMap *
settings_map (InputCheck *check, GVariant *values)
{
  KivMap *map;
  GVariantIter iter;
  const gchar *key;
  GVariant *value;

  TIMED_CALL ("kiv_map_new", check->object, map = kiv_map_new ());
  g_variant_iter_init (&iter, values);
  while (g_variant_iter_loop (&iter, "{&sv}", &key, &value))
    if (g_variant_is_of_type (value, G_VARIANT_TYPE_DOUBLE))
      TIMED_CALL ("kiv_map_set_double", check->object,
                  kiv_map_set_double (map, key, g_variant_get_double (value)));
    else if (g_variant_is_of_type (value, G_VARIANT_TYPE_UINT32))
      TIMED_CALL ("kiv_map_set_uint32", check->object,
                  kiv_map_set_uint32 (map, key, g_variant_get_uint32 (value)));
    else
      TIMED_CALL ("kiv_map_set_boolean", check->object,
                  kiv_map_set_boolean (map, key, g_variant_get_boolean (value)));
  return map;
}

/* Whether every key of before reads back with its value. */
static gboolean
reads_back (InputCheck *check, GVariant *before)
{
  KivMap *settings = fetch_map (check, kiv_input_get_settings, "kiv_input_get_settings",
                                RESULT_FAIL);
  if (!settings)
    return FALSE;
  g_autoptr (GVariant) after = setting_values (check, settings, FALSE);
  release_map (check->object, "kiv_input_get_settings", settings);

  gboolean same = TRUE;
  for (gsize i = 0; i < g_variant_n_children (before); i++)
    {
      const gchar *key;
      g_autoptr (GVariant) value = NULL;
      g_variant_get_child (before, i, "{&sv}", &key, &value);
      g_autoptr (GVariant) now = g_variant_lookup_value (after, key, NULL);
      if (now && g_variant_equal (now, value))
        continue;
      same = FALSE;
      g_autofree gchar *subject = g_strdup_printf ("kiv_input_set_settings \"%s\" read back", key);
      g_autofree gchar *expected = g_variant_print (value, TRUE);
      g_autofree gchar *got = now ? g_variant_print (now, TRUE) : g_strdup ("no such key");
      report_fail (check->object, subject, expected, "%s", got);
    }
  return same;
}

static gboolean
write_settings (InputCheck *check, GVariant *values)
{
  g_autoptr (GError) error = NULL;
  KivMap *map = settings_map (check, values);
  gboolean done;

  TIMED_CALL ("kiv_input_set_settings", check->object,
              done = kiv_input_set_settings (check->input, map, &error));
  release_map (check->object, "kiv_map_new", map);
  /* The tool looks at the error alone. */
  return judge_answer (check->object, "kiv_input_set_settings", "TRUE", done, error, RESULT_WARN,
                       RESULT_FAIL)
         || !error;
}

/* What the input shows of a setting elsewhere, which a write of the
 * setting sets as well: the info map's "framerate.max" and
 * "sensor.control" under their own keys, and the input's rotation as its
 * rotation map's "default". NULL when it shows nothing. */
static GVariant *
shown_elsewhere (InputCheck *check, const gchar *key, KivMap *info, KivMap *rotation)
{
  g_autofree gchar *rotation_key = setting_key (check, setting_index ("rotation"));
  GVariant *value = NULL;

  if (strcmp (key, rotation_key) == 0 && rotation)
    TIMED_CALL ("kiv_map_get_variant", check->object,
                value = kiv_map_get_variant (rotation, "default", NULL));
  else if ((strcmp (key, "framerate.max") == 0 || strcmp (key, "sensor.control") == 0) && info)
    TIMED_CALL ("kiv_map_get_variant", check->object,
                value = kiv_map_get_variant (info, key, NULL));
  return value;
}

/* The values without those that differ from what the input shows of them
 * elsewhere: rewriting such a value, though just read, would change the
 * input. Each left out is a warning: the settings do not say what the
 * input does. */
static GVariant *
values_that_change_nothing (InputCheck *check, GVariant *values)
{
  KivMap *info, *rotation;
  GVariantBuilder kept;
  GVariantIter iter;
  const gchar *key;
  GVariant *value;

  TIMED_CALL ("kiv_input_get_info", check->object,
              info = kiv_input_get_info (check->input, NULL));
  TIMED_CALL ("kiv_input_get_rotation", check->object,
              rotation = kiv_input_get_rotation (check->input, NULL));
  g_variant_builder_init (&kept, G_VARIANT_TYPE_VARDICT);
  g_variant_iter_init (&iter, values);
  while (g_variant_iter_loop (&iter, "{&sv}", &key, &value))
    {
      g_autoptr (GVariant) shown = shown_elsewhere (check, key, info, rotation);
      if (!shown || g_variant_equal (shown, value))
        {
          g_variant_builder_add (&kept, "{sv}", key, value);
          continue;
        }
      g_autofree gchar *subject = g_strdup_printf ("kiv_input_get_settings \"%s\"", key);
      g_autofree gchar *held = g_variant_print (value, TRUE);
      g_autofree gchar *other = g_variant_print (shown, TRUE);
      report (RESULT_WARN, check->object, subject,
              "holds %s where the input shows %s: not rewritten, as that would change the input",
              held, other);
    }
  if (info)
    g_object_unref (info);
  if (rotation)
    g_object_unref (rotation);
  return g_variant_ref_sink (g_variant_builder_end (&kept));
}

/* --write: the setting keys that the map holds, each with the value just
 * read, then read back. */
static void
rewrite_settings (InputCheck *check, KivMap *settings)
{
  const gchar *subject = "kiv_input_set_settings";
  g_autoptr (GVariant) held = setting_values (check, settings, TRUE);
  g_autoptr (GVariant) values = options.write ? values_that_change_nothing (check, held)
                                              : g_variant_ref (held);

  if (!options.write)
    {
      report (RESULT_SKIP, check->object, subject, "without --write");
      return;
    }
  if (g_variant_n_children (values) == 0)
    {
      report (RESULT_SKIP, check->object, subject,
              "the settings hold none of the keys that the tool writes");
      return;
    }
  snapshot (check, values);
  if (write_settings (check, values) && reads_back (check, values))
    report (RESULT_OK, check->object, "kiv_input_set_settings read back", "%" G_GSIZE_FORMAT
            " keys rewritten, each read back unchanged", g_variant_n_children (values));
}

static void
check_settings (InputCheck *check)
{
  const gchar *call = "kiv_input_get_settings";
  /* The table takes a missing map without an error; its dump prints
   * nothing. */
  KivMap *settings = fetch_map (check, kiv_input_get_settings, call, RESULT_WARN);

  if (!settings)
    {
      report (RESULT_SKIP, check->object, "the settings' dumps and --write", "no settings map");
      return;
    }
  g_autoptr (GVariant) known = setting_values (check, settings, FALSE);
  check_dumps (check->object, call, settings, known);
  if (check->has_info)
    rewrite_settings (check, settings);
  release_map (check->object, call, settings);
}

/* --- Rotation and palette ----------------------------------------------------- */

static void
check_rotation (InputCheck *check)
{
  static const KeyRule default_rule = { "default", KEY_UINT32, RESULT_WARN,
                                        "the table shows 0", FALSE };
  const gchar *call = "kiv_input_get_rotation";
  /* The table shows 0 for a missing map. */
  KivMap *rotation = fetch_map (check, kiv_input_get_rotation, call, RESULT_WARN);

  if (rotation)
    {
      GVariantBuilder values;
      g_variant_builder_init (&values, G_VARIANT_TYPE_VARDICT);
      check_rules (check, rotation, call, &default_rule, 1, &values);
      g_autoptr (GVariant) known = g_variant_ref_sink (g_variant_builder_end (&values));
      check_dumps (check->object, call, rotation, known);
      release_map (check->object, call, rotation);
    }

  g_autoptr (GError) error = NULL;
  guint32 value;
  TIMED_CALL ("kiv_input_get_default_rotation", check->object,
              value = kiv_input_get_default_rotation (check->input, &error));
  if (error)
    {
      check_error_text (check->object, "kiv_input_get_default_rotation", error);
      g_autofree gchar *described = describe_error (error);
      report_fail (check->object, "kiv_input_get_default_rotation", "a rotation",
                   "%s: the rotation wait counts every query as a mismatch", described);
    }
  else
    report (RESULT_OK, check->object, "kiv_input_get_default_rotation", "%u", value);
}

static void
check_palette (InputCheck *check)
{
  const gchar *call = "kiv_input_get_palette";

  if (check->platform != PLATFORM_NORV)
    {
      report (RESULT_SKIP, check->object, call, "the tool dumps the palette on norv only");
      return;
    }
  KivMap *palette = fetch_map (check, kiv_input_get_palette, call, RESULT_WARN);
  if (palette)
    {
      check_dumps (check->object, call, palette, NULL);
      release_map (check->object, call, palette);
    }
}

/* --- Crop and resolutions ------------------------------------------------------ */

static void
check_crop (InputCheck *check)
{
  const gchar *subject = "kiv_input_get_crop";
  g_autoptr (GError) error = NULL;
  guint32 x = 0, y = 0, w = 0, h = 0;
  gboolean got;

  TIMED_CALL (subject, check->object,
              got = kiv_input_get_crop (check->input, &x, &y, &w, &h, &error));
  if (!got && error && !check->crop_possible)
    {
      check_error_text (check->object, subject, error);
      report (RESULT_OK, check->object, subject, "refused, as \"crop.possible\" says");
    }
  /* The tool ends on FALSE, with or without an error, and takes TRUE
   * whatever the error slot holds. */
  else if (judge_answer (check->object, subject, "the crop", got, error, RESULT_FAIL,
                         RESULT_WARN) && !error)
    report (RESULT_OK, check->object, "kiv_input_get_crop values", "x %u, y %u, w %u, h %u", x, y,
            w, h);
}

typedef gboolean (*ResolutionQuery) (KivInput *input, const gchar *selector, guint32 *width,
                                     guint32 *height, GError **error);

static void
check_resolution (InputCheck *check, ResolutionQuery query, const gchar *name,
                  const gchar *selector)
{
  g_autoptr (GError) error = NULL;
  g_autofree gchar *quoted = quote_text (selector);
  g_autofree gchar *subject = g_strdup_printf ("%s (%s)", name, quoted);
  guint32 width = 0, height = 0;
  gboolean got;

  TIMED_CALL (name, check->object,
              got = query (check->input, selector, &width, &height, &error));
  if (got && !error)
    report (RESULT_OK, check->object, subject, "%ux%u", width, height);
  else if (!got && error)
    {
      /* The input may not know the selector; the tool then ends with the
       * library's message. */
      check_error_text (check->object, subject, error);
      g_autofree gchar *described = describe_error (error);
      report (RESULT_WARN, check->object, subject, "refused with %s", described);
    }
  else
    judge_answer (check->object, subject, "a resolution", got, error, RESULT_WARN, RESULT_WARN);
}

static void
check_resolutions (InputCheck *check)
{
  if (options.selectors->len == 0)
    {
      report (RESULT_SKIP, check->object, "kiv_input_get_resolution", "no --selector given");
      return;
    }
  for (guint i = 0; i < options.selectors->len; i++)
    {
      check_resolution (check, kiv_input_get_resolution, "kiv_input_get_resolution",
                        options.selectors->pdata[i]);
      check_resolution (check, kiv_input_get_resolution_unrotated,
                        "kiv_input_get_resolution_unrotated", options.selectors->pdata[i]);
    }
}

/* --- Events and waits ------------------------------------------------------------ */

/* The event descriptor, asked anew as the tool asks it at every pass: -1
 * when there is none. */
static gint
event_fd (InputCheck *check, const gchar *object, gboolean judged)
{
  g_autoptr (GError) error = NULL;
  gint fd;

  TIMED_CALL ("kiv_input_get_event_fd", object,
              fd = kiv_input_get_event_fd (check->input, &error));
  if (judged || fd < 0 || error)
    /* The tool ends on an error, and on a negative descriptor without one. */
    judge_answer (object, "kiv_input_get_event_fd", "a descriptor", fd >= 0, error, RESULT_FAIL,
                  RESULT_FAIL);
  return error ? -1 : fd;
}

static void
check_event_fd (InputCheck *check)
{
  const gchar *subject = "kiv_input_get_event_fd poll";

  if (check->id == 0)
    {
      report (RESULT_SKIP, check->object, "kiv_input_get_event_fd",
              "the tool has no event wait on input 0");
      return;
    }
  gint fd = event_fd (check, check->object, TRUE);
  if (fd < 0)
    return;
  struct pollfd record = { fd, POLLIN | POLLERR | POLLHUP, 0 };
  gint ready = poll (&record, 1, 0);
  if (ready < 0)
    report_fail (check->object, subject, "a descriptor that poll takes", "%s",
                 g_strerror (errno));
  else if (record.revents & POLLNVAL)
    report_fail (check->object, subject, "a descriptor that poll takes",
                 "descriptor %d, which is not open (POLLNVAL)", fd);
  else
    {
      report (RESULT_OK, check->object, subject, "descriptor %d, %s", fd,
              ready ? "readable now" : "not readable now");
      check->has_events = TRUE;
    }
}

/* The start wait, timed as a wait: the guard ends a wait that does not
 * return. */
static gboolean
wait_started (InputCheck *check, const gchar *subject)
{
  g_autoptr (GError) error = NULL;
  Call call;
  gboolean started;

  call_begin (&call, "kiv_input_wait_for_started", check->object, TRUE);
  started = kiv_input_wait_for_started (check->input, &error);
  call_end (&call);
  /* The rotation wait fails on FALSE, "--wait-started" on an error. */
  return judge_answer (check->object, subject, "TRUE", started, error, RESULT_FAIL, RESULT_FAIL)
         && !error;
}

static void
check_start_wait (InputCheck *check)
{
  if (!check->has_info)
    return;
  if (!check->running_known || !check->running)
    report (RESULT_SKIP, check->object, "kiv_input_wait_for_started",
            "the input does not run, as far as its info says: the wait would last as long as "
            "the library decides");
  else
    wait_started (check, "kiv_input_wait_for_started");
}

/* --- Start and stop -------------------------------------------------------------- */

typedef gboolean (*RunCall) (KivInput *input, GError **error);

static gboolean
run_call (InputCheck *check, RunCall run, const gchar *name)
{
  g_autoptr (GError) error = NULL;
  gboolean done;

  TIMED_CALL (name, check->object, done = run (check->input, &error));
  /* The tool looks at the error alone. */
  judge_answer (check->object, name, "TRUE", done, error, RESULT_WARN, RESULT_FAIL);
  return error == NULL;
}

/* The run state as the table shows it after a call. */
static gboolean
expect_running (InputCheck *check, gboolean wanted, const gchar *after, Result otherwise)
{
  g_autofree gchar *subject = g_strdup_printf ("kiv_input_get_info \"running\" after %s", after);
  gboolean running = runs_now (check);

  if (running == wanted)
    report (RESULT_OK, check->object, subject, "%s", running ? "true" : "false");
  else if (otherwise == RESULT_FAIL)
    report_fail (check->object, subject, wanted ? "true" : "false", "%s",
                 running ? "true" : "false");
  else
    report (otherwise, check->object, subject, "still %s", running ? "true" : "false");
  return running == wanted;
}

static gboolean
start_and_wait (InputCheck *check)
{
  return run_call (check, kiv_input_start, "kiv_input_start") &&
         wait_started (check, "kiv_input_wait_for_started after kiv_input_start") &&
         expect_running (check, TRUE, "kiv_input_start", RESULT_FAIL);
}

/* A stopped input may take a while to say so: a warning. */
static gboolean
stop (InputCheck *check)
{
  return run_call (check, kiv_input_stop, "kiv_input_stop") &&
         expect_running (check, FALSE, "kiv_input_stop", RESULT_WARN);
}

static void
check_start_stop (InputCheck *check)
{
  if (!options.start_stop)
    {
      report (RESULT_SKIP, check->object, "kiv_input_start, kiv_input_stop",
              "without --start-stop");
      return;
    }
  if (!check->running_known)
    {
      report (RESULT_SKIP, check->object, "kiv_input_start, kiv_input_stop",
              "whether the input runs is not known: it would not be put back");
      return;
    }
  snapshot (check, NULL);
  gboolean done = check->running ? stop (check) && start_and_wait (check)
                                 : start_and_wait (check) && stop (check);
  /* Back as it was found, whichever step failed. */
  if (done || runs_now (check) == check->running)
    return;
  if (check->running)
    run_call (check, kiv_input_start, "kiv_input_start");
  else
    run_call (check, kiv_input_stop, "kiv_input_stop");
}

/* --- One input -------------------------------------------------------------------- */

static gboolean
open_input (InputCheck *check)
{
  g_autoptr (GError) error = NULL;

  TIMED_CALL ("kiv_input_new", check->object, check->input = kiv_input_new (check->id, &error));
  /* The tool ends on an error, and on a NULL input without one. */
  if (!judge_answer (check->object, "kiv_input_new", "the input", check->input != NULL, error,
                     RESULT_FAIL, RESULT_FAIL))
    {
      report (RESULT_SKIP, check->object, "the input's other checks", "no input");
      return FALSE;
    }
  guint id;
  TIMED_CALL ("kiv_input_get_id", check->object, id = kiv_input_get_id (check->input));
  if (id == check->id)
    report (RESULT_OK, check->object, "kiv_input_get_id", "%u, the number it was opened with",
            id);
  else
    report_fail (check->object, "kiv_input_get_id", "the number it was opened with", "%u", id);
  return TRUE;
}

InputCheck *
check_input (guint id, Platform platform)
{
  InputCheck *check = g_new0 (InputCheck, 1);

  check->id = id;
  check->platform = platform;
  g_snprintf (check->object, sizeof check->object, "input %u", id);
  if (!open_input (check))
    return check;
  check_info (check);
  check_settings (check);
  check_rotation (check);
  check_palette (check);
  check_crop (check);
  check_resolutions (check);
  check_event_fd (check);
  check_start_wait (check);
  check_start_stop (check);
  /* The guard puts back what is not as it was found. */
  if (check->snapshotted && runs_now (check) == check->running)
    report_restored (check->id);
  return check;
}

/* --- Events ------------------------------------------------------------------------ */

#define EVENTS "events"

/* Fetches in a row that give no event while the descriptor polls readable,
 * after which the tool's wait is taken to spin. */
#define EMPTY_FETCHES_MAX 100

typedef struct
{
  InputCheck *check;
  gchar object[48];
  guint events;
  guint empty;      /* fetches without an event */
  guint empty_run;  /* of them in a row */
  gboolean watched; /* still */
} EventWatch;

/* One fetch from a readable descriptor, judged as the tool takes it: an
 * event is dumped and released, no event and no error is passed over. */
static void
fetch_event (EventWatch *watch)
{
  g_autoptr (GError) error = NULL;
  KivMap *event;

  TIMED_CALL ("kiv_input_get_event", watch->object,
              event = kiv_input_get_event (watch->check->input, &error));
  if (error)
    {
      judge_answer (watch->object, "kiv_input_get_event", "an event", event != NULL, error,
                    RESULT_OK, RESULT_FAIL);
      watch->watched = FALSE;
      if (event)
        g_object_unref (event);
      return;
    }
  if (!event)
    {
      watch->empty++;
      if (++watch->empty_run < EMPTY_FETCHES_MAX)
        return;
      report (RESULT_WARN, watch->object, "kiv_input_get_event",
              "%u fetches in a row gave no event while the descriptor polled readable: the "
              "tool's event wait spins", watch->empty_run);
      watch->watched = FALSE;
      return;
    }
  watch->empty_run = 0;
  /* Every event is judged, and its first is dumped. */
  check_new_map (watch->object, "kiv_input_get_event", event);
  if (watch->events++ == 0)
    check_text_dump (watch->object, "kiv_input_get_event", event, FALSE);
  release_map (watch->object, "kiv_input_get_event", event);
}

/* One pass of the tool's event wait over all inputs at once: each
 * descriptor asked anew, polled, and each readable one fetched. */
static void
watch_once (EventWatch *watches, guint count, gint timeout_ms)
{
  g_autofree struct pollfd *records = g_new0 (struct pollfd, count);
  g_autofree EventWatch **polled = g_new0 (EventWatch *, count);
  guint n = 0;

  for (guint i = 0; i < count; i++)
    {
      if (!watches[i].watched)
        continue;
      gint fd = event_fd (watches[i].check, watches[i].object, FALSE);
      if (fd < 0)
        {
          watches[i].watched = FALSE;
          continue;
        }
      records[n] = (struct pollfd) { fd, POLLIN | POLLERR | POLLHUP, 0 };
      polled[n++] = &watches[i];
    }
  if (n == 0)
    return;
  if (poll (records, n, timeout_ms) < 0)
    return;
  for (guint i = 0; i < n; i++)
    if (records[i].revents)
      fetch_event (polled[i]);
}

static void
report_events (const EventWatch *watch)
{
  if (watch->events > 0)
    report (RESULT_OK, watch->object, "kiv_input_get_event",
            "%u %s, each a map; %u %s without an event, which the tool passes over",
            watch->events, watch->events == 1 ? "event" : "events", watch->empty,
            watch->empty == 1 ? "fetch" : "fetches");
  else if (watch->watched)
    report (RESULT_SKIP, watch->object, "kiv_input_get_event", "no event within %g s",
            options.event_seconds);
}

void
check_events (GPtrArray *inputs)
{
  if (options.event_seconds <= 0)
    {
      report (RESULT_SKIP, EVENTS, "kiv_input_get_event",
              "without --events: a fetch takes the event from whoever waits for it");
      return;
    }
  g_autofree EventWatch *watches = g_new0 (EventWatch, inputs->len);
  guint count = 0;
  for (guint i = 0; i < inputs->len; i++)
    {
      InputCheck *check = inputs->pdata[i];
      if (!check->has_events)
        continue;
      watches[count].check = check;
      watches[count].watched = TRUE;
      g_snprintf (watches[count].object, sizeof watches[count].object, "events of %s",
                  check->object);
      count++;
    }
  if (count == 0)
    {
      report (RESULT_SKIP, EVENTS, "kiv_input_get_event", "no input has an event descriptor");
      return;
    }
  const gint64 end = g_get_monotonic_time () + (gint64) (options.event_seconds * G_USEC_PER_SEC);
  for (gint64 now; (now = g_get_monotonic_time ()) < end;)
    {
      gboolean any = FALSE;
      for (guint i = 0; i < count; i++)
        any = any || watches[i].watched;
      if (!any)
        break;
      watch_once (watches, count, (gint) MAX (1, (end - now + 999) / 1000));
    }
  for (guint i = 0; i < count; i++)
    report_events (&watches[i]);
}
