// SPDX-License-Identifier: LGPL-2.1-or-later
/* The recording: the system, the channels, each input's maps, crop,
 * resolutions, default rotation and events, written as one device file. */
#include "kiv-record.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

/* --- Maps -------------------------------------------------------------------- */

/* A dump shows text that is not UTF-8 with U+FFFD, as the simulated
 * library does: a key whose dump holds U+FFFD may have other bytes. */
static gboolean
may_stand_for_other_bytes (const gchar *key)
{
  return strstr (key, "\xef\xbf\xbd") != NULL;
}

/* The value under key, as the device file holds it: strings that are not
 * UTF-8 made valid, and reported. FALSE when it cannot be had. */
static gboolean
device_value (KivMap *map, const gchar *key, const gchar *name, DevfileValue *value)
{
  g_autoptr (GVariant) variant = kiv_map_get_variant (map, key, NULL);

  if (!variant)
    {
      g_autofree gchar *quoted = quote (key);
      if (may_stand_for_other_bytes (key))
        note ("%s: the key %s of its JSON dump has no value: its dump may show bytes that are "
              "not UTF-8 as U+FFFD, and the library lists no keys, so its own bytes cannot be "
              "asked for: left out", name, quoted);
      else
        note ("%s: the key %s of its JSON dump has no value: left out", name, quoted);
      return FALSE;
    }
  devfile_value_set_variant (value, variant);
  /* Strings inside another type come out in its text. */
  g_autofree gchar *printed =
    value->kind == DEVFILE_VALUE_VARIANT ? g_variant_print (value->variant, TRUE) : NULL;
  const gchar *text = value->kind == DEVFILE_VALUE_STRING ? value->string : printed;
  if (!text || g_utf8_validate (text, -1, NULL))
    return TRUE;

  g_autofree gchar *quoted = quote (key);
  g_autofree gchar *what = g_strdup_printf ("the value of %s", quoted);
  gchar *valid = device_text (text, name, what);
  if (value->kind == DEVFILE_VALUE_STRING)
    {
      g_free (value->string);
      value->string = valid;
      return TRUE;
    }
  g_autoptr (GVariant) parsed = g_variant_parse (NULL, valid, NULL, NULL, NULL);
  g_free (valid);
  devfile_value_clear (value);
  if (!parsed)
    {
      note ("%s: the value of %s cannot be made UTF-8: left out", name, quoted);
      return FALSE;
    }
  devfile_value_set_variant (value, parsed);
  return TRUE;
}

/* Whether the value reads back from the device file as it is, else said,
 * for a value that GLib's value text cannot give back. */
static gboolean
value_reads_back (const DevfileValue *value, const gchar *key, const gchar *name)
{
  g_autoptr (GError) problem = NULL;

  if (devfile_value_check (value, &problem))
    return TRUE;
  g_autofree gchar *quoted = quote (key);
  note ("%s: the value of %s would not read back from a device file (%s): left out", name,
        quoted, problem->message);
  return FALSE;
}

/* Whether the key comes in the dump for the first time. A key that a dump
 * names twice is written once; one that holds U+FFFD may be another
 * entry's, whose bytes the dump replaced, which is then said. */
static gboolean
is_first_time (GHashTable *seen, const gchar *key, const gchar *name)
{
  if (g_hash_table_add (seen, (gpointer) key))
    return TRUE;
  if (may_stand_for_other_bytes (key))
    {
      g_autofree gchar *quoted = quote (key);
      note ("%s: the key %s comes again in its JSON dump: its dump may show bytes that are not "
            "UTF-8 as U+FFFD, and the library lists no keys, so another entry that it shows so "
            "cannot be asked for: left out", name, quoted);
    }
  return FALSE;
}

/* Writes the map as a JSON object of the device file; FALSE with an error
 * when its keys cannot be had. */
