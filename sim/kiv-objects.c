// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-objects.c: the system, input and channel handles and the operations
 * on them. Each operation writes its line to the call log first, so that a
 * call that then fails is logged too, and then asks the faults whether it
 * is to fail. */
#include "kiv-sim-json.h"

#include <string.h>

/* The domain's name is the device file's too: the recorder tells the errors
 * that say something is not there by it. */
GQuark
kiv_error_quark (void)
{
  // GLib keeps the pointer rather than a copy, so the string has to live as long as the process.
  return g_quark_from_static_string (DEVFILE_LIBRARY_ERROR_DOMAIN);
}

// AUTO is negative so that OFF can be 0 and the fixed modes can count up from there.
typedef enum
{
  KIV_WDR_MODE_AUTO = -1,
  KIV_WDR_MODE_OFF = 0,
  KIV_WDR_MODE_LINEAR = 1,
  KIV_WDR_MODE_DOL2 = 2,
  KIV_WDR_MODE_DOL3 = 3,
  KIV_WDR_MODE_DOL4 = 4,
  KIV_WDR_MODE_SENSOR = 5,
} KivWdrMode;

// Registers the enum with GObject. The quoted names are the nicks by which GLib can look a value
// up from text.
G_DEFINE_ENUM_TYPE (KivWdrMode, kiv_wdr_mode,
  G_DEFINE_ENUM_VALUE (KIV_WDR_MODE_AUTO, "auto"),
  G_DEFINE_ENUM_VALUE (KIV_WDR_MODE_OFF, "off"),
  G_DEFINE_ENUM_VALUE (KIV_WDR_MODE_LINEAR, "linear"),
  G_DEFINE_ENUM_VALUE (KIV_WDR_MODE_DOL2, "dol2"),
  G_DEFINE_ENUM_VALUE (KIV_WDR_MODE_DOL3, "dol3"),
  G_DEFINE_ENUM_VALUE (KIV_WDR_MODE_DOL4, "dol4"),
  G_DEFINE_ENUM_VALUE (KIV_WDR_MODE_SENSOR, "sensor"))

