// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-events.c: the event channel of an input, a FIFO beside the device
 * file.
 *
 * Its descriptor is open for reading and writing: so it never reports a
 * hang-up when no writer is left, and the library's own scripted events go
 * into the same FIFO as those that another process injects. poll() thus
 * reports it readable exactly while a line is waiting, and reads take one
 * line at a time so that the next line keeps it readable.
 */
#include "kiv-sim-private.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* How long the rest of a line may take to arrive once it has begun. */
#define LINE_TIMEOUT_MS 1000

typedef struct
{
  int fd;
  GArray *events; /* SimEvent, by delay */
} Script;

static void
write_line (int fd, const gchar *text)
{
  gchar *line = g_strconcat (text, "\n", NULL);
  gsize length = strlen (line);
  gsize done = 0;

  while (done < length)
    {
      ssize_t written = write (fd, line + done, length - done);
      if (written > 0)
        done += written;
      else if (errno == EAGAIN)
        {
          /* The FIFO is full: wait until the reader has taken a line. */
          struct pollfd ready = { fd, POLLOUT, 0 };
          poll (&ready, 1, -1);
        }
      else if (errno != EINTR)
        break;
    }
  g_free (line);
}

static gpointer
play_script (gpointer data)
{
  Script *script = data;
  gint64 start = g_get_monotonic_time ();

  for (guint i = 0; i < script->events->len; i++)
    {
      SimEvent *event = &g_array_index (script->events, SimEvent, i);
      sim_sleep_until (start + (gint64) event->delay_ms * 1000);
      write_line (script->fd, event->line);
      g_free (event->line);
    }
  g_array_unref (script->events);
  g_free (script);
  return NULL;
}

static void
start_script (int fd, GArray *events)
{
  Script *script = g_new (Script, 1);

  script->fd = fd;
  script->events = g_array_sized_new (FALSE, FALSE, sizeof (SimEvent), events->len);
  for (guint i = 0; i < events->len; i++)
    {
      SimEvent event = g_array_index (events, SimEvent, i);
      event.line = g_strdup (event.line);
      g_array_append_val (script->events, event);
    }
  g_thread_unref (g_thread_new ("kiv-events", play_script, script));
}

gchar *
sim_events_fifo_path (guint32 id)
{
  gchar *folder = g_strconcat (sim_device_path (), ".d", NULL);
  gchar *name = g_strdup_printf ("input%u.events", id);
  gchar *path = g_build_filename (folder, name, NULL);

  g_free (name);
  g_free (folder);
  return path;
}

static int
open_fifo (guint32 id, GError **error)
{
  gchar *path = sim_events_fifo_path (id);
  gchar *folder = g_path_get_dirname (path);
  int fd = -1;
  struct stat st;
  const gchar *problem = NULL;

  if (g_mkdir_with_parents (folder, 0755) < 0 ||
      (mkfifo (path, 0644) < 0 && errno != EEXIST) ||
      (fd = open (path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 || fstat (fd, &st) < 0)
    problem = g_strerror (errno);
  else if (!S_ISFIFO (st.st_mode))
    problem = "not a FIFO";
  if (problem)
    {
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Cannot open the event FIFO %s: %s",
                   path, problem);
      if (fd >= 0)
        close (fd);
      fd = -1;
    }
  g_free (folder);
  g_free (path);
  return fd;
}

/* KIV_SIM_EVENT_FD=N moves the descriptor to N, as a library hands out the
 * lowest free number and so 0 to a caller that started with standard input
 * closed: tests use it to check that 0 is taken for a descriptor. */
static gboolean
move_to_requested_fd (int *fd, GError **error)
{
  const gchar *requested = g_getenv ("KIV_SIM_EVENT_FD");
  guint64 target;

  if (!requested || !*requested)
    return TRUE;
  if (!g_ascii_string_to_unsigned (requested, 10, 0, G_MAXINT, &target, NULL))
    {
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                   "Bad KIV_SIM_EVENT_FD '%s': not a descriptor number", requested);
      close (*fd);
      return FALSE;
    }
  if ((int) target == *fd)
    return TRUE;
  if (dup2 (*fd, (int) target) < 0 || fcntl ((int) target, F_SETFD, FD_CLOEXEC) < 0)
    {
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                   "Cannot move the event descriptor to %d: %s", (int) target,
                   g_strerror (errno));
      close (*fd);
      return FALSE;
    }
  close (*fd);
  *fd = (int) target;
  return TRUE;
}

/* One descriptor per input and process, kept open for the process's life,
 * so that every call hands out the same one. */
gint
sim_events_get_fd (SimInput *input, GError **error)
{
  static GHashTable *channels; /* id: descriptor + 1 */

  if (!channels)
    channels = g_hash_table_new (NULL, NULL);
  gpointer known = g_hash_table_lookup (channels, GUINT_TO_POINTER (input->id));
  if (known)
    return GPOINTER_TO_INT (known) - 1;

  int fd = open_fifo (input->id, error);
  if (fd < 0 || !move_to_requested_fd (&fd, error))
    return -1;
  g_hash_table_insert (channels, GUINT_TO_POINTER (input->id), GINT_TO_POINTER (fd + 1));
  if (input->events->len > 0)
    start_script (fd, input->events);
  return fd;
}

/* One line, without its line break; NULL with an error when none waits. */
static gchar *
read_line (int fd, guint32 id, GError **error)
{
  GString *line = g_string_new (NULL);
  gchar c;

  for (;;)
    {
      ssize_t got = read (fd, &c, 1);
      if (got == 1 && c == '\n')
        return g_string_free (line, FALSE);
      if (got == 1)
        g_string_append_c (line, c);
      else if (got < 0 && errno == EAGAIN && line->len == 0)
        {
          g_set_error (error, KIV_ERROR, SIM_ERROR_NOT_FOUND, "No event pending on input %u",
                       id);
          break;
        }
      else if (got < 0 && errno == EAGAIN)
        {
          struct pollfd ready = { fd, POLLIN, 0 };
          if (poll (&ready, 1, LINE_TIMEOUT_MS) <= 0)
            {
              g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                           "Incomplete event on input %u: no line end", id);
              break;
            }
        }
      else if (got < 0 && errno != EINTR)
        {
          g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                       "Cannot read an event of input %u: %s", id, g_strerror (errno));
          break;
        }
    }
  g_string_free (line, TRUE);
  return NULL;
}

KivMap *
sim_events_read (SimInput *input, GError **error)
{
  int fd = sim_events_get_fd (input, error);
  if (fd < 0)
    return NULL;

  gchar *line = read_line (fd, input->id, error);
  if (!line)
    return NULL;

  GError *local_error = NULL;
  KivMap *map = sim_map_parse_json_line (line, &local_error);
  if (!map)
    {
      g_prefix_error (&local_error, "Bad event on input %u: ", input->id);
      g_propagate_error (error, local_error);
    }
  g_free (line);
  return map;
}
