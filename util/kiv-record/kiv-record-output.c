// SPDX-License-Identifier: LGPL-2.1-or-later
/* Where the recording goes: the file that -o names, written whole or not
 * at all, or standard output. */
#include "kiv-record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

/* --- The output file ----------------------------------------------------------- */

/* Whether target exists (into st); FALSE with an error when it is anything
 * but a regular file: a device node, a FIFO, a socket or a folder is never
 * replaced by a file. */
static gboolean
check_target (const gchar *target, struct stat *st, gboolean *exists, GError **error)
{
  *exists = lstat (target, st) == 0;
  if (!*exists && errno != ENOENT)
    {
      g_autofree gchar *what = g_strdup_printf ("cannot write %s", output_path);
      return set_errno_error (error, what);
    }
  if (*exists && !S_ISREG (st->st_mode))
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE, "%s is not a regular file: nothing written",
                   output_path);
      return FALSE;
    }
  return TRUE;
}

/* Writes the text whole: FALSE, with errno set, when it could not. */
static gboolean
write_text (FILE *file, const GString *text)
{
  return fwrite (text->str, 1, text->len, file) == text->len && fflush (file) == 0;
}

/* The new file, not yet in place: unnamed where the file system has such
 * files, so that nothing is left of it when the process dies (a kill, a
 * file size limit) before it is complete; else under the name that it is
 * linked to before the rename, which the next run removes. */
static int
open_new_file (const gchar *folder, const gchar *name, gboolean *unnamed)
{
  int fd = open (folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);

  *unnamed = fd >= 0;
  if (fd < 0)
    fd = open (name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd;
}

/* Gives the unnamed file fd the name: through its descriptor where this
 * process may link one, else through /proc. */
static gboolean
link_new_file (int fd, const gchar *name)
{
  if (linkat (fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
    return TRUE;
  g_autofree gchar *path = g_strdup_printf ("/proc/self/fd/%d", fd);
  return linkat (AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

/* Writes the text into the file that output_path names, whole or not at
 * all: a new file beside it, flushed, then renamed over it. An existing
 * file keeps its mode. */
static gboolean
write_output_file (const GString *text, GError **error)
{
  g_autofree gchar *target = devfile_link_target (output_path);
  g_autofree gchar *folder = g_path_get_dirname (target);
  g_autofree gchar *base = g_path_get_basename (target);
  g_autofree gchar *name = g_strdup_printf ("%s/.%s.kiv-record", folder, base);
  g_autofree gchar *what = g_strdup_printf ("cannot write %s", output_path);
  struct stat old;
  gboolean exists, unnamed;

  if (!check_target (target, &old, &exists, error))
    return FALSE;
  /* What a run killed between the link and the rename left. */
  unlink (name);
  int fd = open_new_file (folder, name, &unnamed);
  FILE *file = fd >= 0 ? fdopen (fd, "w") : NULL;
  if (!file)
    {
      int saved = errno;
      if (fd >= 0 && !unnamed)
        unlink (name);
      if (fd >= 0)
        close (fd);
      errno = saved;
      return set_errno_error (error, what);
    }
  gboolean written = write_text (file, text) &&
                     (!exists || fchmod (fd, old.st_mode & 07777) == 0) && fsync (fd) == 0 &&
                     (!unnamed || link_new_file (fd, name));
  int saved = errno;
  if (fclose (file) != 0 && written)
    {
      written = FALSE;
      saved = errno;
    }
  /* The target may have been replaced meanwhile. */
  if (written && !check_target (target, &old, &exists, error))
    {
      unlink (name);
      return FALSE;
    }
  if (!written || rename (name, target) < 0)
    {
      saved = written ? errno : saved;
      if (written || !unnamed)
        unlink (name);
      errno = saved;
      return set_errno_error (error, what);
    }
  return TRUE;
}

/* The recording without the layout's spaces and line breaks. */
static GString *
compact_text (const GString *text)
{
  GString *compact = g_string_sized_new (text->len / 2);
  DevfileJsonWriter writer;
  g_auto (DevfileJsonReader) reader;

  devfile_json_writer_init (&writer, compact, FALSE);
  devfile_json_reader_init (&reader, text->str, text->len);
  devfile_json_copy (&reader, devfile_json_next (&reader), &writer);
  g_string_append_c (compact, '\n');
  return compact;
}

/* A recording that does not fit a device file laid out is written
 * compactly; one that does not fit even so is refused. */
gboolean
fit_output (GString **text, GError **error)
{
  if ((*text)->len <= DEVFILE_MAX_SIZE)
    return TRUE;
  GString *compact = compact_text (*text);
  gsize laid_out = (*text)->len;
  g_string_free (*text, TRUE);
  *text = compact;
  if (compact->len > DEVFILE_MAX_SIZE)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "the recording has %" G_GSIZE_FORMAT " bytes even without its layout, more "
                   "than the %d that a device file may have: nothing written", compact->len,
                   DEVFILE_MAX_SIZE);
      return FALSE;
    }
  note ("the recording has %" G_GSIZE_FORMAT " bytes laid out, more than the %d that a device "
        "file may have: written without its layout, in %" G_GSIZE_FORMAT, laid_out,
        DEVFILE_MAX_SIZE, compact->len);
  return TRUE;
}

gboolean
write_output (const GString *text, GError **error)
{
  if (output_path)
    return write_output_file (text, error);
  if (!write_text (stdout, text))
    return set_errno_error (error, "failed to write standard output");
  return TRUE;
}

/* Refuses what the recording cannot go to before anything is recorded: a
 * recording of events may take long. */
gboolean
check_output (gboolean stdout_closed, GError **error)
{
  if (!output_path && stdout_closed)
    {
      g_set_error_literal (error, KIV_ERROR, RECORD_ERROR_CODE,
                           "standard output is closed, and the recording goes there without "
                           "-o: nothing recorded");
      return FALSE;
    }
  struct stat st;
  gboolean exists;
  g_autofree gchar *target = output_path ? devfile_link_target (output_path) : NULL;
  return !target || check_target (target, &st, &exists, error);
}