struct _KivSystem
{
  // The handle holds no state of its own: what its operations report is read from the process's
  // SimDevice.
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE (KivSystem, kiv_system, G_TYPE_OBJECT)

static void
kiv_system_finalize (GObject *object)
{
  sim_log ("system_free");
  // Chaining up comes last, since the parent's finalize ends the object's life.
  G_OBJECT_CLASS (kiv_system_parent_class)->finalize (object);
}

static void
kiv_system_class_init (KivSystemClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kiv_system_finalize;
}

static void
kiv_system_init (KivSystem *system)
{
  (void) system;
}

struct _KivInput
{
  GObject parent_instance;
  // The number is all that ties the handle to the device. Each operation finds the SimInput by it
  // anew, so no pointer into a device outlives a reread of the file.
  guint32 id;
};

G_DEFINE_FINAL_TYPE (KivInput, kiv_input, G_TYPE_OBJECT)

static void
kiv_input_finalize (GObject *object)
{
  // The id has to be logged before chaining up, while the instance can still be read.
  sim_log ("input_free %u", KIV_INPUT (object)->id);
  G_OBJECT_CLASS (kiv_input_parent_class)->finalize (object);
}

static void
kiv_input_class_init (KivInputClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kiv_input_finalize;
}

static void
kiv_input_init (KivInput *input)
{
  (void) input;
}

struct _KivChannel
{
  GObject parent_instance;
  // Set by channel_new after construction, as the type has no property for it. Freeing a channel
  // logs nothing, unlike a system or an input.
  guint32 type_id;
};

G_DEFINE_FINAL_TYPE (KivChannel, kiv_channel, G_TYPE_OBJECT)

static void
kiv_channel_class_init (KivChannelClass *klass)
{
  (void) klass;
}

static void
kiv_channel_init (KivChannel *channel)
{
  (void) channel;
}

/* The device, or NULL when it cannot be had or a fault fails the call (with
 * or without an error, as the fault says). */
static SimDevice *
begin_call (const gchar *op, gint64 input, GError **error)
{
  SimDevice *device = sim_device_get (error);

  // The fault is asked only once there is a device, so a call that fails for want of one is not
  // counted. NULL may come back with the error unset; callers must go by the result, not by the
  // error.
  return device && !sim_fault_hits (device, op, input, error) ? device : NULL;
}

/* Logs "OP N[ ARGS]" and finds the input's state, or NULL. */
static SimInput *
begin_input_call (KivInput *input, const gchar *op, const gchar *args, GError **error)
{
  // The op text is both the first word of the log line and the name by which faults find the call,
  // so changing it changes both.
  if (args)
    sim_log ("%s %u %s", op, input->id, args);
  else
    sim_log ("%s %u", op, input->id);

  SimDevice *device = begin_call (op, input->id, error);
  return device ? sim_device_find_input (device, input->id, error) : NULL;
}

// Tells whether the thing waited for runs in the device given. It is handed the device of the
// latest refresh and an id, so it must not keep pointers between polls.
typedef gboolean (*RunsFunc) (SimDevice *device, guint32 id);

static gboolean
system_runs (SimDevice *device, guint32 id)
{
  (void) id;
  return device->system_running;
}

static gboolean
input_runs (SimDevice *device, guint32 id)
{
  // The lookup passes no error: an input that is gone counts as not running, and the wait then
  // goes on to its own timeout error.
  SimInput *input = sim_device_find_input (device, id, NULL);

  return input && kiv_map_get_boolean (sim_input_map (input, SIM_MAP_INFO), "running", FALSE);
}

/* Another process may start what is waited for: the file is looked at
 * again every 20 ms until it runs or the time is up. */
static gboolean
wait_until_running (RunsFunc runs, guint32 id, guint32 delay_ms, guint32 timeout_ms,
                    const gchar *what, GError **error)
{
  gint64 start = g_get_monotonic_time ();
  // The cast comes before the multiplication: in 32 bits the product would wrap for timeouts above
  // 4294967 ms.
  gint64 deadline = start + (gint64) timeout_ms * 1000;
  SimDevice *device = sim_device_refresh (error);

  // What already runs at the first look is reported only once delay_ms has passed since the call
  // began: with a delay of 300 and 5 ms spent reading the file, about 295 ms are slept. The
  // timeout plays no part here.
  if (device && runs (device, id))
    {
      sim_sleep_until (start + (gint64) delay_ms * 1000);
      return TRUE;
    }
  // The start delay is not added for something that begins to run during the wait. A timeout of 0
  // skips the loop, so the state is looked at just once, and a failed refresh ends it early.
  while (device && g_get_monotonic_time () < deadline)
    {
      g_usleep (20 * 1000);
      device = sim_device_refresh (error);
      if (device && runs (device, id))
        return TRUE;
    }
  // Without a device the refresh has already set the error, and a second one must not be set over
  // it.
  if (device)
    g_set_error (error, KIV_ERROR, SIM_ERROR_TIMED_OUT, "%s did not start within %u ms",
                 what, timeout_ms);
  return FALSE;
}

KivSystem *
kiv_system_new (GError **error)
{
  sim_log ("system_new");
  // The object is made only when the call succeeds, so a failed call leaves no "system_free" line
  // behind.
  return begin_call ("system_new", -1, error) ? g_object_new (KIV_TYPE_SYSTEM, NULL) : NULL;
}

KivMap *
kiv_system_get_info (KivSystem *system, GError **error)
{
  g_return_val_if_fail (KIV_IS_SYSTEM (system), NULL);

  sim_log ("system_get_info");
  SimDevice *device = begin_call ("system_get_info", -1, error);
  // The caller gets a copy, so what it does to the map leaves the device's own info as it was.
  return device ? sim_map_copy (device->system_info) : NULL;
}

gboolean
kiv_system_wait_for_started (KivSystem *system, GError **error)
{
  g_return_val_if_fail (KIV_IS_SYSTEM (system), FALSE);

  sim_log ("system_wait_for_started");
  SimDevice *device = begin_call ("system_wait_for_started", -1, error);
  // The system has no id, so 0 is passed and system_runs ignores it.
  return device && wait_until_running (system_runs, 0, device->system_start_delay_ms,
                                       device->system_start_timeout_ms, "video system",
                                       error);
}

static KivChannel *
channel_new (guint32 type_id)
{
  KivChannel *channel = g_object_new (KIV_TYPE_CHANNEL, NULL);

  channel->type_id = type_id;
  return channel;
}

/* The input channels for {"key": "input"}; no channel for another query. */
GList *
kiv_channel_get_filtered (KivMap *query, GError **error)
{
  g_return_val_if_fail (KIV_IS_MAP (query), NULL);

  gchar *text = sim_map_print_sorted (query);
  sim_log ("channel_get_filtered %s", text);
  g_free (text);

  /* A fault with "list" fails the call and returns the list all the same. */
  SimDevice *device = sim_device_get (error);
  // sim_fault_hit is used instead of begin_call because the fault itself is needed: its list flag
  // decides whether the channels are returned along with the error. The call is counted before the
  // query is looked at, so a query for something else uses up a fault too.
  const DevfileFault *fault = device ? sim_fault_hit (device, "channel_get_filtered", -1, error)
                                 : NULL;
  // A query without a "key" string gives NULL from the map, which g_strcmp0 takes as different
  // from "input". The result is then an empty list with no error set.
  if (!device || (fault && !fault->list) ||
      g_strcmp0 (kiv_map_get_string (query, "key", NULL, NULL), "input") != 0)
    return NULL;

  GList *channels = NULL;
  // Walking backwards and prepending keeps the device's order without seeking the list's end each
  // time: for ids 3 and 7, 7 is put in first and 3 before it. The test comes before the decrement,
  // so an empty array ends at once without the unsigned index being used.
  for (guint i = device->channels->len; i-- > 0;)
    channels = g_list_prepend (channels, channel_new (g_array_index (device->channels,
                                                                     guint32, i)));
  return channels;
}

KivMap *
kiv_channel_get_info (KivChannel *channel, GError **error)
{
  g_return_val_if_fail (KIV_IS_CHANNEL (channel), NULL);

  sim_log ("channel_get_info %u", channel->type_id);
  // The channel's type id stands where other calls pass the input number, so a fault limited to a
  // number is matched against it.
  if (!begin_call ("channel_get_info", channel->type_id, error))
    return NULL;

  KivMap *info = kiv_map_new ();
  kiv_map_set_uint32 (info, "type.id", channel->type_id);
  return info;
}

KivInput *
kiv_input_new (guint number, GError **error)
{
  sim_log ("input_new %u", number);
  SimDevice *device = begin_call ("input_new", number, error);
  if (!device)
    return NULL;
  // The existence check comes before the object is made, so an unknown number gives no handle and
  // no later "input_free" line.
  if (!sim_device_find_input (device, number, error))
    return NULL;

  KivInput *input = g_object_new (KIV_TYPE_INPUT, NULL);
  input->id = number;
  return input;
}

// Answers from the handle alone: no device is read and no fault is asked, so the call is logged
// but cannot be made to fail.
guint
kiv_input_get_id (KivInput *input)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), 0);

  sim_log ("input_get_id %u", input->id);
  return input->id;
}

