// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-device-text.c: the text of a device file, typed into the device as it
 * is read and written back from the device, with no JSON document between:
 * a document of small elements takes many times the file's size.
 *
 * Every object remembers which members the file gave, and in which order,
 * so that a file is written back as it was, but for its layout and the maps
 * that a change has given an input.
 */
#include "kiv-sim-json.h"

#include <string.h>

// Turns the tokens of a device file straight into a SimDevice and writes the device back as JSON.
// On the way in, read_object matches each member name against a table, notes its index in a
// DevfileMembers set and passes the value to a callback, which may call read_object again for a
// nested object. All readers share one DevfileJsonReader, so each must consume exactly the tokens
// of its own value. On the way out, the noted sets decide what is written, so defaults filled in
// while reading stay out of the text. An input's maps, crop, script and events lie in a
// SimInputParts that is allocated on first need.
#define DEFAULT_START_TIMEOUT_MS 1000

/* The input member of each map kind. */
static const guint map_members[SIM_N_MAPS] = {
  DEVFILE_INPUT_INFO, DEVFILE_INPUT_SETTINGS, DEVFILE_INPUT_ROTATION, DEVFILE_INPUT_PALETTE,
  DEVFILE_INPUT_RESOLUTION, DEVFILE_INPUT_RESOLUTION_UNROTATED
};

/* The map kind of an input member, or SIM_N_MAPS for a member that is no
 * map. */
static guint
map_kind (guint member)
{
  // The index found doubles as the SimMapKind, so map_members must keep the order of that enum.
  // DEVFILE_INPUT_ROTATION stands at index 2 and gives 2; DEVFILE_INPUT_ID matches nothing, and
  // the count runs on to SIM_N_MAPS.
  guint kind = 0;

  // The bound is tested first, so the table is not read past its end.
  while (kind < SIM_N_MAPS && map_members[kind] != member)
    kind++;
  return kind;
}

/* --- the input's parts ---------------------------------------------------- */

static SimInputParts *
input_parts (SimInput *input)
{
  // Zeroed memory means no maps, no arrays and has_crop FALSE, so a new SimInputParts reads the
  // same as none at all.
  if (!input->parts)
    input->parts = g_new0 (SimInputParts, 1);
  return input->parts;
}

// For reading only: the result is borrowed and never NULL. An input without a map of this kind
// gets one empty map that all inputs share, so a change made through it would show up in every one
// of them. sim_input_edit_map gives a map that may be changed.
KivMap *
sim_input_map (SimInput *input, SimMapKind kind)
{
  static KivMap *none;

  if (input->parts && input->parts->maps[kind])
    return input->parts->maps[kind];
  // One thread creates the shared map while others wait for it; it is then kept for the life of
  // the process.
  if (g_once_init_enter (&none))
    g_once_init_leave (&none, kiv_map_new ());
  return none;
}

// Gives the input a map of its own if it has none, so that a change stays with this input. A map
// created here and left empty is not written out, unless the file had named that member.
KivMap *
sim_input_edit_map (SimInput *input, SimMapKind kind)
{
  SimInputParts *parts = input_parts (input);

  if (!parts->maps[kind])
    parts->maps[kind] = kiv_map_new ();
  return parts->maps[kind];
}

// Takes over the caller's reference to map. The old map is released first, so the caller must
// bring a reference of its own even when it passes the map that the input already holds.
void
sim_input_set_map (SimInput *input, SimMapKind kind, KivMap *map)
{
  SimInputParts *parts = input_parts (input);

  g_clear_object (&parts->maps[kind]);
  parts->maps[kind] = map;
}

// Borrowed from the input. NULL stands for a missing script and for an empty one alike, since
// read_input_member drops an empty array; a script returned by a freshly read input has at least
// one value.
GArray *
sim_input_rotation_script (SimInput *input)
{
  return input->parts ? input->parts->rotation_script : NULL;
}

// Borrowed, and NULL for no events: read_events does not keep an empty array.
GArray *
sim_input_events (SimInput *input)
{
  return input->parts ? input->parts->events : NULL;
}

// Points at the four values x, y, w, h inside the input's parts, or is NULL without a crop.
// has_crop decides, not the values, so a crop of [0, 0, 0, 0] still counts as given.
const guint32 *
sim_input_crop (SimInput *input)
{
  return input->parts && input->parts->has_crop ? input->parts->crop : NULL;
}

/* --- reading -------------------------------------------------------------- */

/* Problems in the document: "PATH: PROBLEM". */
static gboolean
fail (GError **error, const gchar *path, const gchar *problem)
{
  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "%s: %s", path, problem);
  // The constant result lets a reader report and leave in one statement, "return fail (...)".
  return FALSE;
}

