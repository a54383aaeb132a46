// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-device.c: the device file, read once per process and written back on
 * every change under a lock, so that concurrent processes see one device. */
#include "kiv-sim-json.h"
#include "file-writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static void
stamp_from_stat (SimStamp *stamp, const struct stat *st)
{
  stamp->mtime_ns = (gint64) st->st_mtim.tv_sec * G_GINT64_CONSTANT (1000000000) +
                    st->st_mtim.tv_nsec;
  stamp->inode = st->st_ino;
  stamp->size = st->st_size;
}

/* "Cannot WHAT PATH: PROBLEM"; paths in messages are written on one line,
 * whatever they hold. */
static gboolean
set_file_error (GError **error, const gchar *what, const gchar *path, const gchar *problem)
{
  g_autofree gchar *name = devfile_one_line (path);

  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Cannot %s %s: %s", what, name, problem);
  return FALSE;
}

static gboolean
set_errno_error (GError **error, const gchar *what, const gchar *path, int saved_errno)
{
  return set_file_error (error, what, path, g_strerror (saved_errno));
}

static gboolean
refuse_file (GError **error, const gchar *path, const gchar *problem)
{
  return set_file_error (error, "read device file", path, problem);
}

/* The text of the open file, which must be a regular file no larger than
 * the limit: a FIFO or a device such as /dev/zero would be read without
 * end, and the size, checked before and while reading, bounds the memory
 * that a file can take. */
static gchar *
read_regular_file (int fd, const gchar *path, gsize *length, SimStamp *stamp, GError **error)
{
  struct stat st;

  if (fstat (fd, &st) < 0)
    {
      set_errno_error (error, "read device file", path, errno);
      return NULL;
    }
  if (!S_ISREG (st.st_mode))
    {
      refuse_file (error, path, "not a regular file");
      return NULL;
    }

  g_autofree gchar *too_large = g_strdup_printf ("larger than %d bytes", DEVFILE_MAX_SIZE);
  if (st.st_size > DEVFILE_MAX_SIZE)
    {
      refuse_file (error, path, too_large);
      return NULL;
    }

  g_autoptr (GString) text = g_string_sized_new (st.st_size + 1);
  gchar buffer[4096];
  for (;;)
    {
      ssize_t got = read (fd, buffer, sizeof buffer);
      if (got == 0)
        break;
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        {
          set_errno_error (error, "read device file", path, errno);
          return NULL;
        }
      g_string_append_len (text, buffer, got);
      if (text->len > DEVFILE_MAX_SIZE)
        {
          refuse_file (error, path, too_large);
          return NULL;
        }
    }
  stamp_from_stat (stamp, &st);
  *length = text->len;
  return g_string_free (g_steal_pointer (&text), FALSE);
}

/* The file's text and the stamp of exactly that text. Opening does not
 * block: a FIFO in the file's place would block it until a writer came. */
