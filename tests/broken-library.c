// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded by the compliance suite: a library that breaks one rule of the
 * tool's, or several. KIV_TEST_BROKEN names the faults, separated by commas:
 *   extra-reference   every info map comes with a reference too many;
 *   json-not-json     the JSON dump of an info map is not JSON;
 *   json-nan          the JSON dump of an info map writes NaN where the
 *                     library writes null;
 *   json-differs      the JSON dump of an info map says false for a
 *                     "running" that is true;
 *   dump-silent       the text dump prints nothing;
 *   error-not-utf8    the settings query fails with a message that is not
 *                     UTF-8;
 *   sensor-not-utf8   "sensor_name0" is a string that is not UTF-8;
 *   no-default        kiv_map_get_boolean ignores its default;
 *   warns             the rotation query logs a GLib critical;
 *   not-an-enum       kiv_wdr_mode_get_type names no enumeration;
 *   other-id          an input gives its number plus one as its id;
 *   type-id-string    a channel's "type.id" is a string;
 *   null-channel      the channel list ends with a NULL element;
 *   event-readable    the event descriptor is always readable;
 *   event-none        an event fetch gives no event and no error;
 *   write-changes     a settings write adds 1 to a framerate;
 *   stop-ignored      a stop returns TRUE and leaves the input running;
 *   slow-info         the info query of input 1 takes 1.2 s;
 *   crash-start       kiv_input_start crashes (SIGSEGV);
 *   restore-refused   once a fault has struck, a settings write fails with
 *                     an error (the guard's, putting the input back);
 *   start-error       once a fault has struck, a start returns TRUE with
 *                     an error beside it;
 *   hang-wait         kiv_input_wait_for_started never returns.
 * A crash or hang happens once: when KIV_TEST_BROKEN_DIR names a folder,
 * the first makes the file "struck" there (a hang makes "hanging" first),
 * and none follows while it is there, so that the guard can put the input
 * back through the same library. Every call still reaches the library. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "interposer.h"
#include "kiv.h"

static gboolean
broken (const char *name)
{
  return named_in ("KIV_TEST_BROKEN", name);
}

/* Whether a fault that happens once strikes now; marks it struck. */
static gboolean
strikes (const char *name)
{
  const char *dir = getenv ("KIV_TEST_BROKEN_DIR");
  if (!broken (name))
    return FALSE;
  if (!dir)
    return TRUE;
  char path[4096];
  snprintf (path, sizeof path, "%s/struck", dir);
  int fd = open (path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0)
    return FALSE;
  close (fd);
  return TRUE;
}

/* Whether a fault that happens once has struck. */
static gboolean
struck (void)
{
  const char *dir = getenv ("KIV_TEST_BROKEN_DIR");
  if (!dir)
    return FALSE;
  char path[4096];
  snprintf (path, sizeof path, "%s/struck", dir);
  return access (path, F_OK) == 0;
}

static void
mark (const char *name)
{
  const char *dir = getenv ("KIV_TEST_BROKEN_DIR");
  if (!dir)
    return;
  char path[4096];
  snprintf (path, sizeof path, "%s/%s", dir, name);
  close (open (path, O_WRONLY | O_CREAT, 0644));
}

typedef KivMap *(*MapQuery) (KivInput *, GError **);

KivMap *
kiv_input_get_info (KivInput *input, GError **error)
{
  KivMap *info = ((MapQuery) next (__func__)) (input, error);
  if (broken ("slow-info") && kiv_input_get_id (input) == 1)
    g_usleep (1200000);
  if (info && broken ("extra-reference"))
    g_object_ref (info);
  return info;
}

KivMap *
kiv_input_get_settings (KivInput *input, GError **error)
{
  KivMap *settings = ((MapQuery) next (__func__)) (input, error);
  if (!settings || !broken ("error-not-utf8"))
    return settings;
  g_object_unref (settings);
  g_set_error_literal (error, KIV_ERROR, 7, "r\xe9glages perdus");
  return NULL;
}

KivMap *
kiv_input_get_rotation (KivInput *input, GError **error)
{
  if (broken ("warns"))
    g_critical ("rotation map in a state of its own");
  return ((MapQuery) next (__func__)) (input, error);
}

/* The dumps know an info map by its "running" key. */
static gboolean
is_info (KivMap *map)
{
  GVariant *running = kiv_map_get_variant (map, "running", NULL);
  if (running)
    g_variant_unref (running);
  return running != NULL;
}

static GString *collected;

static void
collect (const gchar *text)
{
  g_string_append (collected, text);
}

/* The library's own JSON dump of the map, printed with from replaced by to. */
static void
dump_replaced (KivMap *map, const char *from, const char *to)
{
  collected = g_string_new (NULL);
  GPrintFunc before = g_set_print_handler (collect);
  ((void (*) (KivMap *)) next ("kiv_map_dump_json")) (map);
  g_set_print_handler (before);
  GString *replaced = g_string_new (NULL);
  for (const char *at = collected->str, *found; *at; at = found + strlen (from))
    {
      found = strstr (at, from);
      if (!found)
        {
          g_string_append (replaced, at);
          break;
        }
      g_string_append_len (replaced, at, found - at);
      g_string_append (replaced, to);
    }
  g_print ("%s", replaced->str);
  g_string_free (replaced, TRUE);
  g_string_free (collected, TRUE);
}

void
kiv_map_dump_json (KivMap *map)
{
  if (map && is_info (map) && broken ("json-not-json"))
    g_print ("{\"framerate\":[30.0},\"wdr_mode\":0}\n");
  else if (map && is_info (map) && broken ("json-nan"))
    dump_replaced (map, ":null", ":NaN");
  else if (map && is_info (map) && broken ("json-differs"))
    dump_replaced (map, "\"running\":true", "\"running\":false");
  else
    ((void (*) (KivMap *)) next (__func__)) (map);
}

void
kiv_map_dump (KivMap *map)
{
  if (!broken ("dump-silent"))
    ((void (*) (KivMap *)) next (__func__)) (map);
}

static const char not_utf8[] = "ov\xff" "5658";

GVariant *
kiv_map_get_variant (KivMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *(*real) (KivMap *, const gchar *, const GVariantType *)
      = (GVariant * (*) (KivMap *, const gchar *, const GVariantType *)) next (__func__);
  GVariant *value = real (map, key, type);
  if (!value || strcmp (key, "sensor_name0") != 0 || !broken ("sensor-not-utf8"))
    return value;
  g_variant_unref (value);
  /* Trusted data: GLib takes it without looking at its bytes. */
  return g_variant_ref_sink (g_variant_new_from_data (G_VARIANT_TYPE_STRING, not_utf8,
                                                      sizeof not_utf8, TRUE, NULL, NULL));
}

const gchar *
kiv_map_get_string (KivMap *map, const gchar *key, gsize *length, const gchar *default_value)
{
  const gchar *(*real) (KivMap *, const gchar *, gsize *, const gchar *)
      = (const gchar * (*) (KivMap *, const gchar *, gsize *, const gchar *)) next (__func__);
  const gchar *text = real (map, key, length, default_value);
  if (text == default_value || strcmp (key, "sensor_name0") != 0 || !broken ("sensor-not-utf8"))
    return text;
  if (length)
    *length = strlen (not_utf8);
  return not_utf8;
}

gboolean
kiv_map_get_boolean (KivMap *map, const gchar *key, gboolean default_value)
{
  gboolean (*real) (KivMap *, const gchar *, gboolean)
      = (gboolean (*) (KivMap *, const gchar *, gboolean)) next (__func__);
  GVariant *value = broken ("no-default") ? kiv_map_get_variant (map, key, NULL) : NULL;
  if (value)
    g_variant_unref (value);
  else if (broken ("no-default"))
    return FALSE;
  return real (map, key, default_value);
}

GType
kiv_wdr_mode_get_type (void)
{
  GType type = ((GType (*) (void)) next (__func__)) ();
  return broken ("not-an-enum") ? G_TYPE_INT : type;
}

guint
kiv_input_get_id (KivInput *input)
{
  return ((guint (*) (KivInput *)) next (__func__)) (input) + (broken ("other-id") ? 1 : 0);
}

KivMap *
kiv_channel_get_info (KivChannel *channel, GError **error)
{
  KivMap *info = ((KivMap * (*) (KivChannel *, GError **)) next (__func__)) (channel, error);
  if (info && broken ("type-id-string"))
    kiv_map_set_string (info, "type.id", "1");
  return info;
}

GList *
kiv_channel_get_filtered (KivMap *query, GError **error)
{
  GList *channels = ((GList * (*) (KivMap *, GError **)) next (__func__)) (query, error);
  return broken ("null-channel") ? g_list_append (channels, NULL) : channels;
}

gint
kiv_input_get_event_fd (KivInput *input, GError **error)
{
  static int readable = -1;
  gint fd = ((gint (*) (KivInput *, GError **)) next (__func__)) (input, error);
  if (fd < 0 || !broken ("event-readable"))
    return fd;
  if (readable < 0)
    {
      int ends[2];
      if (pipe (ends) < 0 || write (ends[1], "!", 1) != 1)
        abort ();
      readable = ends[0];
    }
  return readable;
}

KivMap *
kiv_input_get_event (KivInput *input, GError **error)
{
  if (broken ("event-none"))
    return NULL;
  return ((MapQuery) next (__func__)) (input, error);
}

gboolean
kiv_input_set_settings (KivInput *input, KivMap *settings, GError **error)
{
  gboolean (*real) (KivInput *, KivMap *, GError **)
      = (gboolean (*) (KivInput *, KivMap *, GError **)) next (__func__);
  if (broken ("restore-refused") && struck ())
    {
      g_set_error_literal (error, KIV_ERROR, 9, "settings refused");
      return FALSE;
    }
  if (broken ("write-changes"))
    {
      gdouble framerate = kiv_map_get_double (settings, "framerate", -1);
      if (framerate >= 0)
        kiv_map_set_double (settings, "framerate", framerate + 1);
    }
  return real (input, settings, error);
}

typedef gboolean (*RunCall) (KivInput *, GError **);

gboolean
kiv_input_stop (KivInput *input, GError **error)
{
  if (broken ("stop-ignored"))
    return TRUE;
  return ((RunCall) next (__func__)) (input, error);
}

gboolean
kiv_input_start (KivInput *input, GError **error)
{
  if (strikes ("crash-start"))
    raise (SIGSEGV);
  gboolean started = ((RunCall) next (__func__)) (input, error);
  if (broken ("start-error") && struck ())
    g_set_error_literal (error, KIV_ERROR, 9, "started with an error");
  return started;
}

gboolean
kiv_input_wait_for_started (KivInput *input, GError **error)
{
  if (strikes ("hang-wait"))
    {
      mark ("hanging");
      for (;;)
        pause ();
    }
  /* As GLib's own functions do, an error slot that is already set is
   * refused with a critical. */
  g_return_val_if_fail (error == NULL || *error == NULL, FALSE);
  return ((RunCall) next (__func__)) (input, error);
}
