/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Replaces a file whole: readers see the old text or the new one, never a
 * part, and a failure or a kill leaves the old file as it was. Plain C on
 * GLib, in a library of its own, so that a program that writes no file
 * does not carry it. The caller finds the file that a path names through
 * its symbolic links; the writer replaces that file, never a link. */
#pragma once

#include <glib.h>
#include <sys/stat.h>

G_BEGIN_DECLS

/* The writer's own refusals. Every other failure is a G_FILE_ERROR, by the
 * errno of the call that failed, with g_strerror's text as its message. */
#define FILE_WRITER_ERROR (file_writer_error_quark ())
GQuark file_writer_error_quark (void);
typedef enum
{
  /* The target is there but not a regular file (a device, a FIFO, a
   * socket, a folder, a link): it is never replaced. */
  FILE_WRITER_ERROR_NOT_REGULAR,
} FileWriterError;

/* Fills the new file through fd, which is open for reading and writing:
 * FALSE with an error when it could not. */
typedef gboolean (*FileWriterFill) (int fd, gpointer data, GError **error);

/* Judges the new file, complete and flushed, before it replaces the old:
 * FALSE with an error when it may not. fd is at the file's end. */
typedef gboolean (*FileWriterCheck) (int fd, gpointer data, GError **error);

/* Whether this process may replace target: FALSE with an error when it is
 * there and is no regular file, or when this process may not write it,
 * although the folder would let a rename replace it. The superuser, whom
 * the kernel lets write every file, is held to a file that some write bit
 * allows: a file that its owner made read-only stays so. A target that is
 * not there may be made wherever the folder lets this process. */
gboolean file_writer_check (const gchar *target, GError **error);

/* Replaces target, the file itself (not a symbolic link to it), with the
 * new file that fill writes and check (may be NULL) passes, after the
 * checks of file_writer_check. The new file is made in target's folder
 * without a name where the file system allows, so that nothing is left of
 * it if the process dies (a kill, a file size limit), and is named
 * ".NAME" + suffix (as ".device.json.new") only to be renamed over target;
 * where the file system has no unnamed files, it has that name from the
 * start. What a killed run left under that name is removed first; should
 * something else hold it (a folder), a name with a random ending serves.
 * The new file takes the old one's mode and, where this process may give
 * them, its owner and group, so that a superuser's write does not take the
 * file from its owner; a new target has new_mode, less the umask. written
 * (may be NULL) gets the new file's status. */
gboolean file_writer_replace (const gchar *target, const gchar *suffix, mode_t new_mode,
                              FileWriterFill fill, FileWriterCheck check, gpointer data,
                              struct stat *written, GError **error);

/* Writes length bytes of text to fd, through short writes and signals:
 * FALSE with an error (G_FILE_ERROR) when it could not. For a fill. */
gboolean file_writer_write_all (int fd, const gchar *text, gsize length, GError **error);

G_END_DECLS
