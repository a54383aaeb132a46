// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-sim-json.h: what the parts of the simulated library that read and
 * write the device file's JSON share, on the JSON types of devfile-json.h. */
#pragma once

#include "kiv-sim-private.h"
#include "devfile-format.h"
#include "devfile-value.h"

G_BEGIN_DECLS

/* kiv-map.c */
const DevfileValue *sim_map_value (KivMap *map, guint index);
/* Adds or replaces, taking what value holds. */
void sim_map_set (KivMap *map, const gchar *key, DevfileValue *value);
/* Adds an entry, taking what value holds, without looking for the key: a
 * map read from a file of a million keys is read in linear time.
 * sim_map_end_append then merges the keys given twice. */
void sim_map_append (KivMap *map, const gchar *key, DevfileValue *value);
/* A key given more than once keeps its first place and its last value, as
 * JSON readers commonly take such an object. */
void sim_map_end_append (KivMap *map);

/* kiv-typing.c: maps to and from JSON objects by the typing rule. */
/* "PATH.MEMBER", or MEMBER for a NULL path: where a problem was found. */
gchar *sim_json_path (const gchar *path, const gchar *member);
/* Where the entry of key in the map at where is: "WHERE.KEY", or for the
 * selectors of a resolution map, which may be empty, "WHERE["KEY"]". */
gchar *sim_json_key_path (const gchar *where, const gchar *key, gboolean selector);
/* The map of the JSON object whose first token was token, found at
 * path.member, or NULL with "PATH.MEMBER[.KEY]: PROBLEM" (for selectors,
 * "PATH.MEMBER["KEY"]: PROBLEM"). */
KivMap *sim_map_read_json (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                           const gchar *member, gboolean selectors, GError **error);
void sim_map_write_json (KivMap *map, DevfileJsonWriter *writer);

/* kiv-device-text.c */
/* Writes the device file's text of the device into text, every map by the
 * typing rule, handing it to flush a block at a time; without flush, text
 * takes it all. FALSE when flush has failed (errno tells why). */
gboolean sim_device_write (SimDevice *device, GString *text, DevfileFlushFunc flush, gpointer data);

G_END_DECLS