static gboolean
write_map (DevfileJsonWriter *writer, KivMap *map, const gchar *name, GError **error)
{
  g_autoptr (GPtrArray) keys = map_keys (map, name, error);
  if (!keys)
    return FALSE;

  /* The keys are the device's: hashed under the process's own key, so that
   * keys chosen to share one hash do not make each lookup a scan. */
  g_autoptr (GHashTable) seen = g_hash_table_new (devfile_key_hash, g_str_equal);
  devfile_json_begin (writer, '{');
  for (guint i = 0; i < keys->len; i++)
    {
      const gchar *key = keys->pdata[i];
      DevfileValue value;
      if (!is_first_time (seen, key, name) || !device_value (map, key, name, &value))
        continue;
      if (!value_reads_back (&value, key, name))
        {
          devfile_value_clear (&value);
          continue;
        }
      devfile_json_key (writer, key);
      devfile_value_write_json (&value, writer);
      devfile_value_clear (&value);
    }
  devfile_json_end (writer, '}');
  return TRUE;
}

typedef KivMap *(*MapQuery) (KivInput *input, GError **error);

/* One of the input's maps as a member, or a fault; FALSE when its keys
 * cannot be had. The map, when it came, is handed back in *map. */
static gboolean
record_input_map (DevfileJsonWriter *writer, KivInput *input, guint id, const gchar *member,
                  const gchar *op, MapQuery query, KivMap **map, GError **error)
{
  g_autoptr (GError) call_error = NULL;
  g_autoptr (KivMap) got = query (input, &call_error);

  if (call_error || !got)
    {
      add_fault (op, id, 0, call_error);
      return TRUE;
    }
  g_autofree gchar *name = g_strdup_printf ("input %u's %s map", id, member);
  devfile_json_key (writer, member);
  if (!write_map (writer, got, name, error))
    return FALSE;
  if (map)
    *map = g_steal_pointer (&got);
  return TRUE;
}

/* --- Inputs ------------------------------------------------------------------ */

typedef struct
{
  gint64 delay_ms;
  KivMap *event;
} Event;

typedef struct
{
  guint id;
  KivInput *handle;
  GArray *events; /* of Event */
  gint event_fd;
  guint event_calls;
  guint event_fd_calls;
  gboolean watched;
  guint32 default_rotation;
  GError *rotation_error;
} Input;

static void
input_clear (gpointer data)
{
  Input *input = data;

  g_clear_object (&input->handle);
  g_clear_error (&input->rotation_error);
  if (input->events)
    {
      for (guint i = 0; i < input->events->len; i++)
        g_object_unref (g_array_index (input->events, Event, i).event);
      g_array_unref (input->events);
    }
}

typedef gboolean (*ResolutionQuery) (KivInput *input, const gchar *selector, guint32 *width,
                                     guint32 *height, GError **error);

/* The resolutions for the empty selector and the ones given, as a member
 * of selector to pair. A query succeeds when it returns TRUE, as the tool
 * takes it. A selector that fails as the simulated library fails an
 * unknown one is left out. A device file fails every selector of an input
 * alike or none: when none succeeds, the first failure is recorded as the
 * fault of all; failures that it cannot replay are reported. */
static void
record_resolutions (DevfileJsonWriter *writer, const Input *input, const gchar *member,
                    const gchar *op, ResolutionQuery query)
{
  gboolean written = FALSE;
  guint failures = 0;
  g_autoptr (GError) first_failure = NULL;
  for (guint i = 0; i < selectors->len; i++)
    {
      const gchar *selector = selectors->pdata[i];
      guint32 width = 0, height = 0;
      g_autoptr (GError) error = NULL;
      if (query (input->handle, selector, &width, &height, &error))
        {
          if (!written)
            {
              devfile_json_key (writer, member);
              devfile_json_begin (writer, '{');
              written = TRUE;
            }
          g_autofree gchar *where = g_strdup_printf ("input %u's %s", input->id, member);
          g_autofree gchar *key = device_text (selector, where, "the selector");
          devfile_json_key (writer, key);
          devfile_json_begin (writer, '[');
          devfile_json_integer (writer, width);
          devfile_json_integer (writer, height);
          devfile_json_end (writer, ']');
          continue;
        }
      if (devfile_is_not_found (error, DEVFILE_ABSENT_SELECTOR, input->id, selector))
        continue;
      if (failures++ == 0)
        first_failure = g_steal_pointer (&error);
    }
  if (written)
    devfile_json_end (writer, '}');
  if (failures == 0)
    return;
  if (written)
    note ("input %u: %s failed for %u selectors but not for all, which a device file cannot "
          "replay: they fail as unknown selectors", input->id, op, failures);
  else
    {
      if (failures > 1)
        note ("input %u: %s failed for %u selectors: each fails as the first", input->id, op,
              failures);
      add_fault (op, input->id, 0, first_failure);
    }
}

