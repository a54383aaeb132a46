/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "capture.h"
#include "stdstreams.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

G_DEFINE_QUARK (capture-error-quark, capture_error)

struct _Capture
{
  int fd;
};

/* FALSE, with the error "WHAT: the reason" and errno set back to the
 * reason's number for the caller. */
static gboolean
set_step_error (GError **error, CaptureErrorCode step, int reason, const gchar *what)
{
  g_set_error (error, CAPTURE_ERROR, step, "%s: %s", what, g_strerror (reason));
  errno = reason;
  return FALSE;
}

Capture *
capture_open (const gchar *name_template, GError **error)
{
  g_autofree gchar *path = NULL;
  int fd = g_file_open_tmp (name_template, &path, error);

  if (fd < 0)
    return NULL;
  unlink (path);
  Capture *capture = g_new (Capture, 1);
  capture->fd = fd;
  return capture;
}

Capture *
capture_new (GError **error)
{
  GError *problem = NULL;
  Capture *capture = capture_open ("kiv-capture-XXXXXX", &problem);

  if (!capture)
    {
      g_set_error (error, CAPTURE_ERROR, CAPTURE_ERROR_FILE,
                   "cannot make the temporary file that captures standard output: %s",
                   problem->message);
      g_error_free (problem);
    }
  return capture;
}

void
capture_free (Capture *capture)
{
  close (capture->fd);
  g_free (capture);
}

static gboolean
read_capture (Capture *capture, GString *text, GError **error)
{
  static const gchar what[] = "cannot read the captured output";
  gchar block[4096];
  ssize_t got;

  g_string_truncate (text, 0);
  if (lseek (capture->fd, 0, SEEK_SET) < 0)
    return set_step_error (error, CAPTURE_ERROR_READ, errno, what);
  while ((got = read (capture->fd, block, sizeof block)) != 0)
    {
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return set_step_error (error, CAPTURE_ERROR_READ, errno, what);
      g_string_append_len (text, block, got);
    }
  return TRUE;
}

/* Why the capture file takes no more text: a byte written at its end
 * fails as a write of the function's did where the file cannot grow (a
 * file size limit, a full disk); EIO where it can, since the reason of the
 * write that failed is then unknown. */
static int
growth_error (int fd)
{
  off_t end = lseek (fd, 0, SEEK_END);

  if (end < 0)
    return errno;
  if (pwrite (fd, "", 1, end) == 1)
    return ftruncate (fd, end) == 0 ? EIO : errno;
  return errno;
}

gboolean
capture_output (Capture *capture, CaptureFunc func, gpointer data, GString *text,
                GError **error)
{
  /* The capture judges its own writes: a loss before it stays one for the
   * program's check (stdstreams), and the error flag is cleared. */
  stdstreams_flush_output ();
  clearerr (stdout);
  if (ftruncate (capture->fd, 0) < 0 || lseek (capture->fd, 0, SEEK_SET) < 0)
    return set_step_error (error, CAPTURE_ERROR_REDIRECT, errno, "cannot empty the capture file");
  int saved = dup (STDOUT_FILENO);
  if (saved < 0)
    return set_step_error (error, CAPTURE_ERROR_REDIRECT, errno, "cannot keep standard output");
  if (dup2 (capture->fd, STDOUT_FILENO) < 0)
    {
      int problem = errno;
      close (saved);
      return set_step_error (error, CAPTURE_ERROR_REDIRECT, problem,
                             "cannot capture standard output");
    }
  func (data);
  /* A capture file that could not take the whole text would read as a
   * text cut short. The reason is the last flush's; a write inside the
   * function that failed leaves none that can be told from what its later
   * calls left in errno, so the file is asked again. */
  gboolean flushed = fflush (stdout) == 0;
  int capture_errno = flushed ? growth_error (capture->fd) : errno;
  gboolean captured = flushed && !ferror (stdout);
  clearerr (stdout);
  gboolean restored = dup2 (saved, STDOUT_FILENO) >= 0;
  int restore_errno = errno;
  close (saved);
  if (!restored)
    return set_step_error (error, CAPTURE_ERROR_REDIRECT, restore_errno,
                           "cannot restore standard output");
  if (!captured)
    return set_step_error (error, CAPTURE_ERROR_INCOMPLETE, capture_errno,
                           "standard output could not be captured whole");
  return read_capture (capture, text, error);
}
