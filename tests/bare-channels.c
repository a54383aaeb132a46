// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into the tool by tests: every channel's info map comes back
 * empty, without the "type.id" that the simulated device always puts in.
 * The call itself still reaches the library, which logs it and may fail it. */
#define _GNU_SOURCE

#include "interposer.h"
#include "kiv.h"

KivMap *
kiv_channel_get_info (KivChannel *channel, GError **error)
{
  KivMap *(*real) (KivChannel *, GError **)
      = (KivMap * (*) (KivChannel *, GError **)) next (__func__);
  KivMap *info = real (channel, error);
  if (!info)
    return NULL;
  g_object_unref (info);
  return kiv_map_new ();
}