static gboolean
fail_member (GError **error, const gchar *path, const gchar *member, const gchar *problem)
{
  g_autofree gchar *where = sim_json_path (path, member);

  return fail (error, where, problem);
}

static gboolean
fail_element (GError **error, const gchar *path, guint index, const gchar *problem)
{
  // Elements are counted from 0: the third element of an array at P is reported as P[2].
  g_autofree gchar *where = g_strdup_printf ("%s[%u]", path, index);

  return fail (error, where, problem);
}

/* Reads one member's value, whose first token is token, into target. */
typedef gboolean (*ReadMember) (DevfileJsonReader *reader, DevfileJsonToken token,
                                const gchar *path, guint member, gpointer target,
                                GError **error);

/* An object of the known members, each read by read_member and noted in
 * members. */
static gboolean
read_object (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
             const gchar *const *known, ReadMember read_member, gpointer target,
             DevfileMembers *members, GError **error)
{
  if (token != DEVFILE_JSON_OBJECT)
    return fail (error, path, "not an object");

  // Each turn takes a member name, and any other token ends the object. This relies on the
  // callback having consumed its whole value: a token left behind would be taken for the next name
  // or for the end.
  while (devfile_json_next (reader) == DEVFILE_JSON_STRING)
    {
      // The name is borrowed from the reader's buffer, so its last use comes before the next token
      // is read.
      const gchar *name = reader->string->str;
      guint member = 0;
      // The tables end with NULL, and the index of a name is its member number, the one that the
      // switch statements of the callbacks test. Table order and enum order must therefore agree.
      while (known[member] && strcmp (known[member], name) != 0)
        member++;
      if (!known[member])
        {
          g_autofree gchar *problem = g_strdup_printf ("unknown member \"%s\"", name);
          return fail (error, path, problem);
        }
      // Noting the member is what later tells a given 0 from a missing value, and what makes the
      // writer include it. If the value then proves bad, the caller discards the whole target.
      devfile_members_add (members, member);
      if (!read_member (reader, devfile_json_next (reader), path, member, target, error))
        return FALSE;
    }
  return TRUE;
}

static gboolean
read_uint32 (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
             const gchar *member, guint32 *value, GError **error)
{
  if (!devfile_json_get_uint32 (reader, token, value))
    return fail_member (error, path, member, "not an integer from 0 to 4294967295");
  return TRUE;
}

// Needs no reader, since the token alone carries the value. Numbers and strings are refused, so 1
// or "true" does not pass for true.
static gboolean
read_boolean (DevfileJsonToken token, const gchar *path, const gchar *member, gboolean *value,
              GError **error)
{
  if (token != DEVFILE_JSON_TRUE && token != DEVFILE_JSON_FALSE)
    return fail_member (error, path, member, "not true or false");
  *value = token == DEVFILE_JSON_TRUE;
  return TRUE;
}

static gboolean
read_string (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
             const gchar *member, gchar **value, GError **error)
{
  if (token != DEVFILE_JSON_STRING)
    return fail_member (error, path, member, "not a string");
  // Any earlier string is freed, so *value must start as NULL or as an allocated string. The text
  // is copied because the buffer belongs to the reader and changes with later tokens.
  g_free (*value);
  *value = g_strdup (reader->string->str);
  return TRUE;
}

static gboolean
read_map (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path, const gchar *member,
          gboolean selectors, KivMap **map, GError **error)
{
  // Read into a map of its own first, so a failure leaves *map as it was. On success the old map
  // is released and the target owns the new one.
  KivMap *read = sim_map_read_json (reader, token, path, member, selectors, error);

  if (!read)
    return FALSE;
  g_clear_object (map);
  *map = read;
  return TRUE;
}

/* An array of integers from 0 to 4294967295. */
static gboolean
read_uint32_array (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                   const gchar *member, GArray **values, GError **error)
{
  g_autofree gchar *where = sim_json_path (path, member);
  if (token != DEVFILE_JSON_ARRAY)
    return fail (error, where, "not an array");

  g_autoptr (GArray) read = g_array_new (FALSE, FALSE, sizeof (guint32));
  guint32 value;
  // A nested array or object fails at its opening token, as it is no integer. The closing token
  // that ends the loop is therefore always that of this array.
  for (guint i = 0; (token = devfile_json_next (reader)) != DEVFILE_JSON_CLOSE; i++)
    {
      if (!devfile_json_get_uint32 (reader, token, &value))
        return fail_element (error, where, i, "not an integer from 0 to 4294967295");
      g_array_append_val (read, value);
    }
  // The values are handed over only once all are good; on an earlier return the local array is
  // freed and *values is untouched. An empty array gives a GArray of length 0, not NULL, which
  // check_ids relies on for the channels.
  g_clear_pointer (values, g_array_unref);
  *values = g_steal_pointer (&read);
  return TRUE;
}

