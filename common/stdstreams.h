// SPDX-License-Identifier: LGPL-2.1-or-later
/* The standard streams of the programs: descriptors that are closed at start
 * and output that is lost on the way. Plain C on GLib, so that the tool
 * links it without the C++ runtime, and nothing of the device's library:
 * how a run fails on what is seen here is failure.h's. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Whether the standard descriptor fd is closed. */
gboolean stdstreams_is_closed (int fd);

/* Opens each closed standard descriptor on /dev/null: one left closed
 * would be the next file that the program or a library opens, and output
 * meant for the stream would land in it. FALSE when /dev/null cannot be
 * opened. */
gboolean stdstreams_open_closed (void);

/* Keeps the error of the first write to standard output that failed, which
 * stdio forgets once it has dropped the text: called just after each write
 * with whether its result says that it was written, while errno still
 * holds the reason of one that was not. errno is taken from nothing else:
 * after a write that succeeded it holds whatever an earlier call left. */
void stdstreams_note_write (gboolean written);

/* Prints text as g_print prints it without a print handler (in the locale's
 * character set, flushed), keeping the error of a write in it that failed:
 * the print handler of a program whose own output goes through g_print. */
void stdstreams_print (const gchar *text);

/* Writes out what standard output holds: FALSE when anything written to it
 * has been lost, by the program or by a library beside it. A loss, once
 * seen here, stays one when the stream's error flag is cleared. */
gboolean stdstreams_flush_output (void);

/* The error of the first write to standard output that failed, EIO when
 * none was kept: a library's write sets the stream's error flag without the
 * program seeing its result. */
int stdstreams_output_error (void);

G_END_DECLS
