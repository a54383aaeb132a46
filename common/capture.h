/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a function prints on standard output, caught instead of printed: a
 * library that can only print a map (its dumps) is read this way. The text
 * goes into a temporary file, removed at once, that takes the place of
 * standard output around the call; a pipe would fill up and block the one
 * thread that would read it. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _Capture Capture;

/* Makes the capture file; the error, in G_FILE_ERROR, names what failed. */
Capture *capture_new (GError **error);
void capture_free (Capture *capture);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (Capture, capture_free)

typedef void (*CaptureFunc) (gpointer data);

/* Calls func (data) with standard output pointed at the capture file, and
 * points it back after the call, whatever func did meanwhile; text then
 * holds what func printed. FALSE, with an error in G_FILE_ERROR, when the
 * file could not take it all (a full folder, a file size limit) or standard
 * output could not be moved or restored. */
gboolean capture_output (Capture *capture, CaptureFunc func, gpointer data, GString *text,
                         GError **error);

G_END_DECLS
