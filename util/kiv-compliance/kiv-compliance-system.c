/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The system, the platform, the WDR mode type and the channel list: what
 * the tool asks before it works on an input. */
#include "kiv-compliance.h"

#include <string.h>

#define SYSTEM "system"
#define CHANNELS "channels"

static KivSystem *
new_system (void)
{
  g_autoptr (GError) error = NULL;
  KivSystem *system;

  TIMED_CALL ("kiv_system_new", SYSTEM, system = kiv_system_new (&error));
  /* The tool ends on an error, and on a NULL system without one. */
  if (!judge_answer (SYSTEM, "kiv_system_new", "the system", system != NULL, error,
                     RESULT_FAIL, RESULT_FAIL))
    return NULL;
  return system;
}

static KivMap *
system_info (KivSystem *system)
{
  g_autoptr (GError) error = NULL;
  KivMap *info;

  TIMED_CALL ("kiv_system_get_info", SYSTEM, info = kiv_system_get_info (system, &error));
  if (!judge_answer (SYSTEM, "kiv_system_get_info", "a map", info != NULL, error, RESULT_FAIL,
                     RESULT_FAIL))
    return NULL;
  check_new_map (SYSTEM, "kiv_system_get_info", info);
  return info;
}

/* The vendor decides the tool's options; the chip adds one on ambarella. */
static Platform
check_platform (KivMap *info)
{
  static const KeyRule vendor_rule = { "platform.vendor", KEY_STRING, RESULT_FAIL,
                                       "the tool refuses to run (\"Unknown platform\")", TRUE };
  static const KeyRule chip_rule = { "platform.chip", KEY_STRING, RESULT_WARN,
                                     "the tool takes a chip other than s6lm", FALSE };
  const gchar *subject = "kiv_system_get_info \"platform.vendor\" value";
  g_autoptr (GVariant) vendor = check_key (SYSTEM, "kiv_system_get_info", info, &vendor_rule);
  /* The chip is judged for its type alone. */
  GVariant *chip = check_key (SYSTEM, "kiv_system_get_info", info, &chip_rule);
  if (chip)
    g_variant_unref (chip);

  if (!vendor)
    {
      report (RESULT_SKIP, SYSTEM, subject, "no vendor to judge");
      return PLATFORM_UNKNOWN;
    }
  const gchar *name = g_variant_get_string (vendor, NULL);
  if (strcmp (name, "ambarella") == 0 || strcmp (name, "norv") == 0)
    {
      report (RESULT_OK, SYSTEM, subject, "'%s', a platform that the tool knows", name);
      return name[0] == 'a' ? PLATFORM_AMBARELLA : PLATFORM_NORV;
    }
  g_autofree gchar *quoted = quote_text (name);
  report_fail (SYSTEM, subject, "'ambarella' or 'norv'", "%s: the tool refuses to run", quoted);
  return PLATFORM_UNKNOWN;
}

/* The tool lists the nicks in its help and looks "--wdr-mode" up by nick. */
static void
check_wdr_mode_type (void)
{
  const gchar *subject = "kiv_wdr_mode_get_type";
  GType type;

  TIMED_CALL (subject, SYSTEM, type = kiv_wdr_mode_get_type ());
  if (!G_TYPE_IS_ENUM (type))
    {
      report_fail (SYSTEM, subject, "a registered enumeration", "%s",
                   type ? g_type_name (type) : "no type");
      return;
    }
  GEnumClass *enum_class = g_type_class_ref (type);
  g_autoptr (GString) nicks = g_string_new (NULL);
  gboolean named = TRUE;
  for (guint i = 0; i < enum_class->n_values; i++)
    {
      const gchar *nick = enum_class->values[i].value_nick;
      named = named && nick && *nick && g_utf8_validate (nick, -1, NULL) &&
              g_enum_get_value_by_nick (enum_class, nick) == &enum_class->values[i];
      g_string_append_printf (nicks, "%s%s", i ? ", " : "", nick ? nick : "(none)");
    }
  g_autofree gchar *quoted = quote_text (nicks->str);
  if (!named)
    report_fail (SYSTEM, subject, "a UTF-8 nick of its own for every member", "%s", quoted);
  else if (enum_class->n_values == 0)
    report (RESULT_WARN, SYSTEM, subject, "no member: \"--wdr-mode\" takes no value");
  else
    report (RESULT_OK, SYSTEM, subject, "%s, nicks %s", g_type_name (type), quoted);
  g_type_class_unref (enum_class);
}