// Shared by the four map getters, which differ only in op and kind. An input whose file gives no
// such map yields a copy of the shared empty one, not NULL.
static KivMap *
get_map (KivInput *input, const gchar *op, SimMapKind kind, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), NULL);

  SimInput *state = begin_input_call (input, op, NULL, error);
  return state ? sim_map_copy (sim_input_map (state, kind)) : NULL;
}

KivMap *
kiv_input_get_info (KivInput *input, GError **error)
{
  return get_map (input, "input_get_info", SIM_MAP_INFO, error);
}

KivMap *
kiv_input_get_settings (KivInput *input, GError **error)
{
  return get_map (input, "input_get_settings", SIM_MAP_SETTINGS, error);
}

KivMap *
kiv_input_get_rotation (KivInput *input, GError **error)
{
  return get_map (input, "input_get_rotation", SIM_MAP_ROTATION, error);
}

KivMap *
kiv_input_get_palette (KivInput *input, GError **error)
{
  return get_map (input, "input_get_palette", SIM_MAP_PALETTE, error);
}

/* A fetch that a fault fails takes the pending event as well: one left
 * pending keeps the descriptor readable, and a caller that polls it again
 * would be woken at once, without end. */
KivMap *
kiv_input_get_event (KivInput *input, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), NULL);

  sim_log ("input_get_event %u", input->id);
  // begin_input_call would return the same NULL for a missing device and for a fault, yet only the
  // fault may drop the pending event, so the steps are written out here.
  SimDevice *device = sim_device_get (error);
  if (!device)
    return NULL;
  if (sim_fault_hits (device, "input_get_event", input->id, error))
    {
      sim_events_drop (input->id);
      return NULL;
    }
  SimInput *state = sim_device_find_input (device, input->id, error);
  return state ? sim_events_read (state, error) : NULL;
}

