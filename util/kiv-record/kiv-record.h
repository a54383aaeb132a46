// SPDX-License-Identifier: LGPL-2.1-or-later
/* What the parts of kiv-record share. The recorder is split by its jobs:
 * its options (kiv-record-options.c), capturing a map's JSON dump and
 * reading its keys (kiv-record-keys.c), the faults of the recording
 * (kiv-record-faults.c), the recording itself (kiv-record-device.c) and
 * the output file (kiv-record-output.c); main, its messages and its
 * failures are in kiv-record.c. */
#pragma once

#include <kiv.h>

#include "devfile-format.h"
#include "devfile-value.h"

/* The code of the recorder's own errors, in the library's domain. No caller
 * reads it: each such error ends the run with its message. */
#define RECORD_ERROR_CODE 1

/* --- Options (kiv-record-options.c) ------------------------------------------ */

extern gchar *output_path;
extern GPtrArray *selectors; /* the empty one first, then the others once each */
extern gdouble event_seconds;
extern GArray *extra_inputs; /* of guint, each once */
extern const GOptionEntry record_option_entries[];

/* --- Messages (kiv-record.c) -------------------------------------------------- */

/* A line on standard error, progress or a problem. */
void note (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

/* A text of the device, quoted for a message. */
gchar *quote (const gchar *text);

/* FALSE, with the error of errno: "WHAT: the reason". */
gboolean set_errno_error (GError **error, const gchar *what);

/* --- The keys of a dump (kiv-record-keys.c) ----------------------------------- */

/* Makes the temporary file that the map dumps are captured in. */
gboolean open_capture (GError **error);

/* The keys of the map that can be asked for and held, in the order of its
 * JSON dump (the others reported); NULL when the dump cannot be captured
 * or is not a JSON object. */
GPtrArray *map_keys (KivMap *map, const gchar *name, GError **error);

/* --- Faults (kiv-record-faults.c) --------------------------------------------- */

extern GPtrArray *faults;

/* Text that a device file can hold: UTF-8, made valid and reported. */
gchar *device_text (const gchar *text, const gchar *where, const gchar *what);

/* Records that op failed (error NULL: without an error); input < 0 for an
 * operation that concerns no input, call 0 for a fault of every call. */
DevfileFault *add_fault (const gchar *op, gint64 input, guint call, const GError *error);

/* Records an event fetch that gave no event and no error, at its call. */
void add_empty_fetch (guint32 input, guint call);

void write_faults (DevfileJsonWriter *writer);

/* --- The recording (kiv-record-device.c) -------------------------------------- */

/* Records the device into text, as a device file; the number of inputs
 * recorded in *input_count. */
gboolean record_device (GString *text, guint *input_count, GError **error);

/* --- The output file (kiv-record-output.c) ------------------------------------ */

/* Refuses what the recording cannot go to before anything is recorded. */
gboolean check_output (gboolean stdout_closed, GError **error);

/* A recording that does not fit a device file laid out is written
 * compactly; one that does not fit even so is refused. */
gboolean fit_output (GString **text, GError **error);

gboolean write_output (const GString *text, GError **error);