/* A selector map whose every value is a pair [width, height]. */
static gboolean
read_resolutions (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                  const gchar *member, KivMap **map, GError **error)
{
  // The map is already stored in the target when its values are checked. After a failure below it
  // still belongs to the input and is released by clear_input.
  if (!read_map (reader, token, path, member, TRUE, map, error))
    return FALSE;
  for (guint i = 0; i < sim_map_size (*map); i++)
    if (sim_map_value (*map, i)->kind != DEVFILE_VALUE_PAIR)
      {
        // The error names the selector at fault, not just the map: the first value that is no pair
        // ends the check.
        g_autofree gchar *where = sim_json_path (path, member);
        g_autofree gchar *selector = sim_json_key_path (where, sim_map_key (*map, i), TRUE);
        return fail (error, selector, "not [width, height]");
      }
  return TRUE;
}

static gboolean
read_crop (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path, SimInput *input,
           GError **error)
{
  g_autoptr (GArray) crop = NULL;

  if (!read_uint32_array (reader, token, path, devfile_input_members[DEVFILE_INPUT_CROP], &crop,
                          error))
    return FALSE;
  // Must come before the copy, which takes the size of parts->crop from the data whatever the
  // array's length. [0, 0, 640] is refused here.
  if (crop->len != 4)
    return fail_member (error, path, devfile_input_members[DEVFILE_INPUT_CROP], "not [x, y, w, h]");
  SimInputParts *parts = input_parts (input);
  memcpy (parts->crop, crop->data, sizeof parts->crop);
  parts->has_crop = TRUE;
  return TRUE;
}

static gboolean
read_event_member (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                   guint member, gpointer target, GError **error)
{
  SimEvent *event = target;

  // An event has two members, the delay and the event itself; whatever is not the delay is read as
  // the event map.
  if (member == DEVFILE_EVENT_DELAY)
    return read_uint32 (reader, token, path, devfile_event_members[member], &event->delay_ms,
                        error);

  /* Sent, and written back, as the typing rule writes the map, so that it
   * reads back to the same values. */
  g_autoptr (KivMap) map = sim_map_read_json (reader, token, path, devfile_event_members[member],
                                              FALSE, error);
  if (!map)
    return FALSE;
  g_autofree gchar *line = sim_map_to_json_line (map);
  /* Each line goes into a FIFO with one write, whole or not at all. */
  if (strlen (line) > DEVFILE_MAX_EVENT_LINE)
    {
      // strlen counts bytes, not characters, so text outside ASCII uses up the limit faster. A
      // line of exactly DEVFILE_MAX_EVENT_LINE bytes still passes.
      g_autofree gchar *problem = g_strdup_printf ("longer than %d bytes as one line",
                                                   DEVFILE_MAX_EVENT_LINE);
      return fail_member (error, path, devfile_event_members[member], problem);
    }
  // An "event" member read before for the same event is replaced, not leaked.
  g_free (event->line);
  event->line = g_steal_pointer (&line);
  return TRUE;
}

// Frees what the event points to but not the event, which lies in the array or on the stack of
// read_events.
static void
clear_event (gpointer data)
{
  g_free (((SimEvent *) data)->line);
}

static gboolean
read_events (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path, SimInput *input,
             GError **error)
{
  g_autofree gchar *where = sim_json_path (path, devfile_input_members[DEVFILE_INPUT_EVENTS]);
  if (token != DEVFILE_JSON_ARRAY)
    return fail (error, where, "not an array");

  // Collected in a local array, whose clear function frees the lines of the events read so far
  // when a later one fails.
  g_autoptr (GArray) events = g_array_new (FALSE, FALSE, sizeof (SimEvent));
  g_array_set_clear_func (events, clear_event);
  for (guint i = 0; (token = devfile_json_next (reader)) != DEVFILE_JSON_CLOSE; i++)
    {
      g_autofree gchar *element = g_strdup_printf ("%s[%u]", where, i);
      // Starts with delay 0, no members noted and no line, so a missing delay means none.
      SimEvent event = { 0, 0, NULL };
      gboolean ok = read_object (reader, token, element, devfile_event_members, read_event_member,
                                 &event, &event.members, error);
      // read_event_member sets the line whenever it accepts an "event", so NULL here means that
      // the member was missing.
      if (ok && !event.line)
        ok = fail (error, element, "no \"event\"");
      if (!ok)
        {
          // The event is not in the array yet, so the array's clear function would not reach its
          // line.
          clear_event (&event);
          return FALSE;
        }
      // Copies the struct, and the array owns the line from here on; the local event must not be
      // cleared after this.
      g_array_append_val (events, event);
    }

  /* Most inputs of a large device have no events. */
  SimInputParts *parts = input_parts (input);
  g_clear_pointer (&parts->events, g_array_unref);
  // An empty array is freed and events stays NULL. The member is still noted, so write_events
  // writes it back as [].
  if (events->len > 0)
    parts->events = g_steal_pointer (&events);
  return TRUE;
}

