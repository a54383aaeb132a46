// SPDX-License-Identifier: LGPL-2.1-or-later
#include "stdstreams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

/* 0 while no write to standard output has failed. */
static int output_errno;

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
stdstreams_note_output_error (void)
{
  if (ferror (stdout) && output_errno == 0)
    output_errno = errno;
}

gboolean
stdstreams_flush_output (void)
{
  fflush (stdout);
  stdstreams_note_output_error ();
  return !ferror (stdout);
}

int
stdstreams_output_error (void)
{
  return output_errno != 0 ? output_errno : EIO;
}
