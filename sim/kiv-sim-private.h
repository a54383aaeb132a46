// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-sim-private.h: what the parts of the simulated library share.
 *
 * The library is built with hidden visibility; the declarations of kiv.h
 * alone are made visible, so that nothing else leaks into the ABI. What
 * needs the device file's JSON types is in kiv-sim-json.h.
 */
#pragma once

#include <glib-object.h>

#pragma GCC visibility push(default)
#include "kiv.h"
#pragma GCC visibility pop

#include "devfile-format.h"

G_BEGIN_DECLS

/* Codes of the library's own errors in the domain KIV_ERROR. */
enum
{
  SIM_ERROR_FAILED = 1,    /* device file or file system problem; default fault */
  /* no such input, selector, crop or pending event */
  SIM_ERROR_NOT_FOUND = DEVFILE_LIBRARY_ERROR_NOT_FOUND,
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
/* Adds or replaces with a copy of the other map's entry. */
void sim_map_set_entry (KivMap *map, const gchar *key, KivMap *from, guint index);
KivMap *sim_map_copy (KivMap *map);
/* The map as "a{sv}" text with type annotations and sorted keys. */
gchar *sim_map_print_sorted (KivMap *map);

/* kiv-typing.c: maps to and from JSON lines by the device file's rule. */
/* The map as one line of compact JSON, without a line break. */
gchar *sim_map_to_json_line (KivMap *map);
KivMap *sim_map_parse_json_line (const gchar *text, gsize length, GError **error);

/* default-device.c, made from devices/default.json at build time. */
extern const char sim_default_device[];

/* kiv-device.c: the device described by the device file. */
typedef enum
{
  SIM_MAP_INFO,
  SIM_MAP_SETTINGS,
  SIM_MAP_ROTATION,
  SIM_MAP_PALETTE,
  SIM_MAP_RESOLUTION,            /* selector: pair (uu) */
  SIM_MAP_RESOLUTION_UNROTATED,  /* selector: pair (uu) */
  SIM_N_MAPS
} SimMapKind;

typedef struct
{
  guint32 delay_ms;
  DevfileMembers members;
  gchar *line; /* the event as one line of JSON, without the line break */
} SimEvent;

/* What an input of a large device mostly does without, allocated when the
 * file gives any of it. */
typedef struct
{
  KivMap *maps[SIM_N_MAPS]; /* NULL: none given */
  GArray *rotation_script;  /* guint32; NULL when absent or empty */
  GArray *events;           /* SimEvent, in file order; NULL when absent or empty */
  gboolean has_crop;
  guint32 crop[4];
} SimInputParts;

typedef struct
{
  guint32 id;
  guint32 start_delay_ms;
  guint32 start_timeout_ms;
  DevfileMembers members;
  SimInputParts *parts; /* NULL: none given */
} SimInput;

/* The input's map of the kind, to read: when the file gave none, an empty
 * map that all such inputs share, so that a query of a device of many
 * inputs makes none. */
KivMap *sim_input_map (SimInput *input, SimMapKind kind);
/* The input's map of the kind, to change: made when the file gave none. */
KivMap *sim_input_edit_map (SimInput *input, SimMapKind kind);
/* Replaces the input's map of the kind, taking map. */
void sim_input_set_map (SimInput *input, SimMapKind kind, KivMap *map);
/* The successive default rotations, or NULL. */
GArray *sim_input_rotation_script (SimInput *input);
/* The scripted events in file order, or NULL. */
GArray *sim_input_events (SimInput *input);
/* [x, y, w, h], or NULL without a crop. */
const guint32 *sim_input_crop (SimInput *input);

typedef struct
{
  gint64 mtime_ns;
  guint64 inode;
  gint64 size;
} SimStamp;

typedef struct
{
  SimStamp stamp;
  DevfileMembers members;
  DevfileMembers system_members;
  KivMap *system_info;
  gboolean system_running;
  guint32 system_start_delay_ms;
  guint32 system_start_timeout_ms;
  SimInput *inputs; /* in file order */
  guint n_inputs;
  GArray *channels;  /* guint32 */
  GPtrArray *faults; /* DevfileFault */
} SimDevice;

/* The device that the text describes, or NULL with the error "PLACE:
 * PROBLEM", not on one line. */
SimDevice *sim_device_parse_text (const gchar *text, gsize length, GError **error);
/* The same for the text of the device file name, the error then "Bad device
 * file NAME: PLACE: PROBLEM" on one line, as the library reports it. */
SimDevice *sim_device_parse_named_text (const gchar *text, gsize length, const gchar *name,
                                        GError **error);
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
/* The input, or NULL with the error that says there is no such input. */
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
/* Appends one line to the call log, when there is one. */
void sim_log (const gchar *format, ...) G_GNUC_PRINTF (1, 2);
/* Counts the call and finds the fault that makes it fail, or NULL; sets the
 * error unless the fault fails without one. input < 0: a call on no input. */
const DevfileFault *sim_fault_hit (SimDevice *device, const gchar *op, gint64 input,
                                   GError **error);
/* Whether a fault makes the call fail, as sim_fault_hit finds. */
gboolean sim_fault_hits (SimDevice *device, const gchar *op, gint64 input,
                         GError **error);

/* kiv-events.c: the event channel of an input. */
gint sim_events_get_fd (SimInput *input, GError **error);
/* Writes the event line (without its line break) to every program waiting
 * for the input's events: the number reached, or -1 with an error. */
gint sim_events_send (guint32 id, const gchar *line, GError **error);
KivMap *sim_events_read (SimInput *input, GError **error);
/* Takes the pending event line of the input off this process's channel, as
 * a library takes a line that it then fails to deliver: nothing when no
 * line is pending or the channel was never opened. */
void sim_events_drop (guint32 id);

G_END_DECLS