static gboolean
read_input_member (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                   guint member, gpointer target, GError **error)
{
  SimInput *input = target;
  const gchar *name = devfile_input_members[member];
  // Map members are sorted out first by their kind, which is also the index of their slot in
  // parts->maps; the switch below handles the rest.
  guint kind = map_kind (member);

  // The two resolution maps are keyed by selectors and hold only pairs, so they take the stricter
  // reader.
  if (kind == SIM_MAP_RESOLUTION || kind == SIM_MAP_RESOLUTION_UNROTATED)
    return read_resolutions (reader, token, path, name, &input_parts (input)->maps[kind],
                             error);
  if (kind < SIM_N_MAPS)
    return read_map (reader, token, path, name, FALSE, &input_parts (input)->maps[kind], error);
  switch (member)
    {
    case DEVFILE_INPUT_ID:
      return read_uint32 (reader, token, path, name, &input->id, error);
    case DEVFILE_INPUT_CROP:
      return read_crop (reader, token, path, input, error);
    case DEVFILE_INPUT_ROTATION_SCRIPT:
      {
        SimInputParts *parts = input_parts (input);
        if (!read_uint32_array (reader, token, path, name, &parts->rotation_script, error))
          return FALSE;
        // An empty script is dropped, so that users of sim_input_rotation_script need to test for
        // NULL only; write_uint32_array turns NULL back into [].
        if (parts->rotation_script->len == 0)
          g_clear_pointer (&parts->rotation_script, g_array_unref);
        return TRUE;
      }
    case DEVFILE_INPUT_EVENTS:
      return read_events (reader, token, path, input, error);
    case DEVFILE_INPUT_START_DELAY:
      return read_uint32 (reader, token, path, name, &input->start_delay_ms, error);
    // The last member shares its case with default so that every path returns a value. A member
    // added to the table needs a case of its own here and in write_input, or it would be handled
    // as the start timeout.
    case DEVFILE_INPUT_START_TIMEOUT:
    default:
      return read_uint32 (reader, token, path, name, &input->start_timeout_ms, error);
    }
}

// Releases what the input owns but not the input, which may be an array element or a local
// variable. parts ends up NULL, so a second call does nothing.
static void
clear_input (SimInput *input)
{
  SimInputParts *parts = input->parts;

  if (!parts)
    return;
  for (guint i = 0; i < SIM_N_MAPS; i++)
    g_clear_object (&parts->maps[i]);
  g_clear_pointer (&parts->rotation_script, g_array_unref);
  g_clear_pointer (&parts->events, g_array_unref);
  g_clear_pointer (&input->parts, g_free);
}

static void
clear_inputs (SimDevice *device)
{
  // Only the first n_inputs elements are filled in; while reading, the array may have room for
  // more.
  for (guint i = 0; i < device->n_inputs; i++)
    clear_input (&device->inputs[i]);
  g_clear_pointer (&device->inputs, g_free);
  device->n_inputs = 0;
}

/* The inputs are held in one array, which a device of many small inputs
 * needs least memory for. */
