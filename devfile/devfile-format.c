// SPDX-License-Identifier: LGPL-2.1-or-later
/* devfile-format.c: the names, faults and "not found" errors of the device
 * file's format, in one place for the simulated library and the recorder. */
#include "devfile-format.h"

#include <string.h>

// Holds the name tables of the file's objects, packs an object's members into an ordered number
// list, makes and writes faults, builds and recognises "not found" errors, and follows symbolic
// links. Member numbers noted with devfile_members_add come back in the same order when
// devfile_fault_write takes them off and uses each as an index into a name table, so a table and
// its enum must change together. Setting and recognising a "not found" error share one message
// builder, so the two cannot drift apart.
const gchar *const devfile_device_members[] = { "system", "inputs", "channels", "faults", NULL };

const gchar *const devfile_system_members[] = {
  "info", "running", "start_delay_ms", "start_timeout_ms", NULL
};

// Four bits hold the numbers 1 to 15, so a table can have at most fifteen names; these twelve take
// up to 48 of the 64 bits.
const gchar *const devfile_input_members[] = {
  "id", "info", "settings", "rotation", "palette", "crop", "resolution",
  "resolution_unrotated", "rotation_script", "events", "start_delay_ms",
  "start_timeout_ms", NULL
};

const gchar *const devfile_event_members[] = { "delay_ms", "event", NULL };

const gchar *const devfile_fault_members[] = {
  "op", "input", "call", "error", "message", "code", "list", NULL
};

/* --- members -------------------------------------------------------------- */

gboolean
devfile_members_have (DevfileMembers members, guint member)
{
  // Stored numbers start at 1, so a zero rest means that no member follows.
  for (; members; members >>= 4)
    if ((members & 0xf) == member + 1)
      return TRUE;
  return FALSE;
}

void
devfile_members_add (DevfileMembers *members, guint member)
{
  guint shift = 0;

  if (devfile_members_have (*members, member))
    return;
  // Finds the first free four bits: with members 0 and 4 noted the value is 0x51, the shift stops
  // at 8, and adding member 5 gives 0x651. Since duplicates are turned away above, fifteen
  // possible numbers never fill all sixteen places, which keeps the shift below 64.
  while ((*members >> shift) & 0xf)
    shift += 4;
  *members |= (DevfileMembers) (member + 1) << shift;
}

guint
devfile_members_next (DevfileMembers *members)
{
  // Taken from 0, this would wrap round to a huge index; 0x651 gives member 0 and leaves 0x65.
  guint member = (guint) (*members & 0xf) - 1;

  *members >>= 4;
  return member;
}

/* --- faults --------------------------------------------------------------- */

/* The operations that can fail, by their names in the call log. */
static const gchar *const operations[] = {
  "system_new", "system_get_info", "system_wait_for_started",
  "channel_get_filtered", "channel_get_info",
  "input_new", "input_get_info", "input_get_settings", "input_get_rotation",
  "input_get_palette", "input_get_event", "input_set_settings",
  "input_set_palette", "input_start", "input_stop", "input_wait_for_started",
  "input_get_event_fd", "input_get_default_rotation", "input_get_crop",
  "input_get_resolution", "input_get_resolution_unrotated",
};

const gchar *
devfile_operation (const gchar *name)
{
  for (gsize i = 0; i < G_N_ELEMENTS (operations); i++)
    if (strcmp (operations[i], name) == 0)
      return operations[i];
  // A match returns the table's own string, not name, so a fault can keep it without owning it.
  return NULL;
}

DevfileFault *
devfile_fault_new (const gchar *op)
{
  DevfileFault *fault = g_new0 (DevfileFault, 1);

  // Kept without a copy, so op must outlive the fault. The zeroed rest means every call, no
  // message and no list.
  fault->op = op;
  fault->any_input = TRUE;
  fault->error = TRUE;
  fault->code = 1;
  return fault;
}

// Frees the message, which the fault owns, but not op, which it only borrows.
void
devfile_fault_free (DevfileFault *fault)
{
  g_free (fault->message);
  g_free (fault);
}

