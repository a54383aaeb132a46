// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-sim-private.h: what the parts of the simulated library share.
 *
 * The library is built with hidden visibility; the declarations of kiv.h
 * alone are made visible, so that nothing else leaks into the ABI.
 */
#pragma once

#include <glib-object.h>
#include <json-glib/json-glib.h>

#pragma GCC visibility push(default)
#include "kiv.h"
#pragma GCC visibility pop

G_BEGIN_DECLS

/* Codes of the library's own errors in the domain KIV_ERROR. */
enum
{
  SIM_ERROR_FAILED = 1,    /* device file or file system problem; default fault */
  SIM_ERROR_NOT_FOUND = 2, /* no such input, selector, crop or pending event */
  SIM_ERROR_TIMED_OUT = 4, /* a wait ran out */
};

/* Sleeps until the monotonic time due, in steps that fit the 32-bit gulong
 * of g_usleep on the device. */
static inline void
sim_sleep_until (gint64 due)
{
  for (gint64 now; (now = g_get_monotonic_time ()) < due;)
    g_usleep ((gulong) MIN (due - now, G_USEC_PER_SEC));
}

/* kiv-map.c: access to a map's entries in insertion order. */
guint sim_map_size (KivMap *map);
const gchar *sim_map_key (KivMap *map, guint index);
GVariant *sim_map_value (KivMap *map, guint index);
/* A pair "(uu)", floating, and its two values. */
GVariant *sim_pair_new (guint32 first, guint32 second);
void sim_pair_get (GVariant *pair, guint32 *first, guint32 *second);
/* Adds or replaces; sinks a floating value. */
void sim_map_set_variant (KivMap *map, const gchar *key, GVariant *value);
/* Adds an entry for a key that the map does not hold, without looking:
 * a map read from a file of a million keys is read in linear time. */
void sim_map_append_variant (KivMap *map, const gchar *key, GVariant *value);
KivMap *sim_map_copy (KivMap *map);
/* The map as "a{sv}" text with type annotations and sorted keys. */
gchar *sim_map_print_sorted (KivMap *map);

/* kiv-typing.c: map values to and from JSON by the device file's rule. */
/* Whether node is an integer from 0 to G_MAXUINT32, and which. */
gboolean sim_json_get_uint32 (JsonNode *node, guint32 *value);
/* "PATH.MEMBER", or MEMBER for a NULL path: where a problem was found. */
gchar *sim_json_path (const gchar *path, const gchar *member);
/* The map of the JSON object found at path.member. */
KivMap *sim_map_from_json (JsonNode *node, const gchar *path, const gchar *member,
                           GError **error);
JsonNode *sim_map_to_json (KivMap *map);
KivMap *sim_map_parse_json_line (const gchar *text, gsize length, GError **error);
/* Prefixes a parse error of json-glib with the file name, as "FILE: line
 * L, column C: PROBLEM". */
void sim_prefix_parse_error (GError **error, const gchar *file);

/* kiv-json.c: the check of the text before json-glib parses it. */
/* How deep the two kinds of document can nest: a device file's deepest
 * value is a pair or {"gvariant": ...} in a scripted event, an event line's
 * one in the event. */
#define SIM_DEVICE_MAX_DEPTH 7
#define SIM_EVENT_MAX_DEPTH 2
/* Refuses text that json-glib would read although it is not JSON (or would
 * overflow the stack on), with "line L, column C: PROBLEM". */
gboolean sim_json_check (const gchar *text, gsize length, guint max_depth, GError **error);
/* The text with line breaks and other control characters written as
 * escapes, so that a message quoting it stays one line. */
gchar *sim_one_line (const gchar *text);

/* default-device.c, made from devices/default.json at build time. */
extern const char sim_default_device[];

/* kiv-device.c: the device described by the device file. */
typedef enum
{
  SIM_MAP_INFO,
  SIM_MAP_SETTINGS,
  SIM_MAP_ROTATION,
  SIM_MAP_PALETTE,
  SIM_N_MAPS
} SimMapKind;

typedef struct
{
  guint32 delay_ms;
  gchar *line; /* the event as one line of JSON, without the line break */
} SimEvent;

