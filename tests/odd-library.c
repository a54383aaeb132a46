// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded by tests where a camera's library shows what the simulated one
 * cannot. KIV_TEST_ODD names the oddities, separated by commas:
 *   channel-info-error   channel info comes back together with an error;
 *   dump-file            the JSON dump of a map that holds the key "dump" is
 *                        the content of the file that KIV_TEST_DUMP names,
 *                        byte for byte;
 *   lookalikes           settings also hold "caf\xe8" (8) and "caf\uFFFD"
 *                        (9), which a dump that shows bytes that are not
 *                        UTF-8 as U+FFFD shows as odd-text's "caf\xe9";
 *   replaced-target      the first fsync replaces the file that
 *                        KIV_TEST_TARGET names with a FIFO, as another
 *                        program may between a file's writing and its
 *                        rename;
 *   event-fd-fails-later every event descriptor call after the first fails;
 *   input-new-error      an input comes back together with an error;
 *   other-id             an input gives its number plus one as its id;
 *   key-twice            the JSON dump of a map with a "rate" names it twice;
 *   odd-text             settings hold a key that is not UTF-8, the value of
 *                        "name" is not UTF-8, and the palette query fails
 *                        with a message that is not UTF-8, holds a line
 *                        break, and has a negative code;
 *   talks                the settings query prints a line on standard
 *                        output and leaves it in the stream's buffer;
 *   stdout-error         a change of settings, once made, sets standard
 *                        output's error flag by a write that fails and
 *                        clears errno, as a library's lost output leaves
 *                        the stream;
 *   wait-loses-output    an input wait, once it has returned, loses
 *                        output as stdout-error does;
 *   stale-errno          with stdout-error or wait-loses-output, the write
 *                        leaves errno at ENOENT, an error of no write, as a
 *                        library's later calls leave it.
 * Every call still reaches the library first. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interposer.h"
#include "kiv.h"

static gboolean
odd (const char *name)
{
  return named_in ("KIV_TEST_ODD", name);
}

KivMap *
kiv_channel_get_info (KivChannel *channel, GError **error)
{
  KivMap *(*real) (KivChannel *, GError **) = (KivMap * (*) (KivChannel *, GError **))
      next (__func__);
  KivMap *info = real (channel, error);
  if (info && odd ("channel-info-error"))
    g_set_error (error, KIV_ERROR, 9, "channel info incomplete");
  return info;
}

gint
kiv_input_get_event_fd (KivInput *input, GError **error)
{
  static unsigned calls;
  gint (*real) (KivInput *, GError **) = (gint (*) (KivInput *, GError **)) next (__func__);
  gint fd = real (input, error);
  if (fd >= 0 && ++calls > 1 && odd ("event-fd-fails-later"))
    {
      g_set_error (error, KIV_ERROR, 6, "event channel lost");
      return -1;
    }
  return fd;
}

KivInput *
kiv_input_new (guint number, GError **error)
{
  KivInput *(*real) (guint, GError **) = (KivInput * (*) (guint, GError **)) next (__func__);
  KivInput *input = real (number, error);
  if (input && odd ("input-new-error"))
    g_set_error (error, KIV_ERROR, 4, "input half open");
  return input;
}

guint
kiv_input_get_id (KivInput *input)
{
  guint (*real) (KivInput *) = (guint (*) (KivInput *)) next (__func__);
  return real (input) + (odd ("other-id") ? 1 : 0);
}

/* Lost output of the library's own: the text goes to /dev/full. */
static void
lose_output (void)
{
  fflush (stdout);
  int kept = dup (STDOUT_FILENO), full = open ("/dev/full", O_WRONLY);
  if (kept < 0 || full < 0 || dup2 (full, STDOUT_FILENO) < 0)
    abort ();
  fputs ("lost\n", stdout);
  if (fflush (stdout) == 0 || dup2 (kept, STDOUT_FILENO) < 0)
    abort ();
  close (full);
  close (kept);
  errno = odd ("stale-errno") ? ENOENT : 0;
}

