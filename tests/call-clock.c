// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into the tool by tests that look at when it calls the library:
 * the calls below, and the end of the process, each append a line "NAME
 * MICROSECONDS" (the monotonic clock) to the file that KIV_TEST_CLOCK names,
 * then the call goes on to the library. The call log cannot show this: it
 * says what was called, not when. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "interposer.h"
#include "kiv.h"

static void
stamp (const char *name)
{
  const char *path = getenv ("KIV_TEST_CLOCK");
  if (!path)
    return;
  struct timespec now;
  clock_gettime (CLOCK_MONOTONIC, &now);
  char line[96];
  const int length = snprintf (line, sizeof line, "%s %lld\n", name,
                               (long long) now.tv_sec * 1000000 + now.tv_nsec / 1000);
  const int fd = open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  if (write (fd, line, (size_t) length) != length)
    abort ();
  close (fd);
}

KivInput *
kiv_input_new (guint number, GError **error)
{
  stamp ("input_new");
  KivInput *(*real) (guint, GError **) = (KivInput * (*) (guint, GError **)) next (__func__);
  return real (number, error);
}

guint32
kiv_input_get_default_rotation (KivInput *input, GError **error)
{
  stamp ("input_get_default_rotation");
  guint32 (*real) (KivInput *, GError **) = (guint32 (*) (KivInput *, GError **)) next (__func__);
  return real (input, error);
}

gboolean
kiv_input_wait_for_started (KivInput *input, GError **error)
{
  stamp ("input_wait_for_started");
  gboolean (*real) (KivInput *, GError **) = (gboolean (*) (KivInput *, GError **)) next (__func__);
  return real (input, error);
}

__attribute__ ((destructor)) static void
stamp_exit (void)
{
  stamp ("exit");
}