void
devfile_fault_write (const DevfileFault *fault, DevfileJsonWriter *writer)
{
  devfile_json_begin (writer, '{');
  // Works on a copy, since taking members off empties the list; the fault can be written again.
  // Without members the result is an empty object.
  for (DevfileMembers members = fault->members; members;)
    {
      guint member = devfile_members_next (&members);
      devfile_json_key (writer, devfile_fault_members[member]);
      switch (member)
        {
        case DEVFILE_FAULT_OP:
          devfile_json_string (writer, fault->op);
          break;
        case DEVFILE_FAULT_INPUT:
          devfile_json_integer (writer, fault->input);
          break;
        case DEVFILE_FAULT_CALL:
          devfile_json_integer (writer, fault->call);
          break;
        case DEVFILE_FAULT_ERROR:
          devfile_json_boolean (writer, fault->error);
          break;
        case DEVFILE_FAULT_MESSAGE:
          // Once this member is noted the message must be set: the writer reads it as a C string.
          devfile_json_string (writer, fault->message);
          break;
        case DEVFILE_FAULT_LIST:
          devfile_json_boolean (writer, fault->list);
          break;
        case DEVFILE_FAULT_CODE:
        default:
          devfile_json_integer (writer, fault->code);
          break;
        }
    }
  devfile_json_end (writer, '}');
}

/* --- what is not there ---------------------------------------------------- */

/* The string as GLib's value text writes it, in quotes and with escapes, as
 * the library's messages and call log quote a selector. */
static gchar *
quoted_selector (const gchar *selector)
{
  // A new GVariant has a floating reference; sinking it gives the autoptr one of its own to drop.
  g_autoptr (GVariant) text = g_variant_ref_sink (g_variant_new_string (selector));

  return g_variant_print (text, FALSE);
}

// Reads selector only in the last case, so the other two can pass NULL.
static gchar *
not_found_message (DevfileAbsent what, guint32 input, const gchar *selector)
{
  switch (what)
    {
    case DEVFILE_ABSENT_INPUT:
      return g_strdup_printf ("No such input: %u", input);
    case DEVFILE_ABSENT_CROP:
      return g_strdup_printf ("Input %u has no crop", input);
    case DEVFILE_ABSENT_SELECTOR:
    default:
      {
        g_autofree gchar *quoted = quoted_selector (selector);
        return g_strdup_printf ("Unknown resolution selector %s on input %u", quoted, input);
      }
    }
}

static GQuark
library_error_domain (void)
{
  return g_quark_from_static_string (DEVFILE_LIBRARY_ERROR_DOMAIN);
}

void
devfile_set_not_found (GError **error, DevfileAbsent what, guint32 input, const gchar *selector)
{
  g_autofree gchar *message = not_found_message (what, input, selector);

  // The literal form keeps a % in a selector from being read as a format.
  g_set_error_literal (error, library_error_domain (), DEVFILE_LIBRARY_ERROR_NOT_FOUND,
                       message);
}

gboolean
devfile_is_not_found (const GError *error, DevfileAbsent what, guint32 input,
                      const gchar *selector)
{
  if (!error || error->domain != library_error_domain () ||
      error->code != DEVFILE_LIBRARY_ERROR_NOT_FOUND)
    return FALSE;
  // Built only once domain and code match; input and selector count through the text, so an error
  // for input 3 does not match input 4.
  g_autofree gchar *message = not_found_message (what, input, selector);
  return strcmp (error->message, message) == 0;
}

gchar *
devfile_link_target (const gchar *path)
{
  g_autofree gchar *current = g_strdup (path);

  /* As many links as the kernel follows in one path. */
  for (guint i = 0; i < 40; i++)
    {
      // Fails for a path that is no link or does not exist, which ends the walk with that path as
      // the result.
      g_autofree gchar *link = g_file_read_link (current, NULL);
      if (!link)
        break;
      // Taken before current is freed, as a relative link counts from the link's own folder: /a/b
      // pointing to c leads to /a/c.
      g_autofree gchar *folder = g_path_get_dirname (current);
      g_free (current);
      current = g_path_is_absolute (link) ? g_steal_pointer (&link)
                                          : g_build_filename (folder, link, NULL);
    }
  return g_steal_pointer (&current);
}
