// SPDX-License-Identifier: LGPL-2.1-or-later
/* devfile-format.h: the device file's format, as the simulated library reads
 * and writes it and the recorder writes it: its limits, the names of its
 * members, its faults and how one is written, and the errors with which the
 * simulated library says that something the file leaves out is not there
 * (devfile-format.c).
 */
#pragma once

#include "devfile-json.h"

#include <limits.h>

G_BEGIN_DECLS

/* --- limits ---------------------------------------------------------------- */

/* The largest device file that is read, in bytes. */
#define DEVFILE_MAX_SIZE (4 * 1024 * 1024)
/* The longest event as one line without its line break: each line goes
 * into a FIFO with one write, whole or not at all. */
#define DEVFILE_MAX_EVENT_LINE (PIPE_BUF - 1)
/* How deep the two kinds of document can nest: a device file's deepest
 * value is a pair or {"gvariant": ...} in a scripted event, an event line's
 * one in the event. */
#define DEVFILE_MAX_DEPTH 7
#define DEVFILE_EVENT_MAX_DEPTH 2
/* A fault's code, an int of the library's errors that is not negative. */
#define DEVFILE_MAX_FAULT_CODE G_MAXINT

/* --- members --------------------------------------------------------------- */

/* The members of each kind of object, numbered by their place in the tables
 * of their names, which end with NULL. */
enum
{
  DEVFILE_DEVICE_SYSTEM,
  DEVFILE_DEVICE_INPUTS,
  DEVFILE_DEVICE_CHANNELS,
  DEVFILE_DEVICE_FAULTS,
};
extern const gchar *const devfile_device_members[];

enum
{
  DEVFILE_SYSTEM_INFO,
  DEVFILE_SYSTEM_RUNNING,
  DEVFILE_SYSTEM_START_DELAY,
  DEVFILE_SYSTEM_START_TIMEOUT,
};
extern const gchar *const devfile_system_members[];

enum
{
  DEVFILE_INPUT_ID,
  DEVFILE_INPUT_INFO,
  DEVFILE_INPUT_SETTINGS,
  DEVFILE_INPUT_ROTATION,
  DEVFILE_INPUT_PALETTE,
  DEVFILE_INPUT_CROP,
  DEVFILE_INPUT_RESOLUTION,
  DEVFILE_INPUT_RESOLUTION_UNROTATED,
  DEVFILE_INPUT_ROTATION_SCRIPT,
  DEVFILE_INPUT_EVENTS,
  DEVFILE_INPUT_START_DELAY,
  DEVFILE_INPUT_START_TIMEOUT,
};
extern const gchar *const devfile_input_members[];

enum { DEVFILE_EVENT_DELAY, DEVFILE_EVENT_EVENT };
extern const gchar *const devfile_event_members[];

enum
{
  DEVFILE_FAULT_OP,
  DEVFILE_FAULT_INPUT,
  DEVFILE_FAULT_CALL,
  DEVFILE_FAULT_ERROR,
  DEVFILE_FAULT_MESSAGE,
  DEVFILE_FAULT_CODE,
  DEVFILE_FAULT_LIST,
};
extern const gchar *const devfile_fault_members[];

/* The members that an object gives, in order, so that it is written as it
 * was given: one member number per four bits, counted from 1, the first
 * member in the lowest bits. */
typedef guint64 DevfileMembers;

gboolean devfile_members_have (DevfileMembers members, guint member);
/* A member given twice keeps its first place. */
void devfile_members_add (DevfileMembers *members, guint member);
/* The first member of members, which must not be 0, taken off them. */
guint devfile_members_next (DevfileMembers *members);

/* --- the file's path -------------------------------------------------------- */

/* The file that path names in the end, through its symbolic links: a
 * device file is read and replaced there, never the link, so that two
 * links to one file stay one device. The last one may not exist yet. */
gchar *devfile_link_target (const gchar *path);


/* --- faults ---------------------------------------------------------------- */

/* The operation's name as a static string when a fault can make it fail,
 * else NULL. */
const gchar *devfile_operation (const gchar *name);
/* The one operation whose fault may return its list as well. */
#define DEVFILE_LIST_OPERATION "channel_get_filtered"

/* A fault: the calls of an operation that fail, and how. */
typedef struct
{
  const gchar *op; /* as devfile_operation gives it */
  gboolean any_input;
  guint32 input;
  guint32 call; /* 0: every call */
  gboolean error;
  gchar *message;
  gint code;
  gboolean list; /* channel_get_filtered returns its list with the error */
  DevfileMembers members;
} DevfileFault;

/* A fault of every call of op on any input, with an error of code 1 and no
 * message yet; it gives no members until the caller notes them. */
DevfileFault *devfile_fault_new (const gchar *op);
void devfile_fault_free (DevfileFault *fault);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (DevfileFault, devfile_fault_free)
/* The fault as an object of its members, in their order. */
void devfile_fault_write (const DevfileFault *fault, DevfileJsonWriter *writer);

/* --- what is not there ------------------------------------------------------ */

/* The library's error domain, by the name of its quark, and the code in that
 * domain with which the simulated library says that what was asked for is
 * not there. */
#define DEVFILE_LIBRARY_ERROR_DOMAIN "kiv-error-quark"
#define DEVFILE_LIBRARY_ERROR_NOT_FOUND 2

/* What a device file can leave out, which the simulated library then says
 * is not there. */
typedef enum
{
  DEVFILE_ABSENT_INPUT,    /* an input of that id */
  DEVFILE_ABSENT_CROP,     /* the input's crop */
  DEVFILE_ABSENT_SELECTOR, /* the input's resolution for that selector */
} DevfileAbsent;

/* Sets the error with which the simulated library says so: "No such input:
 * ID", "Input ID has no crop", "Unknown resolution selector 'NAME' on input
 * ID". */
void devfile_set_not_found (GError **error, DevfileAbsent what, guint32 input,
                            const gchar *selector);
/* Whether error is exactly that error, domain, code and message: a call
 * that fails with it is replayed by leaving out what it asked for. */
gboolean devfile_is_not_found (const GError *error, DevfileAbsent what, guint32 input,
                               const gchar *selector);

G_END_DECLS