gboolean
kiv_input_set_settings (KivInput *input, KivMap *settings, GError **error)
{
  gboolean (*real) (KivInput *, KivMap *, GError **)
      = (gboolean (*) (KivInput *, KivMap *, GError **)) next (__func__);
  gboolean changed = real (input, settings, error);
  if (changed && odd ("stdout-error"))
    lose_output ();
  return changed;
}

gboolean
kiv_input_wait_for_started (KivInput *input, GError **error)
{
  gboolean (*real) (KivInput *, GError **) = (gboolean (*) (KivInput *, GError **))
      next (__func__);
  gboolean started = real (input, error);
  if (odd ("wait-loses-output"))
    lose_output ();
  return started;
}

KivMap *
kiv_input_get_settings (KivInput *input, GError **error)
{
  KivMap *(*real) (KivInput *, GError **) = (KivMap * (*) (KivInput *, GError **))
      next (__func__);
  if (odd ("talks"))
    fputs ("odd library: settings asked\n", stdout);
  KivMap *settings = real (input, error);
  if (settings && odd ("odd-text"))
    kiv_map_set_uint32 (settings, "caf\xe9", 7);
  if (settings && odd ("lookalikes"))
    {
      kiv_map_set_uint32 (settings, "caf\xe8", 8);
      kiv_map_set_uint32 (settings, "caf\xef\xbf\xbd", 9);
    }
  return settings;
}

GVariant *
kiv_map_get_variant (KivMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *(*real) (KivMap *, const gchar *, const GVariantType *)
      = (GVariant * (*) (KivMap *, const gchar *, const GVariantType *)) next (__func__);
  GVariant *value = real (map, key, type);
  if (!value || strcmp (key, "name") != 0 || !odd ("odd-text"))
    return value;
  g_variant_unref (value);
  /* Trusted data: GLib takes it without looking at its bytes. */
  static const char bytes[] = "caf\xe9";
  return g_variant_ref_sink (g_variant_new_from_data (G_VARIANT_TYPE_STRING, bytes,
                                                      sizeof bytes, TRUE, NULL, NULL));
}

KivMap *
kiv_input_get_palette (KivInput *input, GError **error)
{
  KivMap *(*real) (KivInput *, GError **) = (KivMap * (*) (KivInput *, GError **))
      next (__func__);
  KivMap *palette = real (input, error);
  if (!palette || !odd ("odd-text"))
    return palette;
  g_object_unref (palette);
  g_set_error (error, KIV_ERROR, -3, "palette caf\xe9\nlost");
  return NULL;
}

/* Prints the file that KIV_TEST_DUMP names as it is: FALSE when there is
 * none. */
static gboolean
print_dump_file (void)
{
  const char *path = getenv ("KIV_TEST_DUMP");
  gchar *text;
  gsize length;

  if (!path || !g_file_get_contents (path, &text, &length, NULL))
    return FALSE;
  fwrite (text, 1, length, stdout);
  g_free (text);
  return TRUE;
}

void
kiv_map_dump_json (KivMap *map)
{
  void (*real) (KivMap *) = (void (*) (KivMap *)) next (__func__);
  GVariant *dump = odd ("dump-file") ? kiv_map_get_variant (map, "dump", NULL) : NULL;
  if (dump)
    {
      g_variant_unref (dump);
      if (print_dump_file ())
        return;
    }
  GVariant *rate = odd ("key-twice") ? kiv_map_get_variant (map, "rate", NULL) : NULL;
  if (!rate)
    {
      real (map);
      return;
    }
  g_variant_unref (rate);
  g_print ("{\"rate\":0,\"rate\":0}\n");
}

int
fsync (int fd)
{
  static gboolean replaced;
  int (*real) (int) = (int (*) (int)) next (__func__);
  const char *target = getenv ("KIV_TEST_TARGET");
  if (!replaced && target && odd ("replaced-target"))
    {
      replaced = TRUE;
      if (unlink (target) != 0 || mkfifo (target, 0644) != 0)
        abort ();
    }
  return real (fd);
}