typedef struct
{
  guint32 id;
  KivMap *maps[SIM_N_MAPS];
  gboolean has_crop;
  guint32 crop[4];
  KivMap *resolution;           /* selector: pair (uu) */
  KivMap *resolution_unrotated; /* selector: pair (uu) */
  GArray *rotation_script;      /* guint32 */
  GArray *events;               /* SimEvent, by delay; NULL without events */
  guint32 start_delay_ms;
  guint32 start_timeout_ms;
  JsonObject *json; /* this input's object in the device's document, or NULL */
} SimInput;

typedef struct
{
  const gchar *op;
  gboolean any_input;
  guint32 input;
  guint32 call; /* 0: every call */
  gboolean error;
  gchar *message;
  gint code;
} SimFault;

typedef struct
{
  gint64 mtime_ns;
  guint64 inode;
  gint64 size;
} SimStamp;

typedef struct
{
  JsonNode *root; /* the document, kept only for a change to write back */
  SimStamp stamp;
  JsonObject *system_json; /* the "system" object of the document, or NULL */
  KivMap *system_info;
  gboolean system_running;
  guint32 system_start_delay_ms;
  guint32 system_start_timeout_ms;
  GPtrArray *inputs; /* SimInput, in file order */
  GArray *channels;  /* guint32 */
  GPtrArray *faults; /* SimFault */
} SimDevice;

/* The largest device file that is read, in bytes. */
#define SIM_DEVICE_MAX_SIZE (4 * 1024 * 1024)

/* The device that the text of a device file describes, or NULL with the
 * error "Bad device file NAME: ..."; name is the file it came from.
 * keep_document keeps the JSON document for sim_device_to_text; without
 * it, the document is released as it is read. */
SimDevice *sim_device_parse (const gchar *text, gsize length, const gchar *name,
                             gboolean keep_document, GError **error);
/* The document as it is written back: every map by the typing rule. */
gchar *sim_device_to_text (SimDevice *device);
void sim_device_free (SimDevice *device);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (SimDevice, sim_device_free)
/* The device of this process, read on first use; NULL with an error when
 * the device file cannot be had. */
SimDevice *sim_device_get (GError **error);
/* Reads the device file again when it changed since it was last read. */
SimDevice *sim_device_refresh (GError **error);
const gchar *sim_device_path (void);
/* The file that the device path names through its symbolic links: the one
 * that is written, locked and has the event folder beside it. */
gchar *sim_device_target (void);
/* The input, or NULL with the error "No such input: ID". */
SimInput *sim_device_find_input (SimDevice *device, guint32 id, GError **error);

/* Changes one input under the file lock: the file is read anew, the change
 * applied to it and the result written back atomically. */
typedef void (*SimChangeFunc) (SimInput *input, gpointer data);
gboolean sim_device_change (guint32 id, SimChangeFunc change, gpointer data,
                            GError **error);
/* Replaces the device file, under the file lock and atomically, with the
 * device file source (checked first) or, for NULL, the built-in device. */
gboolean sim_device_reset (const gchar *source, GError **error);

/* kiv-objects.c: what the operations change, as kiv-sim changes it too. */
/* A SimChangeFunc: sets the input's run state to running
 * (GINT_TO_POINTER (TRUE) or (FALSE)). */
void sim_input_set_running (SimInput *input, gpointer running);

/* kiv-calls.c: the call log and the faults. */
/* Whether name is an operation that a fault can make fail. */
gboolean sim_is_operation (const gchar *name);
/* Appends one line to the call log, when there is one. */
void sim_log (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
/* Counts the call and tells whether a fault makes it fail; sets the error
 * unless the fault fails without one. input < 0: a call on no input. */
gboolean sim_fault_hits (SimDevice *device, const gchar *op, gint64 input,
                         GError **error);

/* kiv-events.c: the event channel of an input. */
gint sim_events_get_fd (SimInput *input, GError **error);
/* Writes the event line (without its line break) to every program waiting
 * for the input's events: the number reached, or -1 with an error. */
gint sim_events_send (guint32 id, const gchar *line, GError **error);
KivMap *sim_events_read (SimInput *input, GError **error);

G_END_DECLS