/* The tool's "--wait-started" waits for the system first. */
static void
check_system_wait (KivSystem *system)
{
  g_autoptr (GError) error = NULL;
  Call call;
  gboolean started;

  call_begin (&call, "kiv_system_wait_for_started", SYSTEM, TRUE);
  started = kiv_system_wait_for_started (system, &error);
  call_end (&call);
  /* The tool looks at the error alone. */
  judge_answer (SYSTEM, "kiv_system_wait_for_started", "TRUE", started, error, RESULT_WARN,
                RESULT_FAIL);
}

KivSystem *
check_system (Platform *platform)
{
  KivSystem *system = new_system ();

  *platform = PLATFORM_UNKNOWN;
  if (!system)
    {
      report (RESULT_SKIP, SYSTEM, "every other check", "no system");
      return NULL;
    }
  KivMap *info = system_info (system);
  if (info)
    {
      *platform = check_platform (info);
      release_map (SYSTEM, "kiv_system_get_info", info);
    }
  else
    report (RESULT_SKIP, SYSTEM, "kiv_system_get_info \"platform.vendor\"", "no system info");
  check_wdr_mode_type ();
  check_system_wait (system);
  return system;
}

/* --- Channels ----------------------------------------------------------------- */

/* The input that a channel names ("type.id", 1 when absent, as the tool
 * takes it); FALSE when the tool would pass the channel over. */
static gboolean
channel_input (KivChannel *channel, guint index, guint *id)
{
  static const KeyRule id_rule = { "type.id", KEY_UINT32, RESULT_WARN,
                                   "the tool takes input 1", FALSE };
  g_autoptr (GError) error = NULL;
  g_autofree gchar *call = g_strdup_printf ("kiv_channel_get_info (channel %u)", index);
  KivMap *info;

  TIMED_CALL ("kiv_channel_get_info", CHANNELS, info = kiv_channel_get_info (channel, &error));
  /* The table passes over a channel without info, and takes one that
   * comes with an error. */
  if (!judge_answer (CHANNELS, call, "a map", info != NULL, error, RESULT_WARN, RESULT_WARN))
    return FALSE;
  check_new_map (CHANNELS, call, info);
  g_autoptr (GVariant) value = check_key (CHANNELS, call, info, &id_rule);
  *id = value ? g_variant_get_uint32 (value) : 1;
  release_map (CHANNELS, "kiv_channel_get_info", info);
  return TRUE;
}

static void
add_once (GArray *ids, guint id)
{
  for (guint i = 0; i < ids->len; i++)
    if (g_array_index (ids, guint, i) == id)
      return;
  g_array_append_val (ids, id);
}

GArray *
check_channels (void)
{
  g_autoptr (GError) error = NULL;
  GArray *ids = g_array_new (FALSE, FALSE, sizeof (guint));
  KivMap *query;
  GList *channels;

  /* The tool's query: the channels of the kind "input". */
  TIMED_CALL ("kiv_map_new", CHANNELS, query = kiv_map_new ());
  TIMED_CALL ("kiv_map_set_string", CHANNELS, kiv_map_set_string (query, "key", "input"));
  TIMED_CALL ("kiv_channel_get_filtered", CHANNELS,
              channels = kiv_channel_get_filtered (query, &error));
  /* NULL is also the empty list: the table then has no rows. */
  judge_answer (CHANNELS, "kiv_channel_get_filtered", "a list of channels", channels != NULL,
                error, RESULT_WARN, RESULT_WARN);
  guint index = 0, empty = 0, foreign = 0;
  for (GList *link = channels; link; link = link->next, index++)
    {
      guint id;
      if (!link->data)
        empty++;
      else if (!KIV_IS_CHANNEL (link->data))
        foreign++;
      else if (channel_input (link->data, index, &id))
        add_once (ids, id);
    }
  if (foreign > 0)
    report_fail (CHANNELS, "kiv_channel_get_filtered", "a KivChannel in every element",
                 "%u of %u elements that are no channel", foreign, index);
  else if (empty > 0)
    report (RESULT_WARN, CHANNELS, "kiv_channel_get_filtered",
            "%u of %u elements are NULL, which the tool hands to kiv_channel_get_info", empty,
            index);
  else if (channels)
    report (RESULT_OK, CHANNELS, "kiv_channel_get_filtered", "%u channels naming %u inputs",
            index, ids->len);
  Call call;
  call_begin (&call, "g_list_free_full (channels)", CHANNELS, FALSE);
  for (GList *link = channels; link; link = link->next)
    if (link->data && KIV_IS_CHANNEL (link->data))
      g_object_unref (link->data);
  g_list_free (channels);
  call_end (&call);
  release_map (CHANNELS, "kiv_map_new", query);
  return ids;
}