static gboolean
read_inputs (DevfileJsonReader *reader, DevfileJsonToken token, SimDevice *device, GError **error)
{
  if (token != DEVFILE_JSON_ARRAY)
    return fail (error, devfile_device_members[DEVFILE_DEVICE_INPUTS], "not an array");

  guint allocated = 0;
  // Drops the inputs of an "inputs" member read before. This also sets the array to NULL and the
  // count to 0, which matches allocated.
  clear_inputs (device);
  while ((token = devfile_json_next (reader)) != DEVFILE_JSON_CLOSE)
    {
      // The count of inputs stored so far is the index of the one being read: the first is
      // reported as inputs[0].
      g_autofree gchar *path = g_strdup_printf ("inputs[%u]", device->n_inputs);
      // Every field not named here starts as 0 or NULL, so a missing start delay means none, while
      // a missing timeout means 1000 ms.
      SimInput input = { .start_timeout_ms = DEFAULT_START_TIMEOUT_MS };
      gboolean ok = read_object (reader, token, path, devfile_input_members, read_input_member,
                                 &input, &input.members, error);
      // The noted members are asked because the value cannot tell: 0 is a valid id.
      if (ok && !devfile_members_have (input.members, DEVFILE_INPUT_ID))
        ok = fail (error, path, "no \"id\"");
      if (!ok)
        {
          // This input is not in the device yet, so freeing the device would miss it. The inputs
          // stored before it are released with the device.
          clear_input (&input);
          return FALSE;
        }
      if (device->n_inputs == allocated)
        {
          // Room grows 4, 8, 16 and so on, so the fifth input makes room for eight. The array may
          // move here, so no pointer to an element may be kept while reading.
          allocated = MAX (4, allocated * 2);
          device->inputs = g_renew (SimInput, device->inputs, allocated);
        }
      // The struct copy passes the parts to the array; the local input must not be cleared
      // afterwards.
      device->inputs[device->n_inputs++] = input;
    }
  // Gives back the spare room: five inputs shrink the array from eight elements to five. Without
  // inputs the size is 0, for which g_renew returns NULL.
  device->inputs = g_renew (SimInput, device->inputs, device->n_inputs);
  return TRUE;
}

static gboolean
read_fault_member (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                   guint member, gpointer target, GError **error)
{
  DevfileFault *fault = target;
  const gchar *name = devfile_fault_members[member];
  // Holds the file's text for the operation only until it is looked up, and is freed on every
  // return.
  g_autofree gchar *op = NULL;
  guint32 code;

  switch (member)
    {
    case DEVFILE_FAULT_OP:
      if (!read_string (reader, token, path, name, &op, error))
        return FALSE;
      /* The fault holds the operation's own name, never a file's text. */
      fault->op = devfile_operation (op);
      if (!fault->op)
        return fail_member (error, path, name, "no operation that can fail");
      return TRUE;
    case DEVFILE_FAULT_INPUT:
      return read_uint32 (reader, token, path, name, &fault->input, error);
    case DEVFILE_FAULT_CALL:
      return read_uint32 (reader, token, path, name, &fault->call, error);
    case DEVFILE_FAULT_ERROR:
      return read_boolean (token, path, name, &fault->error, error);
    case DEVFILE_FAULT_MESSAGE:
      return read_string (reader, token, path, name, &fault->message, error);
    case DEVFILE_FAULT_LIST:
      return read_boolean (token, path, name, &fault->list, error);
    case DEVFILE_FAULT_CODE:
    default:
      if (!read_uint32 (reader, token, path, name, &code, error))
        return FALSE;
      // The limit is tested on the unsigned value, before the cast to gint.
      if (code > DEVFILE_MAX_FAULT_CODE)
        return fail_member (error, path, name, "too large");
      fault->code = (gint) code;
      return TRUE;
    }
}

/* The checks that need the whole fault. */
static gboolean
check_fault (DevfileFault *fault, const gchar *path, GError **error)
{
  // Runs after the whole object is read, because the members may come in any order. The operation
  // comes first, since the list check and the default message below use it.
  if (!fault->op)
    return fail (error, path, "no \"op\"");
  // A call of 0 means "every call" to sim_fault_hit, so it may only come from leaving the member
  // out. With call 3 and input 2, the fault hits the third call of the operation on input 2;
  // without an input, it hits the third call overall.
  if (fault->call == 0 && devfile_members_have (fault->members, DEVFILE_FAULT_CALL))
    return fail_member (error, path, devfile_fault_members[DEVFILE_FAULT_CALL],
                        "calls are counted from 1");
  if (fault->list && strcmp (fault->op, DEVFILE_LIST_OPERATION) != 0)
    return fail_member (error, path, devfile_fault_members[DEVFILE_FAULT_LIST],
                        "only " DEVFILE_LIST_OPERATION " returns a list");
  // Taken from the noted members, as input 0 is a valid number and cannot stand for "any".
  fault->any_input = !devfile_members_have (fault->members, DEVFILE_FAULT_INPUT);
  if (!fault->message)
    fault->message = g_strdup_printf ("simulated failure of %s", fault->op);
  return TRUE;
}

