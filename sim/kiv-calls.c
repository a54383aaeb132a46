// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-calls.c: the call log and the simulated faults. */
#include "kiv-sim-private.h"
#include "devfile-json.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Says once, on standard error, that the call log cannot be used, and
 * closes it: the calls go on without it. */
static int
give_up_log (int fd, const gchar *path, const gchar *reason)
{
  g_autofree gchar *name = devfile_one_line (path);

  g_printerr ("libkiv: cannot use the call log %s: %s\n", name, reason);
  if (fd >= 0)
    close (fd);
  return -1;
}

/* The log, a regular file, opened without blocking: a FIFO in its place
 * would block the first call until a reader came. */
static int
open_log (const gchar *path)
{
  struct stat st;

  /* A FIFO without a reader would refuse to open with a reason of its own. */
  if (stat (path, &st) == 0 && !S_ISREG (st.st_mode))
    return give_up_log (-1, path, "not a regular file");
  int fd = open (path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0)
    return give_up_log (fd, path, g_strerror (errno));
  if (fstat (fd, &st) < 0)
    return give_up_log (fd, path, g_strerror (errno));
  if (!S_ISREG (st.st_mode))
    return give_up_log (fd, path, "not a regular file");
  return fd;
}

/* The log descriptor: opened on the first line, -1 without a log. */
static int log_descriptor = -2;

static int
log_fd (void)
{
  if (log_descriptor == -2)
    {
      const gchar *path = g_getenv ("KIV_SIM_LOG");
      log_descriptor = path && *path ? open_log (path) : -1;
    }
  return log_descriptor;
}

/* One write per line with O_APPEND keeps the lines of concurrent processes
 * whole. A log that a write fails on is given up. */
void
sim_log (const gchar *format, ...)
{
  int fd = log_fd ();
  if (fd < 0)
    return;

  va_list args;
  va_start (args, format);
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  va_end (args);
  g_autofree gchar *line = g_strconcat (text, "\n", NULL);
  gsize length = strlen (line);
  ssize_t written;
  do
    written = write (fd, line, length);
  while (written < 0 && errno == EINTR);
  if (written != (ssize_t) length)
    log_descriptor = give_up_log (fd, g_getenv ("KIV_SIM_LOG"),
                                  written < 0 ? g_strerror (errno) : "a line written in part");
}

/* Calls of this process so far, by "OP" and by "OP INPUT". */
static guint
count_call (const gchar *key)
{
  static GHashTable *counts;

  if (!counts)
    counts = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  guint count = GPOINTER_TO_UINT (g_hash_table_lookup (counts, key)) + 1;
  g_hash_table_replace (counts, g_strdup (key), GUINT_TO_POINTER (count));
  return count;
}

const DevfileFault *
sim_fault_hit (SimDevice *device, const gchar *op, gint64 input, GError **error)
{
  guint total = count_call (op);
  guint on_input = 0;

  if (input >= 0)
    {
      gchar *key = g_strdup_printf ("%s %" G_GINT64_FORMAT, op, input);
      on_input = count_call (key);
      g_free (key);
    }

  for (guint i = 0; i < device->faults->len; i++)
    {
      DevfileFault *fault = g_ptr_array_index (device->faults, i);
      if (strcmp (fault->op, op) != 0 ||
          (!fault->any_input && (input < 0 || fault->input != input)))
        continue;
      if (fault->call && fault->call != (fault->any_input ? total : on_input))
        continue;
      if (fault->error)
        g_set_error_literal (error, KIV_ERROR, fault->code, fault->message);
      return fault;
    }
  return NULL;
}

gboolean
sim_fault_hits (SimDevice *device, const gchar *op, gint64 input, GError **error)
{
  return sim_fault_hit (device, op, input, error) != NULL;
}
