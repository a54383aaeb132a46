/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The guard puts back each input that the checker changed and did not put
 * back itself: its settings as they were read, and its run state. It runs
 * in the guard's own process, which has made no library call before, so
 * that it starts from the device's state as the checker left it. */
#include "kiv-compliance.h"

#define RESTORE "restore"

typedef struct
{
  gboolean running;
  GVariant *settings;
} Snapshot;

static gboolean
runs (KivInput *input)
{
  g_autoptr (KivMap) info = kiv_input_get_info (input, NULL);
  return info && kiv_map_get_boolean (info, "running", FALSE);
}

static gboolean
restore_input (Report *report, guint id, const Snapshot *snapshot)
{
  g_autofree gchar *object = g_strdup_printf ("input %u", id);
  g_autoptr (GError) error = NULL;
  g_autoptr (KivInput) input = kiv_input_new (id, &error);

  /* A result with an error beside it is a failure as well: the next call
   * would be given an error slot that is already set. */
  if (!input || error)
    {
      g_autofree gchar *described = error ? describe_error (error) : g_strdup ("NULL");
      report_add (report, RESULT_FAIL, RESTORE, object, "the input", described, NULL);
      return FALSE;
    }
  gboolean restored = TRUE;
  if (g_variant_n_children (snapshot->settings) > 0)
    {
      g_autoptr (KivMap) settings = kiv_map_new_from_variant (snapshot->settings);
      restored = kiv_input_set_settings (input, settings, &error) && !error;
    }
  /* An input whose settings could not be put back is not started or
   * stopped: the failure names the write's error. */
  if (restored && runs (input) != snapshot->running)
    restored = snapshot->running
                   ? kiv_input_start (input, &error) && !error &&
                         kiv_input_wait_for_started (input, &error)
                   : kiv_input_stop (input, &error);
  restored = restored && !error && runs (input) == snapshot->running;
  if (restored)
    report_add_printf (report, RESULT_OK, RESTORE, object, "put back: %s, settings as read",
                       snapshot->running ? "running" : "not running");
  else
    {
      g_autofree gchar *described = error ? describe_error (error) : g_strdup ("another state");
      report_add (report, RESULT_FAIL, RESTORE, object,
                  snapshot->running ? "running, settings as read" : "stopped, settings as read",
                  described, NULL);
    }
  return restored;
}

void
restore_inputs (Report *report, GHashTable *snapshots)
{
  if (g_hash_table_size (snapshots) == 0)
    return;
  g_autoptr (GError) error = NULL;
  g_autoptr (KivSystem) system = kiv_system_new (&error);
  if (!system)
    {
      g_autofree gchar *described = error ? describe_error (error) : g_strdup ("NULL");
      report_add (report, RESULT_FAIL, RESTORE, "kiv_system_new", "the system", described, NULL);
      return;
    }
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, snapshots);
  while (g_hash_table_iter_next (&iter, &key, &value))
    restore_input (report, GPOINTER_TO_UINT (key), value);
}

/* --- What the guard keeps ------------------------------------------------------ */

static void
snapshot_free (gpointer data)
{
  Snapshot *snapshot = data;
  g_variant_unref (snapshot->settings);
  g_free (snapshot);
}

GHashTable *
snapshots_new (void)
{
  return g_hash_table_new_full (g_direct_hash, g_direct_equal, NULL, snapshot_free);
}

void
snapshots_add (GHashTable *snapshots, guint id, gboolean running, GVariant *settings)
{
  Snapshot *snapshot = g_new (Snapshot, 1);
  snapshot->running = running;
  snapshot->settings = g_variant_ref (settings);
  g_hash_table_insert (snapshots, GUINT_TO_POINTER (id), snapshot);
}
