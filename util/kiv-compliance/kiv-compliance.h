/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* kiv-compliance: what its parts share.
 *
 * Two processes: the checker (a child) makes every library call and sends
 * each check's result, and what it is about to change, through a pipe to
 * the guard (the parent), which prints the report, watches each call's
 * deadline, and puts every input back as the checker found it when the
 * checker dies inside the library or the run is ended by a signal. The
 * guard makes no library call before the checker has ended, so that it
 * starts from the device's own state. */
#pragma once

#include <kiv.h>

G_BEGIN_DECLS

#define PROGRAM_NAME "kiv-compliance"

/* --- The run's options (kiv-compliance.c) -------------------------------- */

typedef struct
{
  gboolean write;       /* rewrite the settings that the tool writes */
  gboolean start_stop;  /* stop and start each input */
  gdouble event_seconds; /* 0: no event is fetched */
  GPtrArray *selectors; /* the resolution selectors, each once */
  GArray *inputs;       /* of guint: the inputs to check; empty: the channels' */
  gdouble latency_bound; /* seconds a call other than a wait may take */
  gdouble timeout;      /* seconds after which a call has not returned */
  gboolean json;
} Options;

extern Options options;

/* --- Results (kiv-compliance-report.c) ----------------------------------- */

typedef enum
{
  RESULT_OK,
  RESULT_FAIL,
  RESULT_WARN,
  RESULT_SKIP,
} Result;

/* The checker's side: each result goes to the guard at once, so that a
 * crash loses none. The object is what the check is about ("system",
 * "input 3"), the subject the call and key ("kiv_input_get_info
 * \"running\""). */
void report_to (int fd);
void G_GNUC_PRINTF (4, 5) report (Result result, const gchar *object, const gchar *subject,
                                  const gchar *format, ...);
void G_GNUC_PRINTF (4, 5) report_fail (const gchar *object, const gchar *subject,
                                       const gchar *expected, const gchar *got_format, ...);
/* The state of an input before the checker changes it: whether it ran, and
 * the settings that it rewrites (an "a{sv}" dictionary). */
void report_snapshot (guint id, gboolean running, GVariant *settings);
/* The input is as it was found again. */
void report_restored (guint id);
/* Every check has been made. */
void report_finished (void);

/* The guard's side: the report as it comes, as text or one JSON document. */
typedef struct _Report Report;
Report *report_new (gboolean json);
void report_add (Report *report, Result result, const gchar *object, const gchar *subject,
                 const gchar *expected, const gchar *got, const gchar *text);
void G_GNUC_PRINTF (5, 6) report_add_printf (Report *report, Result result,
                                             const gchar *object, const gchar *subject,
                                             const gchar *format, ...);
/* The object of the last result, or NULL. */
const gchar *report_last_object (Report *report);
/* Ends the report with its counts: whether any check failed. */
gboolean report_finish (Report *report);
/* Reads the checker's lines from text (whole lines are taken and removed),
 * calling back for snapshots and restorations. */
typedef struct
{
  void (*snapshot) (guint id, gboolean running, GVariant *settings, gpointer data);
  void (*restored) (guint id, gpointer data);
  void (*finished) (gpointer data);
  gpointer data;
} ReportHandlers;
void report_take_lines (Report *report, GString *text, const ReportHandlers *handlers);

/* --- Calls (kiv-compliance-calls.c) -------------------------------------- */

/* What the guard sees of the call in progress: the checker writes it into
 * memory that both processes share. */
typedef struct
{
  volatile gint sequence;     /* odd while the checker writes */
  volatile gint64 deadline;   /* monotonic microseconds; 0: no call */
  gchar call[64];
  gchar object[32];
} Watch;

Watch *watch_new (void);
void watch_read (const Watch *watch, gint64 *deadline, gchar call[64], gchar object[32]);

typedef struct
{
  const gchar *name;
  const gchar *object;
  gint64 start;
  gboolean wait;
} Call;

void calls_init (Watch *watch);
/* Around every library call: times it, tells the guard its deadline, and
 * catches what GLib logs meanwhile, which fails the call's check. */