/* Settings that a device reflects elsewhere: the framerate limit and the
 * sensor control in the info map, the input's own rotation key in the
 * rotation map's "default". */
static void
merge_settings (SimInput *input, gpointer data)
{
  // The map still belongs to the caller of kiv_input_set_settings; entries are copied out of it,
  // never taken.
  KivMap *settings = data;
  // Input 0 has the key "rotation", input 2 has "rotation_input2". A plain "rotation" given to
  // input 2 is stored in its settings but leaves its default rotation alone.
  gchar *rotation_key = input->id == 0 ? g_strdup ("rotation")
                                       : g_strdup_printf ("rotation_input%u", input->id);

  for (guint i = 0; i < sim_map_size (settings); i++)
    {
      const gchar *key = sim_map_key (settings, i);
      // Only the keys given are written, so settings that the caller leaves out keep their values.
      sim_map_set_entry (sim_input_edit_map (input, SIM_MAP_SETTINGS), key, settings, i);
      if (strcmp (key, "framerate.max") == 0 || strcmp (key, "sensor.control") == 0)
        sim_map_set_entry (sim_input_edit_map (input, SIM_MAP_INFO), key, settings, i);
      if (strcmp (key, rotation_key) == 0)
        sim_map_set_entry (sim_input_edit_map (input, SIM_MAP_ROTATION), "default", settings, i);
    }
  g_free (rotation_key);
}

static void
replace_palette (SimInput *input, gpointer data)
{
  // The palette is replaced whole, unlike the settings: entries missing from the new map are gone.
  // sim_input_set_map takes the map it is given, hence the copy of the caller's.
  sim_input_set_map (input, SIM_MAP_PALETTE, sim_map_copy (data));
}

void
sim_input_set_running (SimInput *input, gpointer running)
{
  // This is the key that input_runs polls, so a change written by one process ends the wait in
  // another.
  kiv_map_set_boolean (sim_input_edit_map (input, SIM_MAP_INFO), "running", GPOINTER_TO_INT (running));
}

// Gives the text in GVariant form, quoted and escaped, so that an empty string shows as '' and a
// line break cannot split a log line. The text must be UTF-8, and the caller frees the result.
static gchar *
print_string (const gchar *text)
{
  GVariant *value = g_variant_ref_sink (g_variant_new_string (text));
  gchar *printed = g_variant_print (value, FALSE);

  g_variant_unref (value);
  return printed;
}

// Always returns FALSE, so that check_map can report and leave in one statement. The key is
// repaired first, since print_string takes only UTF-8 and the key may be the very text refused.
static gboolean
refuse_text (guint32 id, const gchar *what, const gchar *key, GError **error)
{
  g_autofree gchar *valid = g_utf8_make_valid (key, -1);
  g_autofree gchar *quoted = print_string (valid);

  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Cannot change input %u: %s %s is not UTF-8",
               id, what, quoted);
  return FALSE;
}

/* A device file is UTF-8 text: a key or string that is not would make the
 * file unreadable, and so would a value that GLib's value text of it does
 * not give back, so the change is refused before the file is touched. */
