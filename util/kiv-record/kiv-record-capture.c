// SPDX-License-Identifier: LGPL-2.1-or-later
/* Capturing what the library prints: a map's JSON dump, caught from
 * standard output. */
#include "kiv-record.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

/* --- Capturing a dump ---------------------------------------------------- */

/* A temporary file, removed at once, that takes the place of standard
 * output while the library dumps a map; a pipe would fill up and block
 * the one thread that would read it. */
static int capture_fd = -1;

gboolean
open_capture (GError **error)
{
  g_autofree gchar *path = NULL;
  g_autoptr (GError) problem = NULL;

  capture_fd = g_file_open_tmp ("kiv-record-XXXXXX", &path, &problem);
  if (capture_fd < 0)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "cannot make the temporary file that captures the map dumps: %s",
                   problem->message);
      return FALSE;
    }
  unlink (path);
  return TRUE;
}

static gboolean
read_capture (GString *text, GError **error)
{
  gchar block[4096];
  ssize_t got;

  g_string_truncate (text, 0);
  if (lseek (capture_fd, 0, SEEK_SET) < 0)
    return set_errno_error (error, "cannot read the captured dump");
  while ((got = read (capture_fd, block, sizeof block)) != 0)
    {
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return set_errno_error (error, "cannot read the captured dump");
      g_string_append_len (text, block, got);
    }
  return TRUE;
}

/* What kiv_map_dump_json prints for the map, caught from standard output:
 * the descriptor is pointed at the capture file around the call, and
 * pointed back after it, whatever the library did meanwhile. */
gboolean
capture_json_dump (KivMap *map, const gchar *name, GString *text, GError **error)
{
  fflush (stdout);
  if (ftruncate (capture_fd, 0) < 0 || lseek (capture_fd, 0, SEEK_SET) < 0)
    return set_errno_error (error, "cannot empty the capture file");
  int saved = dup (STDOUT_FILENO);
  if (saved < 0)
    return set_errno_error (error, "cannot keep standard output");
  if (dup2 (capture_fd, STDOUT_FILENO) < 0)
    {
      close (saved);
      return set_errno_error (error, "cannot capture standard output");
    }
  errno = 0;
  kiv_map_dump_json (map);
  /* A capture file that could not take the whole dump (a full temporary
   * folder, a file size limit) would read as a dump cut short. */
  gboolean captured = fflush (stdout) == 0 && !ferror (stdout);
  /* The failing write may have been the library's. */
  int capture_errno = errno ? errno : EIO;
  clearerr (stdout);
  gboolean restored = dup2 (saved, STDOUT_FILENO) >= 0;
  int restore_errno = errno;
  close (saved);
  if (!restored)
    {
      errno = restore_errno;
      return set_errno_error (error, "cannot restore standard output");
    }
  if (!captured)
    {
      g_autofree gchar *what = g_strdup_printf ("cannot capture the JSON dump of %s", name);
      errno = capture_errno;
      return set_errno_error (error, what);
    }
  return read_capture (text, error);
}
