// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-events.c: the event channel of an input, FIFOs in the event folder
 * FILE.d beside the device file.
 *
 * Every process that waits for an input's events has a FIFO of its own,
 * registered in FILE.d/inputN.readers/, and a writer writes each event line
 * whole into every registered FIFO: several readers each get every event,
 * and a reader that dies, even in the middle of a line, takes nothing from
 * another. A line is at most PIPE_BUF bytes with its line break, so that
 * every write of it is whole or nothing. A FIFO is registered under its
 * name only once its reader holds it open, so that a FIFO that no process
 * holds open has lost its reader: the next writer removes it.
 *
 * The reader's descriptor is open for reading and writing, so that it never
 * reports a hang-up, and the library's scripted events, which are this
 * process's own, go into the same FIFO: poll() reports it readable exactly
 * while a line is waiting, and reads take one line at a time so that the
 * next line keeps it readable.
 *
 * One FIFO that all readers read would not do: the readers would take the
 * bytes of one line between them, and a reader that died in the middle of
 * a line would leave its rest to the next.
 */
#include "kiv-sim-private.h"
#include "devfile-json.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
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

static gboolean
set_fifo_error (GError **error, const gchar *what, const gchar *path, const gchar *problem)
{
  g_autofree gchar *name = devfile_one_line (path);

  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Cannot open the event %s %s: %s", what,
               name, problem);
  return FALSE;
}

/* The event folder FILE.d beside the device file's target. */
static gchar *
events_folder_path (GError **error)
{
  g_autofree gchar *target = sim_device_target ("read device file", error);

  return target ? g_strconcat (target, ".d", NULL) : NULL;
}

static gchar *
readers_name (guint32 id)
{
  return g_strdup_printf ("input%u.readers", id);
}

/* A folder in parent, made when missing; a symbolic link in its place is
 * refused, not followed. */