void call_begin (Call *call, const gchar *name, const gchar *object, gboolean wait);
void call_end (Call *call);
/* A statement that is one library call other than a wait, timed. */
#define TIMED_CALL(name, object, statement)                                                   \
  do                                                                                           \
    {                                                                                          \
      Call timed_call_;                                                                        \
      call_begin (&timed_call_, (name), (object), FALSE);                                      \
      statement;                                                                               \
      call_end (&timed_call_);                                                                 \
    }                                                                                          \
  while (0)
/* The latency of each call, one line each. */
void calls_report_latency (void);

/* Judges an answer: whether a result came (usable) and the error. A result
 * without an error is good. When there is neither, without_error is the
 * verdict; when there are both, beside_error. An error alone fails, and its
 * message must be UTF-8. TRUE when the result can be used further. */
gboolean judge_answer (const gchar *object, const gchar *subject, const gchar *what,
                       gboolean usable, const GError *error, Result without_error,
                       Result beside_error);
/* An error's message must be UTF-8: the tool prints it. */
void check_error_text (const gchar *object, const gchar *subject, const GError *error);
/* The error for a message: its text quoted, with its code. */
gchar *describe_error (const GError *error);
/* Text quoted for a report line: control characters and bytes beyond
 * UTF-8 escaped, long text cut. */
gchar *quote_text (const gchar *text);

/* --- Maps (kiv-compliance-maps.c) ---------------------------------------- */

typedef enum
{
  KEY_BOOLEAN,
  KEY_UINT32,
  KEY_DOUBLE,
  KEY_PAIR,
  KEY_STRING,
} KeyType;

/* How a key is read: its name and type, and the verdict and reason when the
 * map lacks it. Strings that the tool prints must be UTF-8. */
typedef struct
{
  const gchar *key;
  KeyType type;
  Result when_absent;
  const gchar *absent_text;
  gboolean printed;
} KeyRule;

/* Judges a key of map through the tool's typed getters, each asked twice
 * with two different defaults, beside kiv_map_get_variant. Returns the
 * value (a new reference) when the key holds one of its type, else NULL. */
GVariant *check_key (const gchar *object, const gchar *call, KivMap *map, const KeyRule *rule);
/* A map that a getter returned as new: a KivMap holding one reference. */
void check_new_map (const gchar *object, const gchar *call, KivMap *map);
/* Releases a map as the tool does; a GLib warning fails the release. */
void release_map (const gchar *object, const gchar *call, KivMap *map);
/* The two dumps of a map: text for a map that is not empty, and one strict
 * JSON object whose members named in values ("a{sv}", may be NULL) equal
 * them. */
void check_dumps (const gchar *object, const gchar *call, KivMap *map, GVariant *values);
/* The text dump alone, as the tool prints events. */
void check_text_dump (const gchar *object, const gchar *call, KivMap *map, gboolean empty);
/* The map operations on maps of the checker's own. */
void check_map_operations (void);

/* --- The checks (kiv-compliance-system.c, kiv-compliance-input.c) -------- */

typedef enum
{
  PLATFORM_UNKNOWN,
  PLATFORM_AMBARELLA,
  PLATFORM_NORV,
} Platform;

/* The system's checks; the system, or NULL when the run cannot go on. */
KivSystem *check_system (Platform *platform);
/* The channels' checks: the input numbers that they name, once each. */
GArray *check_channels (void);

typedef struct _InputCheck InputCheck;
/* The checks of one input; what the event watch needs of it stays. */
InputCheck *check_input (guint id, Platform platform);
void input_check_free (InputCheck *check);
/* Fetches the events that arrive within the option's time. */
void check_events (GPtrArray *inputs);

/* --- Putting inputs back (kiv-compliance-restore.c) ---------------------- */

/* The inputs as the checker found them, by number. */
GHashTable *snapshots_new (void);
void snapshots_add (GHashTable *snapshots, guint id, gboolean running, GVariant *settings);
/* Puts back each input of snapshots, reporting each. */
void restore_inputs (Report *report, GHashTable *snapshots);

/* --- The guard (kiv-compliance-guard.c) ---------------------------------- */

/* Runs checker in a child process and reports what it sends: the run's
 * exit status. */
int guard_run (void (*checker) (int report_fd, Watch *watch));

G_END_DECLS