static gboolean
check_map (KivMap *map, guint32 id, const gchar *name, GError **error)
{
  for (guint i = 0; i < sim_map_size (map); i++)
    {
      const gchar *key = sim_map_key (map, i);
      const DevfileValue *value = sim_map_value (map, i);
      g_autoptr (GError) problem = NULL;
      // The key is checked before the value because the later messages print it as it stands.
      if (!g_utf8_validate (key, -1, NULL))
        return refuse_text (id, "the key", key, error);
      if (value->kind == DEVFILE_VALUE_STRING && !g_utf8_validate (value->string, -1, NULL))
        return refuse_text (id, "the value of", key, error);
      // Runs for values of every kind, strings included, and sets problem to the reason that goes
      // into the message.
      if (!devfile_value_check (value, &problem))
        {
          g_autofree gchar *quoted = print_string (key);
          g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                       "Cannot change input %u: the value of %s in its %s would not read back "
                       "from the device file: %s", id, quoted, name, problem->message);
          return FALSE;
        }
    }
  return TRUE;
}

/* Logs the call with the map (the input's map of that name) and writes the
 * change to the device file. */
static gboolean
change_input (KivInput *input, const gchar *op, KivMap *map, const gchar *name,
              SimChangeFunc change, gpointer data, GError **error)
{
  // Start and stop pass no map: their log line then has no arguments and check_map is skipped.
  gchar *text = map ? sim_map_print_sorted (map) : NULL;
  SimInput *state = begin_input_call (input, op, text, error);

  g_free (text);
  // The state found only proves that the input exists. sim_device_change goes by the id, reads the
  // file anew and applies the change to that, so nothing is written unless each earlier step has
  // passed.
  return state && (!map || check_map (map, input->id, name, error)) &&
         sim_device_change (input->id, change, data, error);
}

gboolean
kiv_input_set_settings (KivInput *input, KivMap *settings, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), FALSE);
  g_return_val_if_fail (KIV_IS_MAP (settings), FALSE);

  // The settings go in twice: as the map to log and check, and as the data that merge_settings
  // receives.
  return change_input (input, "input_set_settings", settings,
                       devfile_input_members[DEVFILE_INPUT_SETTINGS], merge_settings, settings,
                       error);
}

gboolean
kiv_input_set_palette (KivInput *input, KivMap *palette, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), FALSE);
  g_return_val_if_fail (KIV_IS_MAP (palette), FALSE);

  return change_input (input, "input_set_palette", palette,
                       devfile_input_members[DEVFILE_INPUT_PALETTE], replace_palette, palette,
                       error);
}

gboolean
kiv_input_start (KivInput *input, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), FALSE);

  // The input is marked as running at once and the call does not wait; the start delay is felt
  // only in kiv_input_wait_for_started. The boolean travels in the pointer itself, so nothing has
  // to be freed.
  return change_input (input, "input_start", NULL, NULL, sim_input_set_running,
                       GINT_TO_POINTER (TRUE), error);
}

gboolean
kiv_input_stop (KivInput *input, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), FALSE);

  return change_input (input, "input_stop", NULL, NULL, sim_input_set_running,
                       GINT_TO_POINTER (FALSE), error);
}

gboolean
kiv_input_wait_for_started (KivInput *input, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), FALSE);

  SimInput *state = begin_input_call (input, "input_wait_for_started", NULL, error);
  if (!state)
    return FALSE;

  gchar *what = g_strdup_printf ("input %u", input->id);
  // Delay and timeout are passed by value, read before the wait first refreshes the device; state
  // is not used after that.
  gboolean started = wait_until_running (input_runs, input->id, state->start_delay_ms,
                                         state->start_timeout_ms, what, error);
  g_free (what);
  return started;
}

gint
kiv_input_get_event_fd (KivInput *input, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), -1);

  SimInput *state = begin_input_call (input, "input_get_event_fd", NULL, error);
  // Failure is -1, because 0 is a possible descriptor.
  return state ? sim_events_get_fd (state, error) : -1;
}

/* The next value of the rotation script, whose last value repeats. */
static guint32
next_scripted_rotation (SimInput *input)
{
  // Kept per input id for the life of the process, so two handles on the same input advance one
  // script together and a new process starts at its beginning.
  static GHashTable *positions; /* id: calls so far */

  if (!positions)
    positions = g_hash_table_new (NULL, NULL);
  // An id not yet in the table gives NULL, which reads as position 0, the first value.
  guint position = GPOINTER_TO_UINT (g_hash_table_lookup (positions,
                                                          GUINT_TO_POINTER (input->id)));
  g_hash_table_insert (positions, GUINT_TO_POINTER (input->id),
                       GUINT_TO_POINTER (position + 1));
  GArray *script = sim_input_rotation_script (input);
  // For a script of 0, 90, 270 the calls give 0, 90, 270, 270 and so on. The script must have at
  // least one value, or len - 1 would wrap; an empty one is held as NULL and never gets here.
  return g_array_index (script, guint32, MIN (position, script->len - 1));
}