static gboolean
read_faults (DevfileJsonReader *reader, DevfileJsonToken token, SimDevice *device, GError **error)
{
  if (token != DEVFILE_JSON_ARRAY)
    return fail (error, devfile_device_members[DEVFILE_DEVICE_FAULTS], "not an array");

  // Shrinking to 0 frees the faults of a "faults" member read before, through the array's free
  // function.
  g_ptr_array_set_size (device->faults, 0);
  while ((token = devfile_json_next (reader)) != DEVFILE_JSON_CLOSE)
    {
      g_autofree gchar *path = g_strdup_printf ("faults[%u]", device->faults->len);
      g_autoptr (DevfileFault) fault = devfile_fault_new (NULL);
      if (!read_object (reader, token, path, devfile_fault_members, read_fault_member, fault,
                        &fault->members, error) ||
          !check_fault (fault, path, error))
        return FALSE;
      // File order matters: sim_fault_hit searches from the front and returns the first fault that
      // matches. Stealing the pointer passes the fault to the array.
      g_ptr_array_add (device->faults, g_steal_pointer (&fault));
    }
  return TRUE;
}

static gboolean
read_system_member (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                    guint member, gpointer target, GError **error)
{
  // The target is the whole device, since the system's values are fields of it and not a struct of
  // their own.
  SimDevice *device = target;
  const gchar *name = devfile_system_members[member];

  switch (member)
    {
    case DEVFILE_SYSTEM_INFO:
      return read_map (reader, token, path, name, FALSE, &device->system_info, error);
    case DEVFILE_SYSTEM_RUNNING:
      return read_boolean (token, path, name, &device->system_running, error);
    case DEVFILE_SYSTEM_START_DELAY:
      return read_uint32 (reader, token, path, name, &device->system_start_delay_ms, error);
    case DEVFILE_SYSTEM_START_TIMEOUT:
    default:
      return read_uint32 (reader, token, path, name, &device->system_start_timeout_ms, error);
    }
}

static gboolean
read_device_member (DevfileJsonReader *reader, DevfileJsonToken token, const gchar *path,
                    guint member, gpointer target, GError **error)
{
  SimDevice *device = target;

  (void) path;
  // The path, "the document", is only for errors about the top level itself; below it, errors
  // start from the member's name, such as inputs[0].
  switch (member)
    {
    case DEVFILE_DEVICE_SYSTEM:
      return read_object (reader, token, devfile_device_members[member], devfile_system_members,
                          read_system_member, device, &device->system_members, error);
    case DEVFILE_DEVICE_INPUTS:
      return read_inputs (reader, token, device, error);
    case DEVFILE_DEVICE_CHANNELS:
      return read_uint32_array (reader, token, NULL, devfile_device_members[member],
                                &device->channels, error);
    case DEVFILE_DEVICE_FAULTS:
    default:
      return read_faults (reader, token, device, error);
    }
}

static gint
compare_ids (gconstpointer a, gconstpointer b)
{
  guint32 x = *(const guint32 *) a, y = *(const guint32 *) b;

  // Compares instead of subtracting, because a difference of two guint32 values need not fit a
  // gint: 4294967295 - 0 could turn into -1 and sort the largest id first.
  return x < y ? -1 : x > y;
}

/* The input ids, unique; the default channel list is made of them. */
static gboolean
check_ids (SimDevice *device, GError **error)
{
  g_autoptr (GArray) ids = g_array_sized_new (FALSE, FALSE, sizeof (guint32),
                                              device->n_inputs);

  // The ids are copied out and sorted apart, so the inputs keep the order of the file.
  for (guint i = 0; i < device->n_inputs; i++)
    g_array_append_val (ids, device->inputs[i].id);
  // Sorting brings equal ids together, so comparing neighbours is enough: 3, 1, 3 becomes 1, 3, 3
  // and fails at index 2.
  g_array_sort (ids, compare_ids);
  for (guint i = 1; i < ids->len; i++)
    if (g_array_index (ids, guint32, i) == g_array_index (ids, guint32, i - 1))
      {
        g_autofree gchar *problem = g_strdup_printf ("the id %u is used twice",
                                                     g_array_index (ids, guint32, i));
        return fail (error, devfile_device_members[DEVFILE_DEVICE_INPUTS], problem);
      }
  // channels is NULL only if the file gave none; an explicit [] is kept as an empty list. The
  // default is every input id in ascending order, and as the member is not noted, it is not
  // written back. This has to wait for the end of the document, where "channels" may follow
  // "inputs".
  if (!device->channels)
    device->channels = g_steal_pointer (&ids);
  return TRUE;
}

// Also fits a device that was read only in part: a missing info map, inputs or channels are
// skipped. Only faults must be set, which read_device does before anything can fail.
void
sim_device_free (SimDevice *device)
{
  g_clear_object (&device->system_info);
  clear_inputs (device);
  g_clear_pointer (&device->channels, g_array_unref);
  g_ptr_array_unref (device->faults);
  g_free (device);
}