/* The crop, as the tool takes it: there when the query returns TRUE. */
static void
record_crop (DevfileJsonWriter *writer, const Input *input)
{
  guint32 x = 0, y = 0, w = 0, h = 0;
  g_autoptr (GError) error = NULL;

  if (kiv_input_get_crop (input->handle, &x, &y, &w, &h, &error))
    {
      devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_CROP]);
      devfile_json_begin (writer, '[');
      devfile_json_integer (writer, x);
      devfile_json_integer (writer, y);
      devfile_json_integer (writer, w);
      devfile_json_integer (writer, h);
      devfile_json_end (writer, ']');
      return;
    }
  if (!devfile_is_not_found (error, DEVFILE_ABSENT_CROP, input->id, NULL))
    add_fault ("input_get_crop", input->id, 0, error);
}

/* The default rotation is the rotation map's "default" unless the device
 * file has a script: one is written only when the two differ, so that a
 * replayed change of the rotation still shows. */
static void
record_default_rotation (DevfileJsonWriter *writer, const Input *input, KivMap *rotation)
{
  guint32 value = input->default_rotation;

  if (input->rotation_error)
    {
      add_fault ("input_get_default_rotation", input->id, 0, input->rotation_error);
      return;
    }
  if (value == (rotation ? kiv_map_get_uint32 (rotation, "default", 0) : 0))
    return;
  devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_ROTATION_SCRIPT]);
  devfile_json_begin (writer, '[');
  devfile_json_integer (writer, value);
  devfile_json_end (writer, ']');
}

/* Scripted events: each event is written as one compact line first, as
 * the simulated library sends it, to see that it fits on one; then that
 * line is copied into the document. */
static gboolean
record_events (DevfileJsonWriter *writer, const Input *input, GError **error)
{
  if (!input->events || input->events->len == 0)
    return TRUE;
  devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_EVENTS]);
  devfile_json_begin (writer, '[');
  for (guint i = 0; i < input->events->len; i++)
    {
      const Event *event = &g_array_index (input->events, Event, i);
      g_autofree gchar *name = g_strdup_printf ("input %u's event %u", input->id, i + 1);
      g_autoptr (GString) line = g_string_new (NULL);
      DevfileJsonWriter line_writer;
      devfile_json_writer_init (&line_writer, line, FALSE);
      if (!write_map (&line_writer, event->event, name, error))
        return FALSE;
      if (line->len > DEVFILE_MAX_EVENT_LINE)
        {
          note ("%s has %" G_GSIZE_FORMAT " bytes as a line, more than the %d that an event "
                "may have: left out", name, line->len, DEVFILE_MAX_EVENT_LINE);
          continue;
        }
      devfile_json_begin (writer, '{');
      devfile_json_key (writer, devfile_event_members[DEVFILE_EVENT_DELAY]);
      devfile_json_integer (writer, event->delay_ms);
      devfile_json_key (writer, devfile_event_members[DEVFILE_EVENT_EVENT]);
      g_auto (DevfileJsonReader) reader;
      devfile_json_reader_init (&reader, line->str, line->len);
      devfile_json_copy (&reader, devfile_json_next (&reader), writer);
      devfile_json_end (writer, '}');
    }
  devfile_json_end (writer, ']');
  return TRUE;
}

