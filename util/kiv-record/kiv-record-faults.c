// SPDX-License-Identifier: LGPL-2.1-or-later
/* The faults of a recording: each failed call, as the device file holds
 * it, with the device's message and code. */
#include "kiv-record.h"

/* --- Faults ---------------------------------------------------------------- */

GPtrArray *faults;

/* Text that a device file can hold: UTF-8. Other text is made valid, with
 * U+FFFD for each byte that is not, and the difference reported, naming
 * what the text is (the value of 'KEY', a selector, a message) and where.
 * Keys are not made valid: a key that is not UTF-8 is left out. */
gchar *
device_text (const gchar *text, const gchar *where, const gchar *what)
{
  if (g_utf8_validate (text, -1, NULL))
    return g_strdup (text);
  gchar *valid = g_utf8_make_valid (text, -1);
  g_autofree gchar *quoted = quote (text);
  g_autofree gchar *quoted_valid = quote (valid);
  note ("%s: %s %s is not UTF-8: recorded as %s", where, what, quoted, quoted_valid);
  return valid;
}

/* Where a failed operation is, for messages. */
static gchar *
fault_place (const gchar *op, gint64 input)
{
  if (g_str_has_prefix (op, "input_"))
    return g_strdup_printf ("input %u", (guint) input);
  if (input >= 0)
    return g_strdup_printf ("a channel (recorded as channel %u)", (guint) input);
  return g_strdup (g_str_has_prefix (op, "channel_") ? "the channels" : "the system");
}

/* A fault of the device file for op at that call (0: every call); input < 0
 * for an operation that concerns no input. */
static DevfileFault *
new_fault (const gchar *op, gint64 input, guint call)
{
  DevfileFault *fault = devfile_fault_new (devfile_operation (op));

  devfile_members_add (&fault->members, DEVFILE_FAULT_OP);
  if (input >= 0)
    {
      fault->any_input = FALSE;
      fault->input = (guint32) input;
      devfile_members_add (&fault->members, DEVFILE_FAULT_INPUT);
    }
  fault->call = call;
  if (call > 0)
    devfile_members_add (&fault->members, DEVFILE_FAULT_CALL);
  g_ptr_array_add (faults, fault);
  return fault;
}

/* The fault's "error": false, which gives the call's NULL without an error. */
static void
set_no_error (DevfileFault *fault)
{
  fault->error = FALSE;
  devfile_members_add (&fault->members, DEVFILE_FAULT_ERROR);
}

/* Records that op failed (error NULL: without an error); input < 0 for an
 * operation that concerns no input, call 0 for a fault of every call. */
DevfileFault *
add_fault (const gchar *op, gint64 input, guint call, const GError *error)
{
  DevfileFault *fault = new_fault (op, input, call);
  g_autofree gchar *where = fault_place (op, input);

  if (!error)
    {
      set_no_error (fault);
      note ("%s: %s failed without an error: recorded as a fault", where, op);
      return fault;
    }
  devfile_members_add (&fault->members, DEVFILE_FAULT_MESSAGE);
  devfile_members_add (&fault->members, DEVFILE_FAULT_CODE);
  g_autofree gchar *what = g_strdup_printf ("the message of %s", op);
  fault->message = device_text (error->message, where, what);
  fault->code = error->code;
  if (error->code < 0)
    {
      note ("%s: %s failed with the code %d, which a device file cannot hold: recorded as 1",
            where, op, error->code);
      fault->code = 1;
    }
  note ("%s: %s failed: %s (code %d): recorded as a fault", where, op, fault->message,
        fault->code);
  return fault;
}

/* An event fetch that gives no event and no error is no failure: the tool
 * passes over it and waits on. The device file holds it as a fault without
 * an error at that call, which makes the replay's fetch give nothing too. */
void
add_empty_fetch (guint32 input, guint call)
{
  set_no_error (new_fault ("input_get_event", input, call));
  note ("input %u: input_get_event call %u gave no event and no error, which the tool "
        "passes over: recorded at its call", input, call);
}

void
write_faults (DevfileJsonWriter *writer)
{
  devfile_json_key (writer, devfile_device_members[DEVFILE_DEVICE_FAULTS]);
  devfile_json_begin (writer, '[');
  for (guint i = 0; i < faults->len; i++)
    devfile_fault_write (faults->pdata[i], writer);
  devfile_json_end (writer, ']');
}
