// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into the tool by tests that need a wait's outcome but not its
 * time: every usleep of the tool returns at once, so that a rotation wait
 * that gives up makes its queries one after the other. The library's own
 * sleeps go to nanosleep and keep their time. */
#define _GNU_SOURCE

#include <unistd.h>

int
usleep (useconds_t microseconds)
{
  (void) microseconds;
  return 0;
}