static gchar *
read_text (const gchar *path, gsize *length, SimStamp *stamp, GError **error)
{
  int fd = open (path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    {
      set_errno_error (error, "read device file", path, errno);
      return NULL;
    }
  gchar *text = read_regular_file (fd, path, length, stamp, error);
  close (fd);
  return text;
}

/* The device of the file. */
static SimDevice *
load_device (const gchar *path, GError **error)
{
  SimStamp stamp;
  gsize length;
  g_autofree gchar *text = read_text (path, &length, &stamp, error);
  SimDevice *device = text ? sim_device_parse_named_text (text, length, path, error) : NULL;

  if (device)
    device->stamp = stamp;
  return device;
}

/* The device file that KIV_SIM_DEVICE names, or NULL. */
static const gchar *
chosen_device (void)
{
  const gchar *chosen = g_getenv ("KIV_SIM_DEVICE");

  return chosen && *chosen ? chosen : NULL;
}

const gchar *
sim_device_path (void)
{
  static gchar *path;

  if (!path)
    path = chosen_device ()
             ? g_strdup (chosen_device ())
             : g_build_filename (g_get_user_state_dir (), "kiv-sim", "device.json", NULL);
  return path;
}

/* The device file itself, through its symbolic links (a change writes the
 * file, not the link). */
gchar *
sim_device_target (const gchar *what, GError **error)
{
  g_autoptr (GError) problem = NULL;
  gchar *target = devfile_link_target (sim_device_path (), &problem);

  if (!target)
    set_file_error (error, what, sim_device_path (), problem->message);
  return target;
}

/* The lock file as it is, opened without O_CREAT: protected_regular
 * refuses to create over a file of another user in a sticky folder, even
 * one that its flags would let this process open. flock needs no more than
 * a read-only descriptor, so a lock that another user made, and this
 * process may not write, serves as well. */
static int
open_existing_lock (const gchar *lock_path)
{
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open (lock_path, O_RDWR | flags);

  if (fd < 0 && errno == EACCES)
    fd = open (lock_path, O_RDONLY | flags);
  return fd;
}

/* A new lock file takes the device file's group and mode bits, whatever
 * the umask, so that every user who may change the device file may take
 * its lock, whoever made it first. */
static int
create_lock (const gchar *lock_path, const gchar *target)
{
  struct stat device;
  gboolean known = stat (target, &device) == 0;
  mode_t mode = known ? device.st_mode & 0666 : 0644;
  int fd = open (lock_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                              O_CLOEXEC, mode);

  if (fd >= 0 && known)
    {
      (void) !fchown (fd, (uid_t) -1, device.st_gid);
      (void) !fchmod (fd, mode);
    }
  return fd;
}

/* The lock file, made when there is none; two processes that both find
 * none race to make it, and the loser opens the winner's. */
static int
open_lock (const gchar *lock_path, const gchar *target)
{
  for (;;)
    {
      int fd = open_existing_lock (lock_path);
      if (fd >= 0 || errno != ENOENT)
        return fd;
      fd = create_lock (lock_path, target);
      if (fd >= 0 || errno != EEXIST)
        return fd;
    }
}

/* Held until the descriptor is closed; -1 with an error. The lock file
 * never follows a symbolic link: one planted in its place would make the
 * process create or open a file where it points. */
static int
lock_device (const gchar *target, GError **error)
{
  g_autofree gchar *lock_path = g_strconcat (target, ".lock", NULL);
  int fd = open_lock (lock_path, target);
  if (fd < 0)
    {
      set_errno_error (error, "lock", lock_path, errno);
      return -1;
    }

  int result;
  while ((result = flock (fd, LOCK_EX)) < 0 && errno == EINTR)
    ;
  if (result < 0)
    {
      set_errno_error (error, "lock", lock_path, errno);
      close (fd);
      return -1;
    }
  return fd;
}

static gboolean
fill_with_text (int fd, gpointer text, GError **error)
{
  return file_writer_write_all (fd, text, strlen (text), error);
}

/* The new text of a changed device, written a block at a time. */
typedef struct
{
  SimDevice *device;
  const gchar *target; /* for messages */
  int fd;
  gsize written;
  gboolean too_large;
  GError *problem; /* why a block could not be written */
} DeviceText;

/* A text that would outgrow what is read back is not written on: the file
 * that a change reported would be refused by every later run. */
static gboolean
write_block (GString *text, gpointer data)
{
  DeviceText *device_text = data;

  if (device_text->written + text->len > DEVFILE_MAX_SIZE)
    {
      device_text->too_large = TRUE;
      return FALSE;
    }
  device_text->written += text->len;
  return file_writer_write_all (device_text->fd, text->str, text->len, &device_text->problem);
}

/* The device is written a block at a time: its whole text would add the
 * file's size to what a change of a large device takes. */
static gboolean
fill_with_device (int fd, gpointer data, GError **error)
{
  DeviceText *device_text = data;
  g_autoptr (GString) text = g_string_sized_new (65536);

  device_text->fd = fd;
  if (sim_device_write (device_text->device, text, write_block, device_text))
    return TRUE;
  if (device_text->too_large)
    g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                 "the changed file would be larger than %d bytes, more than is read",
                 DEVFILE_MAX_SIZE);
  else
    g_propagate_error (error, g_steal_pointer (&device_text->problem));
  return FALSE;
}

/* The text of a device as it is written, compared a block at a time. */
typedef struct
{
  const gchar *text;
  gsize length;
  gsize at;
} Comparison;

static gboolean
compare_block (GString *block, gpointer data)
{
  Comparison *comparison = data;

  if (block->len > comparison->length - comparison->at ||
      memcmp (comparison->text + comparison->at, block->str, block->len) != 0)
    return FALSE;
  comparison->at += block->len;
  return TRUE;
}

/* The changed file is read back by the reader that every later run uses,
 * and the device read from it, written again, must give the very text
 * written: a change that later runs would refuse, or read as another
 * device, is not made. The device the text was made from goes first, so
 * that a large device is not held twice; the one read back takes its
 * place. */
static gboolean
read_back (int fd, gpointer data, GError **error)
{
  DeviceText *device_text = data;
  g_autoptr (GError) problem = NULL;
  SimStamp stamp;
  gsize length;

  g_clear_pointer (&device_text->device, sim_device_free);
  if (lseek (fd, 0, SEEK_SET) < 0)
    return set_errno_error (error, "read device file", device_text->target, errno);
  g_autofree gchar *text = read_regular_file (fd, device_text->target, &length, &stamp, error);
  if (!text)
    return FALSE;
  g_autoptr (SimDevice) device = sim_device_parse_text (text, length, &problem);
  if (!device)
    {
      g_autofree gchar *line = devfile_one_line (problem->message);
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                   "the changed file would not read back: %s", line);
      return FALSE;
    }

  Comparison comparison = { text, length, 0 };
  g_autoptr (GString) block = g_string_sized_new (65536);
  if (!sim_device_write (device, block, compare_block, &comparison) ||
      comparison.at != length)
    {
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED,
                           "the changed file would not read back as the device it was "
                           "written from");
      return FALSE;
    }
  device_text->device = g_steal_pointer (&device);
  return TRUE;
}

