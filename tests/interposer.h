// SPDX-License-Identifier: LGPL-2.1-or-later
/* What the preloaded interposers share. */
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

/* The library's own function of that name, which the interposer's calls go
 * on to. */
static inline void *
next (const char *name)
{
  void *function = dlsym (RTLD_NEXT, name);
  if (!function)
    abort ();
  return function;
}