guint32
kiv_input_get_default_rotation (KivInput *input, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), 0);

  SimInput *state = begin_input_call (input, "input_get_default_rotation", NULL, error);
  // Failure returns 0, which is also what an input without a stored default gives, so a caller can
  // tell them apart only by the error.
  if (!state)
    return 0;
  if (sim_input_rotation_script (state))
    return next_scripted_rotation (state);

  /* Another process may have set the rotation since the file was read. */
  SimDevice *device = sim_device_refresh (error);
  // The input is looked up again in the refreshed device, since the earlier state belongs to the
  // device as it was before. One that has since gone gives 0 without an error.
  state = device ? sim_device_find_input (device, input->id, NULL) : NULL;
  return state ? kiv_map_get_uint32 (sim_input_map (state, SIM_MAP_ROTATION), "default", 0) : 0;
}

gboolean
kiv_input_get_crop (KivInput *input, guint32 *x, guint32 *y, guint32 *w, guint32 *h,
                    GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), FALSE);

  SimInput *state = begin_input_call (input, "input_get_crop", NULL, error);
  if (!state)
    return FALSE;
  const guint32 *crop = sim_input_crop (state);
  if (!crop)
    {
      devfile_set_not_found (error, DEVFILE_ABSENT_CROP, input->id, NULL);
      return FALSE;
    }

  // The order must match that of the crop array: x, y, width, height. Any pointer may be NULL, and
  // on failure none is written to.
  guint32 *out[] = { x, y, w, h };
  for (guint i = 0; i < G_N_ELEMENTS (out); i++)
    if (out[i])
      *out[i] = crop[i];
  return TRUE;
}

/* A NULL selector is the empty one. */
static gboolean
get_resolution (KivInput *input, const gchar *op, gboolean unrotated, const gchar *selector,
                guint32 *width, guint32 *height, GError **error)
{
  g_return_val_if_fail (KIV_IS_INPUT (input), FALSE);

  gchar *quoted = print_string (selector ? selector : "");
  SimInput *state = begin_input_call (input, op, quoted, error);
  KivMap *resolutions =
    state ? sim_input_map (state, unrotated ? SIM_MAP_RESOLUTION_UNROTATED : SIM_MAP_RESOLUTION)
          : NULL;
  // The size is asked for as a pair of unsigned integers, the type that g_variant_get below
  // unpacks.
  GVariant *size = resolutions ? kiv_map_get_variant (resolutions, selector ? selector : "",
                                                      G_VARIANT_TYPE ("(uu)"))
                               : NULL;

  // Set only when the input was found. Otherwise the earlier failure has set its own error, or a
  // fault has left it unset on purpose, and that must stay so.
  if (state && !size)
    devfile_set_not_found (error, DEVFILE_ABSENT_SELECTOR, input->id, selector ? selector : "");
  g_free (quoted);
  if (!size)
    return FALSE;

  guint32 w, h;
  g_variant_get (size, "(uu)", &w, &h);
  g_variant_unref (size);
  if (width)
    *width = w;
  if (height)
    *height = h;
  return TRUE;
}

gboolean
kiv_input_get_resolution (KivInput *input, const gchar *selector, guint32 *width,
                          guint32 *height, GError **error)
{
  // The flag picks the map and the op names the call, so the two resolution calls can be given
  // separate faults.
  return get_resolution (input, "input_get_resolution", FALSE, selector, width, height,
                         error);
}

gboolean
kiv_input_get_resolution_unrotated (KivInput *input, const gchar *selector, guint32 *width,
                                    guint32 *height, GError **error)
{
  return get_resolution (input, "input_get_resolution_unrotated", TRUE, selector, width,
                         height, error);
}