/* The device file replaced whole by the shared writer (file-writer.h):
 * readers see the old text or the new one, never a part; the new file
 * takes the old one's mode and, where this process may give them, its
 * owner and group, so that a change does not hand the file over to its
 * writer, and a file that this process may not write stays as it is. */
static gboolean
write_atomically (const gchar *target, FileWriterFill fill, FileWriterCheck check,
                  gpointer data, SimStamp *stamp, GError **error)
{
  g_autoptr (GError) problem = NULL;
  struct stat st;

  if (!file_writer_replace (target, ".new", 0644, fill, check, data, &st, &problem))
    return set_file_error (error, "write device file", target, problem->message);
  stamp_from_stat (stamp, &st);
  return TRUE;
}

static gboolean
make_folder_of (const gchar *path, GError **error)
{
  g_autofree gchar *folder = g_path_get_dirname (path);

  if (g_mkdir_with_parents (folder, 0755) < 0)
    return set_errno_error (error, "make", folder, errno);
  return TRUE;
}

/* Writes text as the device file under the lock; with keep_existing, only
 * when there is none yet (another process may have made it meanwhile). */
static gboolean
replace_device_file (const gchar *text, gboolean keep_existing, GError **error)
{
  if (!make_folder_of (sim_device_path (), error))
    return FALSE;
  g_autofree gchar *target = sim_device_target ("write device file", error);
  int lock = target ? lock_device (target, error) : -1;
  if (lock < 0)
    return FALSE;

  SimStamp stamp;
  gboolean ok = TRUE;
  if (!keep_existing || !g_file_test (sim_device_path (), G_FILE_TEST_EXISTS))
    ok = write_atomically (target, fill_with_text, NULL, (gpointer) text, &stamp, error);
  close (lock);
  return ok;
}

/* The per-user device is made from the built-in one when it is missing. */
static gboolean
ensure_state_file (const gchar *path, GError **error)
{
  if (g_file_test (path, G_FILE_TEST_EXISTS))
    return TRUE;
  return replace_device_file (sim_default_device, TRUE, error);
}

static SimDevice *current;

static void
replace_current (SimDevice *device)
{
  g_clear_pointer (&current, sim_device_free);
  current = device;
}

/* The per-user device is made on first use; a chosen one must exist. */
static gboolean
ensure_device_file (GError **error)
{
  return chosen_device () || ensure_state_file (sim_device_path (), error);
}

SimDevice *
sim_device_get (GError **error)
{
  if (current)
    return current;
  if (!ensure_device_file (error))
    return NULL;
  current = load_device (sim_device_path (), error);
  return current;
}

SimDevice *
sim_device_refresh (GError **error)
{
  SimDevice *device = sim_device_get (error);
  struct stat st;
  SimStamp stamp;

  if (!device || stat (sim_device_path (), &st) < 0)
    return device;
  stamp_from_stat (&stamp, &st);
  if (memcmp (&stamp, &device->stamp, sizeof stamp) != 0)
    {
      /* A file that does not parse now is passed over: the device stays as
       * it was last seen. */
      SimDevice *fresh = load_device (sim_device_path (), NULL);
      if (fresh)
        replace_current (fresh);
    }
  return current;
}

SimInput *
sim_device_find_input (SimDevice *device, guint32 id, GError **error)
{
  for (guint i = 0; i < device->n_inputs; i++)
    if (device->inputs[i].id == id)
      return &device->inputs[i];
  devfile_set_not_found (error, DEVFILE_ABSENT_INPUT, id, NULL);
  return NULL;
}

gboolean
sim_device_change (guint32 id, SimChangeFunc change, gpointer data, GError **error)
{
  if (!ensure_device_file (error))
    return FALSE;

  g_autofree gchar *target = sim_device_target ("read device file", error);
  int lock = target ? lock_device (target, error) : -1;
  if (lock < 0)
    return FALSE;

  /* The device as this process last read it, if it has, goes before the
   * file is read anew, so that a large device is not held twice; it is read
   * again on next use should the change fail. */
  g_clear_pointer (&current, sim_device_free);
  DeviceText text = { load_device (sim_device_path (), error), target, -1, 0, FALSE, NULL };
  SimInput *input = text.device ? sim_device_find_input (text.device, id, error) : NULL;
  SimStamp stamp;
  gboolean ok = input != NULL;
  if (ok)
    {
      change (input, data);
      ok = write_atomically (target, fill_with_device, read_back, &text, &stamp, error);
    }
  close (lock);

  if (ok)
    {
      text.device->stamp = stamp;
      current = g_steal_pointer (&text.device);
    }
  g_clear_pointer (&text.device, sim_device_free);
  return ok;
}

gboolean
sim_device_reset (const gchar *source, GError **error)
{
  SimStamp stamp;
  gsize length = strlen (sim_default_device);
  g_autofree gchar *text = source ? read_text (source, &length, &stamp, error)
                                  : g_strdup (sim_default_device);
  if (!text)
    return FALSE;

  g_autoptr (SimDevice) device =
    sim_device_parse_named_text (text, length, source ? source : "(built-in)", error);
  return device && replace_device_file (text, FALSE, error);
}