static SimDevice *
read_device (DevfileJsonReader *reader, DevfileJsonToken token, GError **error)
{
  g_autoptr (SimDevice) device = g_new0 (SimDevice, 1);
  // Defaults go in before reading, and each member given replaces its own: an empty info map, a
  // running system, a 1000 ms timeout and, from the zeroed struct, no start delay.
  device->system_info = kiv_map_new ();
  device->system_running = TRUE;
  device->system_start_timeout_ms = DEFAULT_START_TIMEOUT_MS;
  device->faults = g_ptr_array_new_with_free_func ((GDestroyNotify) devfile_fault_free);

  // The ids are checked only after a complete read; if either step fails, the partly filled device
  // is released on return.
  if (!read_object (reader, token, "the document", devfile_device_members, read_device_member,
                    device, &device->members, error) ||
      !check_ids (device, error))
    return NULL;
  return g_steal_pointer (&device);
}

SimDevice *
sim_device_parse_text (const gchar *text, gsize length, GError **error)
{
  // The whole text is checked before any of it is read. The reading loops depend on this: they
  // wait for a closing token and do not look for a syntax error or an early end. The depth limit
  // also bounds nested values.
  if (!devfile_json_check (text, length, DEVFILE_MAX_DEPTH, error))
    return NULL;

  // Declared without a value but cleaned up on every return, so nothing may return before the init
  // on the next line.
  g_auto (DevfileJsonReader) reader;
  devfile_json_reader_init (&reader, text, length);
  DevfileJsonToken token = devfile_json_next (&reader);
  if (token == DEVFILE_JSON_END)
    {
      g_set_error_literal (error, KIV_ERROR, SIM_ERROR_FAILED, "empty document");
      return NULL;
    }
  return read_device (&reader, token, error);
}

SimDevice *
sim_device_parse_named_text (const gchar *text, gsize length, const gchar *name,
                             GError **error)
{
  // A local error is used because the caller's may be NULL, and the message must be at hand to be
  // rebuilt.
  g_autoptr (GError) local_error = NULL;
  SimDevice *device = sim_device_parse_text (text, length, &local_error);

  if (local_error)
    {
      // For the name cam.json, an error "inputs[2]: no "id"" becomes "Bad device file cam.json:
      // inputs[2]: no "id"". The result is in the KIV_ERROR domain whichever check failed, and is
      // put on one line since the name or the file's text may hold line breaks.
      g_prefix_error (&local_error, "%s: ", name);
      g_autofree gchar *message = devfile_one_line (local_error->message);
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Bad device file %s", message);
    }
  return device;
}

/* --- writing -------------------------------------------------------------- */

static void
write_uint32_array (DevfileJsonWriter *json, GArray *values)
{
  devfile_json_begin (json, '[');
  // NULL is written as [], which restores a script that was empty in the file.
  for (guint i = 0; values && i < values->len; i++)
    devfile_json_integer (json, g_array_index (values, guint32, i));
  devfile_json_end (json, ']');
}

static void
write_events (DevfileJsonWriter *json, GArray *events)
{
  devfile_json_begin (json, '[');
  for (guint i = 0; events && i < events->len; i++)
    {
      SimEvent *event = &g_array_index (events, SimEvent, i);
      devfile_json_begin (json, '{');
      // Each step takes one member out of a local copy of the set until none is left, so the
      // event's own record stays intact for the next write.
      for (DevfileMembers members = event->members; members;)
        {
          guint member = devfile_members_next (&members);
          devfile_json_key (json, devfile_event_members[member]);
          if (member == DEVFILE_EVENT_DELAY)
            devfile_json_integer (json, event->delay_ms);
          else
            {
              // The line is JSON text already. It is read again and copied token by token, so that
              // it becomes a nested object in the writer's layout and not a quoted string.
              g_auto (DevfileJsonReader) line;
              devfile_json_reader_init (&line, event->line, strlen (event->line));
              devfile_json_copy (&line, devfile_json_next (&line), json);
            }
        }
      devfile_json_end (json, '}');
    }
  devfile_json_end (json, ']');
}

