// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stdstreams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

/* 0 while no write to standard output has failed. */
static int output_errno;

/* Set once standard output's error flag has been seen, which a capture of
 * the stream clears (capture.c). */
static gboolean output_lost;

gboolean
stdstreams_is_closed (int fd)
{
  return fcntl (fd, F_GETFD) < 0;
}

gboolean
stdstreams_open_closed (void)
{
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
    if (stdstreams_is_closed (fd) && open ("/dev/null", O_RDWR) != fd)
      return FALSE;
  return TRUE;
}

void
stdstreams_note_write (gboolean written)
{
  if (!written && output_errno == 0)
    output_errno = errno;
}

void
stdstreams_print (const gchar *text)
{
  /* g_print says nothing of its writes: one of them failed when it set the
   * error flag, and errno then holds the failed write's reason, since
   * g_print returns right after it. A flag that was set before is no sign
   * of this print's writes. */
  gboolean clear_before = !ferror (stdout);
  GPrintFunc handler = g_set_print_handler (NULL);
  g_print ("%s", text);
  g_set_print_handler (handler);
  stdstreams_note_write (!(clear_before && ferror (stdout)));
}

gboolean
stdstreams_flush_output (void)
{
  stdstreams_note_write (fflush (stdout) == 0);
  output_lost = output_lost || ferror (stdout);
  return !output_lost;
}

int
stdstreams_output_error (void)
{
  return output_errno != 0 ? output_errno : EIO;
}