static gboolean
record_input (DevfileJsonWriter *writer, const Input *input, GError **error)
{
  g_autoptr (KivMap) rotation = NULL;

  devfile_json_begin (writer, '{');
  devfile_json_key (writer, devfile_input_members[DEVFILE_INPUT_ID]);
  devfile_json_integer (writer, input->id);
  if (!record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_INFO], "input_get_info",
                         kiv_input_get_info, NULL, error) ||
      !record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_SETTINGS], "input_get_settings",
                         kiv_input_get_settings, NULL, error) ||
      !record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_ROTATION], "input_get_rotation",
                         kiv_input_get_rotation, &rotation, error) ||
      !record_input_map (writer, input->handle, input->id,
                         devfile_input_members[DEVFILE_INPUT_PALETTE], "input_get_palette",
                         kiv_input_get_palette, NULL, error))
    return FALSE;
  record_crop (writer, input);
  record_resolutions (writer, input, devfile_input_members[DEVFILE_INPUT_RESOLUTION],
                      "input_get_resolution",
                      kiv_input_get_resolution);
  record_resolutions (writer, input, devfile_input_members[DEVFILE_INPUT_RESOLUTION_UNROTATED],
                      "input_get_resolution_unrotated",
                      kiv_input_get_resolution_unrotated);
  record_default_rotation (writer, input, rotation);
  if (!record_events (writer, input, error))
    return FALSE;
  devfile_json_end (writer, '}');
  return TRUE;
}

/* --- Channels and inputs ----------------------------------------------------- */

/* Opens input id for recording, once: an input that the device cannot open
 * is recorded as such (attempted keeps the ids tried). A device file's
 * input is the number it is opened with: one that names itself otherwise
 * is reported. */
static void
open_input (GArray *inputs, GHashTable *attempted, guint id)
{
  g_autoptr (GError) error = NULL;

  if (!g_hash_table_add (attempted, GUINT_TO_POINTER (id)))
    return;
  KivInput *handle = kiv_input_new (id, &error);
  if (handle && !error)
    {
      Input input = { .id = id, .handle = handle, .event_fd = -1 };
      g_array_append_val (inputs, input);
      guint own_id = kiv_input_get_id (handle);
      if (own_id != id)
        note ("input %u: it gives its number as %u, which a device file cannot hold: "
              "recorded as %u", id, own_id, id);
      return;
    }
  g_clear_object (&handle);
  if (!devfile_is_not_found (error, DEVFILE_ABSENT_INPUT, id, NULL))
    add_fault ("input_new", id, 0, error);
}

/* A channel whose info cannot be had: its place in the list, and why. */
typedef struct
{
  guint position;
  GError *error;
} FailedChannel;

static void
failed_channel_clear (gpointer data)
{
  g_clear_error (&((FailedChannel *) data)->error);
}

/* The type.id of each channel that the query for inputs returns, into
 * channels, opening each input named; FALSE when the query returned no
 * list (its failure recorded as a fault). A list that comes with an error
 * is used, as the tool uses it, and the fault recorded as one that returns
 * its list. So is info that comes with an error; a channel whose info
 * cannot be had is kept in failed, to be given an id of its own. */
static gboolean
record_channels (GArray *channels, GArray *inputs, GHashTable *attempted, GArray *failed)
{
  g_autoptr (KivMap) query = kiv_map_new ();
  g_autoptr (GError) error = NULL;

  kiv_map_set_string (query, "key", "input");
  GList *list = kiv_channel_get_filtered (query, &error);
  if (error)
    {
      DevfileFault *fault = add_fault (DEVFILE_LIST_OPERATION, -1, 0, error);
      if (!list)
        return FALSE;
      fault->list = TRUE;
      devfile_members_add (&fault->members, DEVFILE_FAULT_LIST);
    }
  guint position = 0;
  for (GList *item = list; item; item = item->next)
    {
      g_autoptr (GError) info_error = NULL;
      g_autoptr (KivMap) info = kiv_channel_get_info (item->data, &info_error);
      guint id = 0;
      position++;
      if (!info)
        {
          FailedChannel channel = { channels->len, g_steal_pointer (&info_error) };
          g_array_append_val (failed, channel);
        }
      else
        {
          if (info_error)
            note ("channel %u: its info came with an error, which a device file cannot "
                  "hold: the info is recorded as the tool uses it, the error left out: %s",
                  position, info_error->message);
          g_autoptr (GVariant) type_id =
            kiv_map_get_variant (info, "type.id", G_VARIANT_TYPE_UINT32);
          /* As the tool reads it. */
          id = kiv_map_get_uint32 (info, "type.id", 1);
          if (!type_id)
            note ("channel %u: its info has no uint32 \"type.id\": recorded as 1, as the tool "
                  "reads it", position);
          open_input (inputs, attempted, id);
        }
      g_array_append_val (channels, id);
    }
  g_list_free_full (list, g_object_unref);
  return TRUE;
}