static void
write_input (DevfileJsonWriter *json, SimInput *input)
{
  // May be NULL for an input with only an id and delays. A noted map, crop, script or event list
  // means that its reader allocated the parts, so the cases below use them without a test.
  SimInputParts *parts = input->parts;

  devfile_json_begin (json, '{');
  for (DevfileMembers members = input->members; members;)
    {
      guint member = devfile_members_next (&members);
      guint kind = map_kind (member);
      devfile_json_key (json, devfile_input_members[member]);
      if (kind < SIM_N_MAPS)
        {
          // A map that the file gave is written even when it is empty, in its place among the
          // other members.
          sim_map_write_json (parts->maps[kind], json);
          continue;
        }
      switch (member)
        {
        case DEVFILE_INPUT_ID:
          devfile_json_integer (json, input->id);
          break;
        case DEVFILE_INPUT_CROP:
          devfile_json_begin (json, '[');
          for (guint i = 0; i < G_N_ELEMENTS (parts->crop); i++)
            devfile_json_integer (json, parts->crop[i]);
          devfile_json_end (json, ']');
          break;
        case DEVFILE_INPUT_ROTATION_SCRIPT:
          write_uint32_array (json, parts->rotation_script);
          break;
        case DEVFILE_INPUT_EVENTS:
          write_events (json, parts->events);
          break;
        case DEVFILE_INPUT_START_DELAY:
          devfile_json_integer (json, input->start_delay_ms);
          break;
        case DEVFILE_INPUT_START_TIMEOUT:
        default:
          devfile_json_integer (json, input->start_timeout_ms);
          break;
        }
    }
  /* A map that the file did not give is added once a change has put
   * something into it. */
  for (guint kind = 0; parts && kind < SIM_N_MAPS; kind++)
    if (!devfile_members_have (input->members, map_members[kind]) && parts->maps[kind] &&
        !kiv_map_empty (parts->maps[kind]))
      {
        // Added maps follow the file's own members, in the order of map_members. A file with "id"
        // and "settings" whose input later gets a palette is written with the palette last.
        devfile_json_key (json, devfile_input_members[map_members[kind]]);
        sim_map_write_json (parts->maps[kind], json);
      }
  devfile_json_end (json, '}');
}

static void
write_system (DevfileJsonWriter *json, SimDevice *device)
{
  devfile_json_begin (json, '{');
  // Goes by the noted members, so a system that the file gave without its running state is written
  // without it too, although the device holds the default TRUE.
  for (DevfileMembers members = device->system_members; members;)
    {
      guint member = devfile_members_next (&members);
      devfile_json_key (json, devfile_system_members[member]);
      switch (member)
        {
        case DEVFILE_SYSTEM_INFO:
          sim_map_write_json (device->system_info, json);
          break;
        case DEVFILE_SYSTEM_RUNNING:
          devfile_json_boolean (json, device->system_running);
          break;
        case DEVFILE_SYSTEM_START_DELAY:
          devfile_json_integer (json, device->system_start_delay_ms);
          break;
        case DEVFILE_SYSTEM_START_TIMEOUT:
        default:
          devfile_json_integer (json, device->system_start_timeout_ms);
          break;
        }
    }
  devfile_json_end (json, '}');
}

// Writes the device through text. flush and its data are passed to the writer; with a NULL flush,
// as in sim_device_to_text, the whole document is left in text. The result is that of finishing
// the writer.
gboolean
sim_device_write (SimDevice *device, GString *text, DevfileFlushFunc flush, gpointer data)
{
  DevfileJsonWriter writer;
  DevfileJsonWriter *json = &writer;

  devfile_json_writer_init (json, text, TRUE);
  // Set after the init, which prepares the writer, and before the first output.
  json->flush = flush;
  json->flush_data = data;
  devfile_json_begin (json, '{');
  for (DevfileMembers members = device->members; members;)
    {
      guint member = devfile_members_next (&members);
      devfile_json_key (json, devfile_device_members[member]);
      switch (member)
        {
        case DEVFILE_DEVICE_SYSTEM:
          write_system (json, device);
          break;
        case DEVFILE_DEVICE_INPUTS:
          devfile_json_begin (json, '[');
          // The array order is the file order, and a device without inputs gives [].
          for (guint i = 0; i < device->n_inputs; i++)
            write_input (json, &device->inputs[i]);
          devfile_json_end (json, ']');
          break;
        case DEVFILE_DEVICE_CHANNELS:
          write_uint32_array (json, device->channels);
          break;
        case DEVFILE_DEVICE_FAULTS:
        default:
          devfile_json_begin (json, '[');
          for (guint i = 0; i < device->faults->len; i++)
            devfile_fault_write (g_ptr_array_index (device->faults, i), json);
          devfile_json_end (json, ']');
          break;
        }
    }
  devfile_json_end (json, '}');
  // Goes into the buffer directly, and before the finish, which is the writer's last look at the
  // text.
  g_string_append_c (text, '\n');
  return devfile_json_writer_finish (json);
}

gchar *
sim_device_to_text (SimDevice *device)
{
  GString *text = g_string_new (NULL);

  sim_device_write (device, text, NULL, NULL);
  // Frees the GString but keeps its characters, which the caller then owns and releases with
  // g_free.
  return g_string_free (text, FALSE);
}
