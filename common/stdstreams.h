// SPDX-License-Identifier: LGPL-2.1-or-later
/* The standard streams of the programs: descriptors that are closed at start
 * and output that is lost on the way. Plain C on GLib, so that the tool
 * links it without the C++ runtime, and nothing of the device's library:
 * each program words and ends its own failures. */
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
 * stdio forgets once it has dropped the text: called after each write. */
void stdstreams_note_output_error (void);

/* Writes out what standard output holds: FALSE when anything written to it
 * has been lost. */
gboolean stdstreams_flush_output (void);

/* The error of the first write to standard output that failed, EIO when
 * none was kept. */
int stdstreams_output_error (void);

G_END_DECLS
