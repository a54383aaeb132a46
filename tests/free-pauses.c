// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into the tool by tests that need a wait's outcome but not its
 * time: every usleep of the tool returns at once, so that a rotation wait
 * that gives up makes its queries one after the other. When KIV_TEST_PAUSES
 * names a file (the call log, to see each pause among the calls), each
 * pause asked for is appended to it as a line "usleep MICROSECONDS". The
 * library's own sleeps go to nanosleep and keep their time. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int
usleep (useconds_t microseconds)
{
  const char *path = getenv ("KIV_TEST_PAUSES");
  if (!path)
    return 0;
  char line[48];
  const int length = snprintf (line, sizeof line, "usleep %u\n", (unsigned) microseconds);
  const int fd = open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write (fd, line, (size_t) length) != length)
    abort ();
  close (fd);
  return 0;
}