/* Gives each channel whose info could not be had an id that no other
 * channel and no input tried uses, from the top of the range down, and
 * records its fault under that id. */
static void
record_failed_channels (GArray *channels, GArray *failed, GHashTable *attempted)
{
  g_autoptr (GHashTable) used = g_hash_table_new (NULL, NULL);
  guint next_id = G_MAXUINT32;

  for (guint i = 0; i < channels->len; i++)
    g_hash_table_add (used, GUINT_TO_POINTER (g_array_index (channels, guint, i)));
  for (guint i = 0; i < failed->len; i++)
    {
      FailedChannel *channel = &g_array_index (failed, FailedChannel, i);
      while (g_hash_table_contains (used, GUINT_TO_POINTER (next_id)) ||
             g_hash_table_contains (attempted, GUINT_TO_POINTER (next_id)))
        next_id--;
      g_array_index (channels, guint, channel->position) = next_id;
      add_fault ("channel_get_info", next_id, 0, channel->error);
      next_id--;
    }
}

/* --- Events ---------------------------------------------------------------------- */

static gint64
elapsed_ms (gint64 start)
{
  return (g_get_monotonic_time () - start) / 1000;
}

/* Asks for the input's event descriptor, as the tool does before each wait;
 * a failure is recorded as the fault of that call, and ends the watch. */
static void
ask_event_fd (Input *input)
{
  g_autoptr (GError) error = NULL;

  input->event_fd_calls++;
  input->event_fd = kiv_input_get_event_fd (input->handle, &error);
  if (error || input->event_fd < 0)
    {
      /* A first call that fails is taken for all. */
      add_fault ("input_get_event_fd", input->id,
                 input->event_fd_calls > 1 ? input->event_fd_calls : 0, error);
      input->watched = FALSE;
    }
}

/* Takes the input's next event after poll said one is there. A fetch that
 * gives no event is recorded at its call, with an empty event at that
 * time, so that the replay is woken then and makes the same fetch. One
 * that fails with an error ends the watch on the input, as it ends the
 * tool's; one that gives nothing without an error, which the tool passes
 * over, does not. */
static void
take_event (Input *input, gint64 start)
{
  g_autoptr (GError) error = NULL;
  KivMap *event = kiv_input_get_event (input->handle, &error);

  input->event_calls++;
  if (error)
    {
      g_clear_object (&event);
      add_fault ("input_get_event", input->id, input->event_calls, error);
      input->watched = FALSE;
    }
  else if (!event)
    add_empty_fetch (input->id, input->event_calls);
  if (!event)
    event = kiv_map_new ();
  Event recorded = { elapsed_ms (start), event };
  g_array_append_val (input->events, recorded);
  if (input->watched)
    ask_event_fd (input);
}

/* Watches every input's events for event_seconds, delays counted from the
 * time that every input's event channel is open. */
static void
watch_events (GArray *inputs)
{
  g_autoptr (GArray) fds = g_array_new (FALSE, TRUE, sizeof (struct pollfd));

  for (guint i = 0; i < inputs->len; i++)
    {
      Input *input = &g_array_index (inputs, Input, i);
      input->events = g_array_new (FALSE, FALSE, sizeof (Event));
      input->watched = TRUE;
      ask_event_fd (input);
    }

  note ("recording events for %g s", event_seconds);
  gint64 start = g_get_monotonic_time ();
  gint64 end_ms = (gint64) (event_seconds * 1000);
  for (gint64 left; (left = end_ms - elapsed_ms (start)) > 0;)
    {
      g_array_set_size (fds, inputs->len);
      for (guint i = 0; i < inputs->len; i++)
        {
          const Input *input = &g_array_index (inputs, Input, i);
          struct pollfd watch = { input->watched ? input->event_fd : -1, POLLIN, 0 };
          g_array_index (fds, struct pollfd, i) = watch;
        }
      struct pollfd *polled = &g_array_index (fds, struct pollfd, 0);
      int ready = poll (polled, fds->len, (int) MIN (left, G_MAXINT));
      if (ready < 0 && errno != EINTR)
        break;
      for (guint i = 0; ready > 0 && i < fds->len; i++)
        if (polled[i].fd >= 0 && polled[i].revents)
          take_event (&g_array_index (inputs, Input, i), start);
    }
}