static int
open_folder (int parent, const gchar *name, const gchar *path, gboolean create,
             GError **error)
{
  if (create && mkdirat (parent, name, 0755) < 0 && errno != EEXIST)
    {
      set_fifo_error (error, "folder", path, g_strerror (errno));
      return -1;
    }
  int fd = openat (parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    set_fifo_error (error, "folder", path, g_strerror (errno));
  return fd;
}

/* The FIFO name in folder, opened for reading and writing without
 * blocking; not through a symbolic link, and only a FIFO. */
static int
open_fifo_at (int folder, const gchar *name, const gchar *path, GError **error)
{
  struct stat st;
  int fd = openat (folder, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);

  if (fd < 0 || fstat (fd, &st) < 0)
    {
      set_fifo_error (error, "FIFO", path, g_strerror (errno));
      if (fd >= 0)
        close (fd);
      return -1;
    }
  if (!S_ISFIFO (st.st_mode))
    {
      set_fifo_error (error, "FIFO", path, "not a FIFO");
      close (fd);
      return -1;
    }
  return fd;
}

/* This process's own FIFO in the readers' folder: made and opened under a
 * hidden name, which writers pass over, then renamed to its own. */
static int
register_reader (int readers, const gchar *folder, GError **error)
{
  g_autofree gchar *name = g_strdup_printf ("%d.%08x", (int) getpid (), g_random_int ());
  g_autofree gchar *hidden = g_strconcat (".", name, ".new", NULL);
  g_autofree gchar *path = g_build_filename (folder, name, NULL);

  if (mkfifoat (readers, hidden, 0644) < 0)
    {
      set_fifo_error (error, "FIFO", path, g_strerror (errno));
      return -1;
    }
  int fd = open_fifo_at (readers, hidden, path, error);
  if (fd >= 0 && renameat (readers, hidden, readers, name) == 0)
    return fd;
  if (fd >= 0)
    {
      set_fifo_error (error, "FIFO", path, g_strerror (errno));
      close (fd);
    }
  unlinkat (readers, hidden, 0);
  return -1;
}

/* What a send found in the readers' folder. */
typedef struct
{
  guint reached;
  guint full;        /* readers whose FIFO has no room left: they lose the line */
  guint unreachable; /* entries that could not be written to */
  gchar *first_unreachable; /* the first of them, and why: "NAME: REASON" */
} Delivery;

static void
note_unreachable (Delivery *delivery, const gchar *name, const gchar *reason)
{
  if (delivery->unreachable++ == 0)
    delivery->first_unreachable = g_strdup_printf ("%s: %s", name, reason);
}

/* A hidden FIFO (.PID.RANDOM.new) is one that its reader is registering,
 * or left by a reader killed while it did: removed once its process is
 * gone. */
static void
remove_if_abandoned (int readers, const gchar *name)
{
  gchar *end;
  guint64 pid = g_ascii_strtoull (name + 1, &end, 10);

  if (end == name + 1 || *end != '.' || !g_str_has_suffix (end, ".new") || pid == 0 ||
      pid > G_MAXINT)
    return;
  if (kill ((pid_t) pid, 0) < 0 && errno == ESRCH)
    unlinkat (readers, name, 0);
}

/* Writes the line into the FIFO of one registered reader. */
static void
deliver_to (int readers, const gchar *name, const gchar *line, gsize length,
            Delivery *delivery)
{
  int fd = openat (readers, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;

  if (fd < 0 && errno == ENXIO)
    {
      /* No process holds it open: its reader has gone. */
      unlinkat (readers, name, 0);
      return;
    }
  if (fd < 0)
    {
      note_unreachable (delivery, name, g_strerror (errno));
      return;
    }
  if (fstat (fd, &st) == 0 && S_ISFIFO (st.st_mode))
    {
      ssize_t written;
      while ((written = write (fd, line, length)) < 0 && errno == EINTR)
        ;
      if (written == (ssize_t) length)
        delivery->reached++;
      else if (written < 0 && errno == EAGAIN)
        delivery->full++;
      else
        note_unreachable (delivery, name, written < 0 ? g_strerror (errno) : "a part written");
    }
  else
    note_unreachable (delivery, name, "not a FIFO");
  close (fd);
}

/* Writes the line into the FIFO of every registered reader, removing the
 * FIFOs whose reader has gone. */
static void
deliver (int readers, const gchar *line, gsize length, Delivery *delivery)
{
  /* A descriptor of its own, so that the listing starts at the beginning. */
  int listing = openat (readers, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = listing >= 0 ? fdopendir (listing) : NULL;

  if (!dir)
    {
      if (listing >= 0)
        close (listing);
      return;
    }
  for (struct dirent *entry; (entry = readdir (dir));)
    {
      if (strcmp (entry->d_name, ".") == 0 || strcmp (entry->d_name, "..") == 0)
        continue;
      if (entry->d_name[0] == '.')
        remove_if_abandoned (readers, entry->d_name);
      else
        deliver_to (readers, entry->d_name, line, length, delivery);
    }
  closedir (dir);
}

/* Writes the line into the reader's own FIFO, waiting for room when full:
 * the scripted events are this process's own. */
static void
write_line (int fd, const gchar *text)
{
  g_autofree gchar *line = g_strconcat (text, "\n", NULL);
  gsize length = strlen (line);

  for (;;)
    {
      ssize_t written = write (fd, line, length);
      if (written >= 0 || (errno != EAGAIN && errno != EINTR))
        break;
      if (errno == EAGAIN)
        {
          struct pollfd ready = { fd, POLLOUT, 0 };
          poll (&ready, 1, -1);
        }
    }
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

static gint
compare_delays (gconstpointer a, gconstpointer b)
{
  guint32 x = ((const SimEvent *) a)->delay_ms, y = ((const SimEvent *) b)->delay_ms;

  return x < y ? -1 : x > y;
}

/* Plays the events, which are in file order, by delay; g_array_sort is
 * stable, so that events of equal delay keep file order. */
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
  g_array_sort (script->events, compare_delays);
  g_thread_unref (g_thread_new ("kiv-events", play_script, script));
}

/* This process's reader FIFO of the input. */
static int
open_channel (guint32 id, GError **error)
{
  g_autofree gchar *folder = events_folder_path (error);
  if (!folder)
    return -1;
  g_autofree gchar *name = readers_name (id);
  g_autofree gchar *readers_path = g_build_filename (folder, name, NULL);

  int events = open_folder (AT_FDCWD, folder, folder, TRUE, error);
  if (events < 0)
    return -1;
  int readers = open_folder (events, name, readers_path, TRUE, error);
  int fd = readers >= 0 ? register_reader (readers, readers_path, error) : -1;
  if (readers >= 0)
    close (readers);
  close (events);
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

/* The event descriptors of this process, one per input, kept open for the
 * process's life, so that every call hands out the same one. */
static GHashTable *
channels (void)
{
  static GHashTable *table; /* id: descriptor + 1 */

  if (!table)
    table = g_hash_table_new (NULL, NULL);
  return table;
}

/* The input's descriptor, or -1 when this process has none yet. */
static int
known_fd (guint32 id)
{
  return GPOINTER_TO_INT (g_hash_table_lookup (channels (), GUINT_TO_POINTER (id))) - 1;
}

gint
sim_events_get_fd (SimInput *input, GError **error)
{
  int known = known_fd (input->id);
  if (known >= 0)
    return known;

  int fd = open_channel (input->id, error);
  if (fd < 0 || !move_to_requested_fd (&fd, error))
    return -1;
  g_hash_table_insert (channels (), GUINT_TO_POINTER (input->id), GINT_TO_POINTER (fd + 1));
  if (sim_input_events (input))
    start_script (fd, sim_input_events (input));
  return fd;
}

gint
sim_events_send (guint32 id, const gchar *line, GError **error)
{
  g_autofree gchar *text = g_strconcat (line, "\n", NULL);
  gsize length = strlen (text);

  if (length > PIPE_BUF)
    {
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Bad event: longer than %d bytes",
                   PIPE_BUF - 1);
      return -1;
    }
  g_autofree gchar *folder = events_folder_path (error);
  if (!folder)
    return -1;
  g_autofree gchar *name = readers_name (id);
  g_autofree gchar *path = g_build_filename (folder, name, NULL);

  int events = open (folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (events < 0 && errno == ENOENT)
    return 0;
  if (events < 0)
    {
      set_fifo_error (error, "folder", folder, g_strerror (errno));
      return -1;
    }
  int readers = openat (events, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close (events);
  if (readers < 0 && errno == ENOENT)
    return 0;
  if (readers < 0)
    {
      set_fifo_error (error, "folder", path, g_strerror (errno));
      return -1;
    }

  Delivery delivery = { 0, 0, 0, NULL };
  deliver (readers, text, length, &delivery);
  close (readers);
  g_autofree gchar *unreachable = delivery.first_unreachable;
  if (delivery.full > 0)
    {
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                   "The event did not reach %u of the programs waiting for events of input %u: "
                   "their FIFO is full", delivery.full, id);
      return -1;
    }
  if (delivery.unreachable > 0)
    {
      g_autofree gchar *named = devfile_one_line (unreachable);
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                   "The event did not reach %u of the programs waiting for events of input %u: "
                   "cannot write to the FIFO %s/%s", delivery.unreachable, id, path, named);
      return -1;
    }
  return (gint) delivery.reached;
}

/* One line, without its line break; NULL with an error when none waits. */
static GString *
read_line (int fd, guint32 id, GError **error)
{
  g_autoptr (GString) line = g_string_new (NULL);
  gchar c;

  for (;;)
    {
      ssize_t got = read (fd, &c, 1);
      if (got == 1 && c == '\n')
        return g_steal_pointer (&line);
      if (got == 1)
        g_string_append_c (line, c);
      else if (got < 0 && errno == EAGAIN && line->len == 0)
        {
          g_set_error (error, KIV_ERROR, SIM_ERROR_NOT_FOUND, "No event pending on input %u",
                       id);
          return NULL;
        }
      else if (got < 0 && errno == EAGAIN)
        {
          struct pollfd ready = { fd, POLLIN, 0 };
          if (poll (&ready, 1, LINE_TIMEOUT_MS) <= 0)
            {
              g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                           "Incomplete event on input %u: no line end", id);
              return NULL;
            }
        }
      else if (got < 0 && errno != EINTR)
        {
          g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                       "Cannot read an event of input %u: %s", id, g_strerror (errno));
          return NULL;
        }
    }
}

KivMap *
sim_events_read (SimInput *input, GError **error)
{
  int fd = sim_events_get_fd (input, error);
  if (fd < 0)
    return NULL;

  g_autoptr (GString) line = read_line (fd, input->id, error);
  if (!line)
    return NULL;

  g_autoptr (GError) local_error = NULL;
  KivMap *map = sim_map_parse_json_line (line->str, line->len, &local_error);
  if (!map)
    {
      g_prefix_error (&local_error, "Bad event on input %u: ", input->id);
      g_propagate_error (error, g_steal_pointer (&local_error));
    }
  return map;
}

void
sim_events_drop (guint32 id)
{
  int fd = known_fd (id);
  GString *line = fd >= 0 ? read_line (fd, id, NULL) : NULL;

  if (line)
    g_string_free (line, TRUE);
}
