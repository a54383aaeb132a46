/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* How the programs fail: one line "PROGRAM: MESSAGE" on standard error,
 * exit status 1, and output lost on standard output (a full disk, a reader
 * that has gone) made a failure with the line "PROGRAM: failed to write
 * standard output: REASON". Plain C on GLib, with nothing of the device's
 * library, so that every program links it. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Starts the policy for the program of this name, before it does anything
 * else: opens the standard descriptors that are closed on /dev/null (one
 * left closed would be the next file opened, and output would land in it),
 * ignores SIGXFSZ, so that a file size limit fails a write with EFBIG,
 * which the program reports, instead of killing it, and checks at exit,
 * whichever way the run ends (an option parser ends it after its help),
 * that no output was lost. Ends the run with "PROGRAM: cannot open
 * /dev/null" when a closed descriptor cannot be opened. */
void failure_start (const gchar *program_name);

/* Called first in a child process of the run that reports to its parent
 * another way (a pipe): the parent's standard output is the run's, and the
 * child's exit makes no check of its own, which would add a second failure
 * line for output that is no part of the run's. */
void failure_start_child (void);

/* Sets back what failure_start changed that a program started by exec
 * would inherit (SIGXFSZ, as the program found it): called just before
 * the exec. */
void failure_before_exec (void);

/* A message on standard error that is not the run's failure (a warning,
 * the failure of one step), written after everything printed on standard
 * output before it, so that it keeps its place where both streams go into
 * one file. It may leave its line open: a failure line that follows then
 * starts a line of its own. */
void failure_message (const gchar *text);

/* Prints the failure line "PROGRAM: MESSAGE", after what standard output
 * holds. It is the run's one: the check at exit adds none. */
void failure_print (const gchar *message);

/* failure_print of the error's message, the error freed; returns the exit
 * status of a failed run, 1, for main to return. */
int failure_report (GError *error);

/* failure_report, then exit: for a failure deep inside the run. Open
 * handles are left to the end of the process. */
G_GNUC_NORETURN void failure_exit (GError *error);

/* Writes out what standard output holds, and ends the run with status 1
 * and the line "PROGRAM: failed to write standard output: REASON" when
 * anything written to it has been lost: for a program that goes on
 * printing until the reader has gone (an event stream into a pipe). */
void failure_exit_on_lost_output (void);

G_END_DECLS
