// SPDX-License-Identifier: LGPL-2.1-or-later
/* What the preloaded interposers share. */
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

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

/* Whether the comma-separated names that the variable holds include
 * name. */
static inline int
named_in (const char *variable, const char *name)
{
  const char *chosen = getenv (variable);
  size_t length = strlen (name);

  for (const char *at = chosen; at && (at = strstr (at, name)); at += length)
    if ((at == chosen || at[-1] == ',') && (at[length] == ',' || at[length] == '\0'))
      return 1;
  return 0;
}
