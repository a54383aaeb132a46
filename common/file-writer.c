/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "file-writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <glib/gstdio.h>

G_DEFINE_QUARK (file-writer-error-quark, file_writer_error)

/* FALSE with the error of errno. */
static gboolean
set_errno_error (GError **error)
{
  int saved = errno;

  g_set_error_literal (error, G_FILE_ERROR, g_file_error_from_errno (saved),
                       g_strerror (saved));
  return FALSE;
}

gboolean
file_writer_write_all (int fd, const gchar *text, gsize length, GError **error)
{
  while (length > 0)
    {
      ssize_t written = write (fd, text, length);
      if (written < 0 && errno != EINTR)
        return set_errno_error (error);
      if (written > 0)
        {
          text += written;
          length -= written;
        }
    }
  return TRUE;
}

/* Whether this process may write the file as it is (see the header). */
static gboolean
may_write (const gchar *target, const struct stat *st)
{
  if (access (target, W_OK) < 0)
    return FALSE;
  return geteuid () != 0 || (st->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

/* file_writer_check, with the target's status in *old and whether it is
 * there in *exists. */
static gboolean
check_target (const gchar *target, struct stat *old, gboolean *exists, GError **error)
{
  *exists = lstat (target, old) == 0;
  if (!*exists)
    return errno == ENOENT || set_errno_error (error);
  if (!S_ISREG (old->st_mode))
    {
      g_set_error_literal (error, FILE_WRITER_ERROR, FILE_WRITER_ERROR_NOT_REGULAR,
                           "not a regular file");
      return FALSE;
    }
  if (!may_write (target, old))
    {
      errno = EACCES;
      return set_errno_error (error);
    }
  return TRUE;
}

gboolean
file_writer_check (const gchar *target, GError **error)
{
  struct stat st;
  gboolean exists;

  return check_target (target, &st, &exists, error);
}

/* The new file's name beside target, "FOLDER/.NAME" and the caller's
 * suffix: one name for every run, so that what a killed run left under it
 * is removed by the next. */
static gchar *
fixed_name (const gchar *target, const gchar *suffix)
{
  g_autofree gchar *folder = g_path_get_dirname (target);
  g_autofree gchar *base = g_path_get_basename (target);

  return g_strdup_printf ("%s/.%s%s", folder, base, suffix);
}

/* Gives the new file a name, *name, by make (which returns -1 with errno
 * set when it cannot): fixed, else, when something that no run made holds
 * it (a folder), fixed with a random ending, so that it blocks no run; a
 * few tries, since a random name is taken only by chance. *name is NULL
 * when it fails. */
static int
make_name (const gchar *fixed, gchar **name, int (*make) (const gchar *name, gpointer data),
           gpointer data)
{
  *name = g_strdup (fixed);
  int result = make (*name, data);

  for (guint i = 0; result < 0 && errno == EEXIST && i < 8; i++)
    {
      g_free (*name);
      *name = g_strdup_printf ("%s.%08x", fixed, g_random_int ());
      result = make (*name, data);
    }
  int saved = errno;
  if (result < 0)
    g_clear_pointer (name, g_free);
  errno = saved;
  return result;
}

static int
make_file (const gchar *name, gpointer mode)
{
  return open (name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               GPOINTER_TO_UINT (mode));
}

/* The new file, open for reading and writing: unnamed (*name NULL) where
 * the file system has such files, else named from fixed; -1 with errno
 * set. */
static int
open_new_file (const gchar *target, const gchar *fixed, mode_t mode, gchar **name)
{
  g_autofree gchar *folder = g_path_get_dirname (target);
  int fd = open (folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);

  return fd >= 0 ? fd : make_name (fixed, name, make_file, GUINT_TO_POINTER (mode));
}

/* Links the unnamed file: through its descriptor where this process may,
 * else through /proc. */
static int
make_link (const gchar *name, gpointer fd)
{
  g_autofree gchar *path = g_strdup_printf ("/proc/self/fd/%d", GPOINTER_TO_INT (fd));

  if (linkat (GPOINTER_TO_INT (fd), "", AT_FDCWD, name, AT_EMPTY_PATH) == 0 ||
      linkat (AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
    return 0;
  return -1;
}

/* The old file's owner, group and mode for the new file. The owner goes
 * first, since a change of owner clears the set-id bits. Only the
 * superuser gives a file to another owner; another process keeps at least
 * the group where it may, and else the file becomes its own. A file that
 * leaves its group loses set-group-ID, which was that group's, as the
 * kernel clears it when a user outside a file's group sets its mode. */
static gboolean
keep_owner_and_mode (int fd, const struct stat *old, GError **error)
{
  mode_t mode = old->st_mode & 07777;

  if (fchown (fd, old->st_uid, old->st_gid) < 0 && fchown (fd, (uid_t) -1, old->st_gid) < 0)
    mode &= ~(mode_t) S_ISGID;
  return fchmod (fd, mode) == 0 || set_errno_error (error);
}

/* Fills, flushes and judges the new file. */
static gboolean
complete_new_file (int fd, FileWriterFill fill, FileWriterCheck check, gpointer data,
                   struct stat *written, GError **error)
{
  if (!fill (fd, data, error))
    return FALSE;
  if (fsync (fd) < 0 || fstat (fd, written) < 0)
    return set_errno_error (error);
  return !check || check (fd, data, error);
}

gboolean
file_writer_replace (const gchar *target, const gchar *suffix, mode_t new_mode,
                     FileWriterFill fill, FileWriterCheck check, gpointer data,
                     struct stat *written, GError **error)
{
  struct stat old, st;
  gboolean exists;

  if (!check_target (target, &old, &exists, error))
    return FALSE;
  g_autofree gchar *fixed = fixed_name (target, suffix);
  /* What a run killed between naming its file and the rename left. */
  g_unlink (fixed);
  g_autofree gchar *name = NULL; /* the new file's, once it has one */
  int fd = open_new_file (target, fixed, exists ? 0600 : new_mode, &name);
  if (fd < 0)
    return set_errno_error (error);
  gboolean ok = (!exists || keep_owner_and_mode (fd, &old, error)) &&
                complete_new_file (fd, fill, check, data, &st, error);
  if (ok && !name && make_name (fixed, &name, make_link, GINT_TO_POINTER (fd)) < 0)
    ok = set_errno_error (error);
  if (close (fd) < 0 && ok)
    ok = set_errno_error (error);
  /* The target may have been replaced meanwhile by what is not a file. */
  ok = ok && check_target (target, &old, &exists, error);
  if (ok && rename (name, target) < 0)
    ok = set_errno_error (error);
  if (!ok && name)
    g_unlink (name);
  if (ok && written)
    *written = st;
  return ok;
}
