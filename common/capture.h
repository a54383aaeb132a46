/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a function prints on standard output, caught instead of printed: a
 * library that can only print a map (its dumps) is read this way. The text
 * goes into a temporary file, removed at once, that takes the place of
 * standard output around the call; a pipe would fill up and block the one
 * thread that would read it. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define CAPTURE_ERROR (capture_error_quark ())
GQuark capture_error_quark (void);

/* The step of a capture that failed, as the code of its error. The error's
 * message names the step and the reason, for a caller that shows it as it
 * stands; a caller that says it in words of its own finds the reason's
 * number in errno when the call returns. */
typedef enum
{
  CAPTURE_ERROR_FILE,       /* the capture file could not be made */
  CAPTURE_ERROR_REDIRECT,   /* standard output could not be kept, moved or restored */
  CAPTURE_ERROR_INCOMPLETE, /* the file could not take the whole text */
  CAPTURE_ERROR_READ,       /* the text could not be read back */
} CaptureErrorCode;

typedef struct _Capture Capture;

/* Makes the capture file in the temporary folder, named after
 * name_template (as g_file_open_tmp takes it); NULL, with g_file_open_tmp's
 * own error, when it cannot be made. */
Capture *capture_open (const gchar *name_template, GError **error);

/* capture_open, with an error in CAPTURE_ERROR that says what the file was
 * for. */
Capture *capture_new (GError **error);

void capture_free (Capture *capture);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (Capture, capture_free)

typedef void (*CaptureFunc) (gpointer data);

/* Calls func (data) with standard output pointed at the capture file, and
 * points it back after the call, whatever func did meanwhile; text then
 * holds what func printed. FALSE, with an error in CAPTURE_ERROR, when the
 * file could not take it all (a full folder, a file size limit), standard
 * output could not be moved or restored, or the text could not be read
 * back. */
gboolean capture_output (Capture *capture, CaptureFunc func, gpointer data, GString *text,
                         GError **error);

G_END_DECLS