/* --- The device file ----------------------------------------------------------- */

/* Writes the system's info map, or records its fault. */
static gboolean
record_system (DevfileJsonWriter *writer, KivSystem *system, GError **error)
{
  g_autoptr (GError) call_error = NULL;
  g_autoptr (KivMap) info = kiv_system_get_info (system, &call_error);

  if (call_error || !info)
    {
      add_fault ("system_get_info", -1, 0, call_error);
      return TRUE;
    }
  devfile_json_key (writer, devfile_device_members[DEVFILE_DEVICE_SYSTEM]);
  devfile_json_begin (writer, '{');
  devfile_json_key (writer, devfile_system_members[DEVFILE_SYSTEM_INFO]);
  if (!write_map (writer, info, "the system's info map", error))
    return FALSE;
  devfile_json_end (writer, '}');
  return TRUE;
}

gboolean
record_device (GString *text, guint *input_count, GError **error)
{
  DevfileJsonWriter writer;
  g_autoptr (GError) call_error = NULL;

  devfile_json_writer_init (&writer, text, TRUE);
  devfile_json_begin (&writer, '{');
  g_autoptr (KivSystem) system = kiv_system_new (&call_error);
  if (call_error || !system)
    {
      /* Nothing else can be had; the device fails as it did. */
      add_fault ("system_new", -1, 0, call_error);
      write_faults (&writer);
      devfile_json_end (&writer, '}');
      g_string_append_c (text, '\n');
      *input_count = 0;
      return TRUE;
    }

  g_autoptr (GArray) channels = g_array_new (FALSE, FALSE, sizeof (guint));
  g_autoptr (GArray) inputs = g_array_new (FALSE, FALSE, sizeof (Input));
  g_autoptr (GHashTable) attempted = g_hash_table_new (NULL, NULL);
  g_array_set_clear_func (inputs, input_clear);
  g_autoptr (GArray) failed = g_array_new (FALSE, FALSE, sizeof (FailedChannel));
  g_array_set_clear_func (failed, failed_channel_clear);
  gboolean have_channels = record_channels (channels, inputs, attempted, failed);
  for (guint i = 0; i < extra_inputs->len; i++)
    open_input (inputs, attempted, g_array_index (extra_inputs, guint, i));
  record_failed_channels (channels, failed, attempted);
  if (event_seconds > 0)
    watch_events (inputs);
  /* The default rotations are asked for before anything else is read: a
   * library may look at the device afresh for them (the simulated one does,
   * since another process may change a rotation), and the rest is then read
   * from that one state, not partly from the state before the events. */
  for (guint i = 0; i < inputs->len; i++)
    {
      Input *input = &g_array_index (inputs, Input, i);
      input->default_rotation =
        kiv_input_get_default_rotation (input->handle, &input->rotation_error);
    }

  if (!record_system (&writer, system, error))
    return FALSE;
  devfile_json_key (&writer, devfile_device_members[DEVFILE_DEVICE_INPUTS]);
  devfile_json_begin (&writer, '[');
  for (guint i = 0; i < inputs->len; i++)
    if (!record_input (&writer, &g_array_index (inputs, Input, i), error))
      return FALSE;
  devfile_json_end (&writer, ']');
  if (have_channels)
    {
      devfile_json_key (&writer, devfile_device_members[DEVFILE_DEVICE_CHANNELS]);
      devfile_json_begin (&writer, '[');
      for (guint i = 0; i < channels->len; i++)
        devfile_json_integer (&writer, g_array_index (channels, guint, i));
      devfile_json_end (&writer, ']');
    }
  if (faults->len > 0)
    write_faults (&writer);
  devfile_json_end (&writer, '}');
  g_string_append_c (text, '\n');
  *input_count = inputs->len;
  return TRUE;
}
