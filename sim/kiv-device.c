// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-device.c: the device file, read once per process and written back on
 * every change under a lock, so that concurrent processes see one device. */
#include "kiv-sim-private.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

static const gchar *const map_names[SIM_N_MAPS] = { "info", "settings", "rotation", "palette" };

static const gchar *const device_members[] = { "system", "inputs", "channels", "faults", NULL };
static const gchar *const system_members[] = {
  "info", "running", "start_delay_ms", "start_timeout_ms", NULL
};
static const gchar *const input_members[] = {
  "id", "info", "settings", "rotation", "palette", "crop", "resolution",
  "resolution_unrotated", "rotation_script", "events", "start_delay_ms",
  "start_timeout_ms", NULL
};
static const gchar *const event_members[] = { "delay_ms", "event", NULL };
static const gchar *const fault_members[] = {
  "op", "input", "call", "error", "message", "code", NULL
};

#define DEFAULT_START_TIMEOUT_MS 1000

/* Problems in the document: "PATH: PROBLEM". */
static gboolean
fail (GError **error, const gchar *path, const gchar *problem)
{
  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "%s: %s", path, problem);
  return FALSE;
}

static gchar *
element_path (const gchar *path, guint index)
{
  return g_strdup_printf ("%s[%u]", path, index);
}

/* The object in node, or NULL with an error. */
static JsonObject *
get_object (JsonNode *node, const gchar *path, const gchar *const *known, GError **error)
{
  if (!JSON_NODE_HOLDS_OBJECT (node))
    {
      fail (error, path, "not an object");
      return NULL;
    }

  JsonObject *object = json_node_get_object (node);
  g_autoptr (GList) members = json_object_get_members (object);
  for (GList *l = members; l; l = l->next)
    if (!g_strv_contains (known, l->data))
      {
        g_autofree gchar *problem = g_strdup_printf ("unknown member \"%s\"",
                                                     (const gchar *) l->data);
        fail (error, path, problem);
        return NULL;
      }
  return object;
}

static JsonArray *
get_array (JsonNode *node, const gchar *path, GError **error)
{
  if (!JSON_NODE_HOLDS_ARRAY (node))
    {
      fail (error, path, "not an array");
      return NULL;
    }
  return json_node_get_array (node);
}

static gboolean
fail_member (GError **error, const gchar *path, const gchar *member, const gchar *problem)
{
  g_autofree gchar *where = sim_json_path (path, member);

  return fail (error, where, problem);
}

/* The member's node when it is absent (NULL) or a JSON value of the type. */
static gboolean
find_value (JsonObject *object, const gchar *path, const gchar *member, GType type,
            const gchar *problem, JsonNode **node, GError **error)
{
  *node = json_object_get_member (object, member);
  if (*node && !(JSON_NODE_HOLDS_VALUE (*node) && json_node_get_value_type (*node) == type))
    return fail_member (error, path, member, problem);
  return TRUE;
}

/* The readers of optional members leave value untouched when the member is
 * absent. */
static gboolean
read_uint32 (JsonObject *object, const gchar *path, const gchar *member,
             guint32 *value, GError **error)
{
  JsonNode *node = json_object_get_member (object, member);

  if (node && !sim_json_get_uint32 (node, value))
    return fail_member (error, path, member, "not an integer from 0 to 4294967295");
  return TRUE;
}

static gboolean
read_boolean (JsonObject *object, const gchar *path, const gchar *member,
              gboolean *value, GError **error)
{
  JsonNode *node;

  if (!find_value (object, path, member, G_TYPE_BOOLEAN, "not true or false", &node, error))
    return FALSE;
  if (node)
    *value = json_node_get_boolean (node);
  return TRUE;
}

static gboolean
read_string (JsonObject *object, const gchar *path, const gchar *member,
             const gchar **value, GError **error)
{
  JsonNode *node;

  if (!find_value (object, path, member, G_TYPE_STRING, "not a string", &node, error))
    return FALSE;
  if (node)
    *value = json_node_get_string (node);
  return TRUE;
}

/* An absent map is an empty one. */
static gboolean
read_map (JsonObject *object, const gchar *path, const gchar *member, KivMap **map,
          GError **error)
{
  JsonNode *node = json_object_get_member (object, member);
  if (!node)
    {
      *map = kiv_map_new ();
      return TRUE;
    }

  *map = sim_map_from_json (node, path, member, error);
  return *map != NULL;
}

/* An array of integers from 0 to 4294967295; absent: left NULL. */
static gboolean
read_uint32_array (JsonObject *object, const gchar *path, const gchar *member,
                   GArray **values, GError **error)
{
  JsonNode *node = json_object_get_member (object, member);
  if (!node)
    return TRUE;

  g_autofree gchar *where = sim_json_path (path, member);
  JsonArray *array = get_array (node, where, error);
  if (!array)
    return FALSE;

  guint length = json_array_get_length (array);
  g_autoptr (GArray) read = g_array_sized_new (FALSE, FALSE, sizeof (guint32), length);
  for (guint i = 0; i < length; i++)
    {
      guint32 value;
      if (!sim_json_get_uint32 (json_array_get_element (array, i), &value))
        {
          g_autofree gchar *element = element_path (where, i);
          return fail (error, element, "not an integer from 0 to 4294967295");
        }
      g_array_append_val (read, value);
    }
  *values = g_steal_pointer (&read);
  return TRUE;
}

/* A selector map whose every value is a pair [width, height]. */
static gboolean
read_resolutions (JsonObject *object, const gchar *path, const gchar *member,
                  KivMap **map, GError **error)
{
  if (!read_map (object, path, member, map, error))
    return FALSE;
  for (guint i = 0; i < sim_map_size (*map); i++)
    if (!g_variant_is_of_type (sim_map_value (*map, i), G_VARIANT_TYPE ("(uu)")))
      {
        g_autofree gchar *where = sim_json_path (path, member);
        g_autofree gchar *selector = g_strdup_printf ("%s[\"%s\"]", where,
                                                      sim_map_key (*map, i));
        return fail (error, selector, "not [width, height]");
      }
  return TRUE;
}

static void
clear_event (gpointer data)
{
  g_free (((SimEvent *) data)->line);
}

/* Keeps the events ordered by delay, those of equal delay in file order. */
static void
insert_event (GArray *events, SimEvent *event)
{
  guint position = events->len;

  while (position > 0 && g_array_index (events, SimEvent, position - 1).delay_ms > event->delay_ms)
    position--;
  g_array_insert_val (events, position, *event);
}

static gboolean
read_event (JsonNode *node, const gchar *path, GArray *events, GError **error)
{
  JsonObject *object = get_object (node, path, event_members, error);
  SimEvent event = { 0, NULL };

  if (!object || !read_uint32 (object, path, "delay_ms", &event.delay_ms, error))
    return FALSE;

  JsonNode *map_node = json_object_get_member (object, "event");
  if (!map_node)
    return fail (error, path, "no \"event\"");
  /* Sent, and written back, as the typing rule writes the map, so that it
   * reads back to the same values. */
  g_autoptr (KivMap) map = sim_map_from_json (map_node, path, "event", error);
  if (!map)
    return FALSE;
  JsonNode *typed = sim_map_to_json (map);
  g_autofree gchar *line = json_to_string (typed, FALSE);
  json_object_set_member (object, "event", typed);
  /* Each line goes into a FIFO with one write, whole or not at all. */
  if (strlen (line) >= PIPE_BUF)
    {
      g_autofree gchar *problem = g_strdup_printf ("longer than %d bytes as one line",
                                                   PIPE_BUF - 1);
      return fail_member (error, path, "event", problem);
    }
  event.line = g_steal_pointer (&line);
  insert_event (events, &event);
  return TRUE;
}

/* Absent: left NULL, as most inputs of a large device have no events. */
static gboolean
read_events (JsonObject *object, const gchar *path, GArray **events, GError **error)
{
  JsonNode *node = json_object_get_member (object, "events");
  if (!node)
    return TRUE;

  g_autofree gchar *where = sim_json_path (path, "events");
  JsonArray *array = get_array (node, where, error);
  if (!array)
    return FALSE;
  *events = g_array_new (FALSE, FALSE, sizeof (SimEvent));
  g_array_set_clear_func (*events, clear_event);
  for (guint i = 0; i < json_array_get_length (array); i++)
    {
      g_autofree gchar *element = element_path (where, i);
      if (!read_event (json_array_get_element (array, i), element, *events, error))
        return FALSE;
    }
  return TRUE;
}

static gboolean
read_crop (JsonObject *object, const gchar *path, SimInput *input, GError **error)
{
  g_autoptr (GArray) crop = NULL;

  if (!read_uint32_array (object, path, "crop", &crop, error))
    return FALSE;
  if (!crop)
    return TRUE;
  if (crop->len != 4)
    return fail_member (error, path, "crop", "not [x, y, w, h]");
  memcpy (input->crop, crop->data, sizeof input->crop);
  input->has_crop = TRUE;
  return TRUE;
}

static void
free_input (gpointer data)
{
  SimInput *input = data;

  for (guint i = 0; i < SIM_N_MAPS; i++)
    g_clear_object (&input->maps[i]);
  g_clear_object (&input->resolution);
  g_clear_object (&input->resolution_unrotated);
  g_clear_pointer (&input->rotation_script, g_array_unref);
  g_clear_pointer (&input->events, g_array_unref);
  g_free (input);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC (SimInput, free_input)

/* The readers of list elements return gpointer, the element type of
 * read_list. */
static gpointer
read_input (JsonNode *node, const gchar *path, GError **error)
{
  JsonObject *object = get_object (node, path, input_members, error);
  if (!object)
    return NULL;
  if (!json_object_has_member (object, "id"))
    {
      fail (error, path, "no \"id\"");
      return NULL;
    }

  g_autoptr (SimInput) input = g_new0 (SimInput, 1);
  input->start_timeout_ms = DEFAULT_START_TIMEOUT_MS;

  if (!read_uint32 (object, path, "id", &input->id, error))
    return NULL;
  for (guint i = 0; i < SIM_N_MAPS; i++)
    if (!read_map (object, path, map_names[i], &input->maps[i], error))
      return NULL;
  if (!read_crop (object, path, input, error) ||
      !read_resolutions (object, path, "resolution", &input->resolution, error) ||
      !read_resolutions (object, path, "resolution_unrotated", &input->resolution_unrotated,
                         error) ||
      !read_uint32_array (object, path, "rotation_script", &input->rotation_script, error) ||
      !read_events (object, path, &input->events, error) ||
      !read_uint32 (object, path, "start_delay_ms", &input->start_delay_ms, error) ||
      !read_uint32 (object, path, "start_timeout_ms", &input->start_timeout_ms, error))
    return NULL;
  if (input->rotation_script && input->rotation_script->len == 0)
    g_clear_pointer (&input->rotation_script, g_array_unref);
  return g_steal_pointer (&input);
}

static void
free_fault (gpointer data)
{
  SimFault *fault = data;

  g_free (fault->message);
  g_free (fault);
}

static gpointer
read_fault (JsonNode *node, const gchar *path, GError **error)
{
  JsonObject *object = get_object (node, path, fault_members, error);
  const gchar *op = NULL, *message = NULL;
  guint32 code = 1;
  SimFault fault = { .error = TRUE };

  if (!object || !read_string (object, path, "op", &op, error) ||
      !read_uint32 (object, path, "input", &fault.input, error) ||
      !read_uint32 (object, path, "call", &fault.call, error) ||
      !read_boolean (object, path, "error", &fault.error, error) ||
      !read_string (object, path, "message", &message, error) ||
      !read_uint32 (object, path, "code", &code, error))
    return NULL;
  if (!op)
    {
      fail (error, path, "no \"op\"");
      return NULL;
    }

  if (!sim_is_operation (op))
    {
      fail_member (error, path, "op", "no operation that can fail");
      return NULL;
    }
  if (fault.call == 0 && json_object_has_member (object, "call"))
    {
      fail_member (error, path, "call", "calls are counted from 1");
      return NULL;
    }
  if (code > G_MAXINT)
    {
      fail_member (error, path, "code", "too large");
      return NULL;
    }

  SimFault *result = g_memdup2 (&fault, sizeof fault);
  result->op = g_intern_string (op);
  result->any_input = !json_object_has_member (object, "input");
  result->code = (gint) code;
  result->message = message ? g_strdup (message)
                            : g_strdup_printf ("simulated failure of %s", op);
  return result;
}

/* Reads each element of the array member with read_element into items.
 * With consume, each element is released from the document once read, so
 * that a device that keeps no document never holds it whole beside all of
 * its typed elements. */
static gboolean
read_list (JsonObject *object, const gchar *member,
           gpointer (*read_element) (JsonNode *, const gchar *, GError **),
           gboolean consume, GPtrArray *items, GError **error)
{
  JsonNode *node = json_object_get_member (object, member);
  if (!node)
    return TRUE;

  JsonArray *array = get_array (node, member, error);
  if (!array)
    return FALSE;
  for (guint i = 0; i < json_array_get_length (array); i++)
    {
      g_autofree gchar *where = element_path (member, i);
      JsonNode *element = json_array_get_element (array, i);
      gpointer item = read_element (element, where, error);
      if (!item)
        return FALSE;
      g_ptr_array_add (items, item);
      if (consume)
        json_node_init_null (element);
    }
  return TRUE;
}

static gboolean
read_system (JsonObject *root, SimDevice *device, GError **error)
{
  JsonNode *node = json_object_get_member (root, "system");
  if (!node)
    {
      device->system_info = kiv_map_new ();
      return TRUE;
    }

  JsonObject *object = get_object (node, "system", system_members, error);
  device->system_json = object;
  return object && read_map (object, "system", "info", &device->system_info, error) &&
         read_boolean (object, "system", "running", &device->system_running, error) &&
         read_uint32 (object, "system", "start_delay_ms", &device->system_start_delay_ms,
                      error) &&
         read_uint32 (object, "system", "start_timeout_ms",
                      &device->system_start_timeout_ms, error);
}

static gint
compare_ids (gconstpointer a, gconstpointer b)
{
  guint32 x = *(const guint32 *) a, y = *(const guint32 *) b;

  return x < y ? -1 : x > y;
}

/* The input ids, unique; the default channel list is made of them. */
static gboolean
check_ids (SimDevice *device, GError **error)
{
  g_autoptr (GArray) ids = g_array_sized_new (FALSE, FALSE, sizeof (guint32),
                                              device->inputs->len);

  for (guint i = 0; i < device->inputs->len; i++)
    g_array_append_val (ids, ((SimInput *) g_ptr_array_index (device->inputs, i))->id);
  g_array_sort (ids, compare_ids);
  for (guint i = 1; i < ids->len; i++)
    if (g_array_index (ids, guint32, i) == g_array_index (ids, guint32, i - 1))
      {
        g_autofree gchar *problem = g_strdup_printf ("the id %u is used twice",
                                                     g_array_index (ids, guint32, i));
        return fail (error, "inputs", problem);
      }
  if (!device->channels)
    device->channels = g_steal_pointer (&ids);
  return TRUE;
}

void
sim_device_free (SimDevice *device)
{
  g_clear_pointer (&device->root, json_node_unref);
  g_clear_object (&device->system_info);
  g_ptr_array_unref (device->inputs);
  g_clear_pointer (&device->channels, g_array_unref);
  g_ptr_array_unref (device->faults);
  g_free (device);
}

/* Each input to its object in the document, for a change to write back. */
static void
link_inputs (JsonObject *object, SimDevice *device)
{
  if (device->inputs->len == 0)
    return;
  JsonArray *array = json_object_get_array_member (object, "inputs");
  for (guint i = 0; i < device->inputs->len; i++)
    ((SimInput *) g_ptr_array_index (device->inputs, i))->json =
      json_array_get_object_element (array, i);
}

/* keep_document keeps the JSON document for a change to write back; without
 * it, the document is released as it is read. */
static SimDevice *
read_device (JsonNode *root, gboolean keep_document, GError **error)
{
  JsonObject *object = get_object (root, "the document", device_members, error);
  if (!object)
    return NULL;

  SimDevice *device = g_new0 (SimDevice, 1);
  device->system_running = TRUE;
  device->system_start_timeout_ms = DEFAULT_START_TIMEOUT_MS;
  device->inputs = g_ptr_array_new_with_free_func (free_input);
  device->faults = g_ptr_array_new_with_free_func (free_fault);

  if (!read_system (object, device, error) ||
      !read_list (object, "inputs", read_input, !keep_document, device->inputs, error) ||
      !read_uint32_array (object, NULL, "channels", &device->channels, error) ||
      !read_list (object, "faults", read_fault, !keep_document, device->faults, error) ||
      !check_ids (device, error))
    {
      sim_device_free (device);
      return NULL;
    }
  if (keep_document)
    {
      device->root = json_node_ref (root);
      link_inputs (object, device);
    }
  else
    device->system_json = NULL;
  return device;
}

static void
stamp_from_stat (SimStamp *stamp, const struct stat *st)
{
  stamp->mtime_ns = (gint64) st->st_mtim.tv_sec * G_GINT64_CONSTANT (1000000000) +
                    st->st_mtim.tv_nsec;
  stamp->inode = st->st_ino;
  stamp->size = st->st_size;
}

/* Paths in messages are written on one line, whatever they hold. */
static gboolean
set_errno_error (GError **error, const gchar *what, const gchar *path, int saved_errno)
{
  g_autofree gchar *name = sim_one_line (path);

  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Cannot %s %s: %s", what, name,
               g_strerror (saved_errno));
  return FALSE;
}

static gboolean
refuse_file (GError **error, const gchar *path, const gchar *problem)
{
  g_autofree gchar *name = sim_one_line (path);

  g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Cannot read device file %s: %s", name,
               problem);
  return FALSE;
}

/* The text of the open file, which must be a regular file no larger than
 * the limit: a FIFO or a device such as /dev/zero would be read without
 * end, and the size, checked before and while reading, bounds the memory
 * that a file can take. */
static gchar *
read_regular_file (int fd, const gchar *path, gsize *length, SimStamp *stamp, GError **error)
{
  struct stat st;

  if (fstat (fd, &st) < 0)
    {
      set_errno_error (error, "read device file", path, errno);
      return NULL;
    }
  if (!S_ISREG (st.st_mode))
    {
      refuse_file (error, path, "not a regular file");
      return NULL;
    }

  g_autofree gchar *too_large = g_strdup_printf ("larger than %d bytes", SIM_DEVICE_MAX_SIZE);
  if (st.st_size > SIM_DEVICE_MAX_SIZE)
    {
      refuse_file (error, path, too_large);
      return NULL;
    }

  g_autoptr (GString) text = g_string_sized_new (st.st_size + 1);
  gchar buffer[4096];
  for (;;)
    {
      ssize_t got = read (fd, buffer, sizeof buffer);
      if (got == 0)
        break;
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        {
          set_errno_error (error, "read device file", path, errno);
          return NULL;
        }
      g_string_append_len (text, buffer, got);
      if (text->len > SIM_DEVICE_MAX_SIZE)
        {
          refuse_file (error, path, too_large);
          return NULL;
        }
    }
  stamp_from_stat (stamp, &st);
  *length = text->len;
  return g_string_free (g_steal_pointer (&text), FALSE);
}

/* The file's text and the stamp of exactly that text. Opening does not
 * block: a FIFO in the file's place would block it until a writer came. */
static gchar *
read_text (const gchar *path, gsize *length, SimStamp *stamp, GError **error)
{
  int fd = open (path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    {
      set_errno_error (error, "read device file", path, errno);
      return NULL;
    }
  gchar *text = read_regular_file (fd, path, length, stamp, error);
  close (fd);
  return text;
}

SimDevice *
sim_device_parse (const gchar *text, gsize length, const gchar *name, gboolean keep_document,
                  GError **error)
{
  g_autoptr (JsonParser) parser = json_parser_new ();
  g_autoptr (GError) local_error = NULL;
  SimDevice *device = NULL;

  if (!sim_json_check (text, length, SIM_DEVICE_MAX_DEPTH, &local_error))
    g_prefix_error (&local_error, "%s: ", name);
  else if (!json_parser_load_from_data (parser, text, (gssize) length, &local_error))
    sim_prefix_parse_error (&local_error, name);
  else if (!json_parser_get_root (parser))
    g_set_error (&local_error, KIV_ERROR, SIM_ERROR_FAILED, "%s: empty document", name);
  else
    {
      device = read_device (json_parser_get_root (parser), keep_document, &local_error);
      if (!device)
        g_prefix_error (&local_error, "%s: ", name);
    }

  if (local_error)
    {
      g_autofree gchar *message = sim_one_line (local_error->message);
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED, "Bad device file %s", message);
    }
  return device;
}

/* The device of the file; keep_document keeps the JSON document for a
 * change to write back. The device of the process does without it (a change
 * reads the file anew), since the document takes more memory than the rest
 * of the device. */
static SimDevice *
load_device (const gchar *path, gboolean keep_document, GError **error)
{
  SimStamp stamp;
  gsize length;
  g_autofree gchar *text = read_text (path, &length, &stamp, error);
  SimDevice *device =
    text ? sim_device_parse (text, length, path, keep_document, error) : NULL;

  if (device)
    device->stamp = stamp;
  return device;
}

/* The device file that KIV_SIM_DEVICE names, or NULL. */
static const gchar *
chosen_device (void)
{
  const gchar *chosen = g_getenv ("KIV_SIM_DEVICE");

  return chosen && *chosen ? chosen : NULL;
}

const gchar *
sim_device_path (void)
{
  static gchar *path;

  if (!path)
    path = chosen_device ()
             ? g_strdup (chosen_device ())
             : g_build_filename (g_get_user_state_dir (), "kiv-sim", "device.json", NULL);
  return path;
}

/* The file that path names in the end, through its symbolic links, so
 * that a change writes the file itself and two links to one file stay one
 * device. The last one may not exist yet. */
gchar *
sim_device_target (void)
{
  g_autofree gchar *current = g_strdup (sim_device_path ());

  /* As many links as the kernel follows in one path. */
  for (guint i = 0; i < 40; i++)
    {
      g_autofree gchar *link = g_file_read_link (current, NULL);
      if (!link)
        break;
      g_autofree gchar *folder = g_path_get_dirname (current);
      g_free (current);
      current = g_path_is_absolute (link) ? g_steal_pointer (&link)
                                          : g_build_filename (folder, link, NULL);
    }
  return g_steal_pointer (&current);
}

/* Held until the descriptor is closed; -1 with an error. The lock file
 * never follows a symbolic link: one planted in its place would make the
 * process create or open a file where it points. */
static int
lock_device (const gchar *target, GError **error)
{
  g_autofree gchar *lock_path = g_strconcat (target, ".lock", NULL);
  int fd = open (lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0)
    {
      set_errno_error (error, "lock", lock_path, errno);
      return -1;
    }

  int result;
  while ((result = flock (fd, LOCK_EX)) < 0 && errno == EINTR)
    ;
  if (result < 0)
    {
      set_errno_error (error, "lock", lock_path, errno);
      close (fd);
      return -1;
    }
  return fd;
}

static gboolean
write_all (int fd, const gchar *text, gsize length)
{
  while (length > 0)
    {
      ssize_t written = write (fd, text, length);
      if (written < 0 && errno != EINTR)
        return FALSE;
      if (written > 0)
        {
          text += written;
          length -= written;
        }
    }
  return TRUE;
}

/* Writes, flushes and closes the new file; errno tells why not. */
static gboolean
write_new_file (int fd, const gchar *text, struct stat *st)
{
  if (!write_all (fd, text, strlen (text)) || fsync (fd) < 0 || fstat (fd, st) < 0)
    {
      int saved_errno = errno;
      close (fd);
      errno = saved_errno;
      return FALSE;
    }
  return close (fd) == 0;
}

/* A temporary file in the target's folder, flushed and renamed over the
 * target: readers see the old text or the new one, never a part. Every
 * writer holds the lock, so one name serves them all; what a writer killed
 * before its rename left under that name is removed by the next, so that
 * killed writers cannot heap up temporary files. */
static gboolean
write_atomically (const gchar *target, const gchar *text, SimStamp *stamp, GError **error)
{
  g_autofree gchar *folder = g_path_get_dirname (target);
  g_autofree gchar *name = g_path_get_basename (target);
  g_autofree gchar *temporary = g_strdup_printf ("%s/.%s.new", folder, name);
  struct stat st;
  int mode = stat (target, &st) == 0 ? (int) (st.st_mode & 0777) : 0644;

  g_unlink (temporary);
  int fd = open (temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    return set_errno_error (error, "write device file", target, errno);
  if (!write_new_file (fd, text, &st) || rename (temporary, target) < 0)
    {
      int saved_errno = errno;
      g_unlink (temporary);
      return set_errno_error (error, "write device file", target, saved_errno);
    }
  stamp_from_stat (stamp, &st);
  return TRUE;
}

/* Puts a map back into its object of the document; a map that the file did
 * not have is added only when it holds something. */
static void
store_map (JsonObject *object, const gchar *member, KivMap *map)
{
  if (!kiv_map_empty (map) || json_object_has_member (object, member))
    {
      /* The old object goes first, in place (the member order stays), so
       * that a large map is not held twice in the document. */
      json_object_set_null_member (object, member);
      json_object_set_member (object, member, sim_map_to_json (map));
    }
}

/* Every map goes back through the typing rule, not only the changed
 * input's: json-glib would write a double such as 1e22 as the invalid
 * number 1e+22.0. (The events were typed when they were read.) */
static void
store_maps (SimDevice *device)
{
  if (device->system_json)
    store_map (device->system_json, "info", device->system_info);
  for (guint i = 0; i < device->inputs->len; i++)
    {
      SimInput *input = g_ptr_array_index (device->inputs, i);
      for (guint kind = 0; kind < SIM_N_MAPS; kind++)
        store_map (input->json, map_names[kind], input->maps[kind]);
      store_map (input->json, "resolution", input->resolution);
      store_map (input->json, "resolution_unrotated", input->resolution_unrotated);
    }
}

gchar *
sim_device_to_text (SimDevice *device)
{
  g_autoptr (JsonGenerator) generator = json_generator_new ();

  store_maps (device);
  json_generator_set_pretty (generator, TRUE);
  json_generator_set_indent (generator, 2);
  json_generator_set_root (generator, device->root);
  /* One buffer for the text and its line break: a copy would double what
   * the largest file's text takes. */
  GString *text = json_generator_to_gstring (generator, g_string_new (NULL));
  g_string_append_c (text, '\n');
  return g_string_free (text, FALSE);
}

static gboolean
make_folder_of (const gchar *path, GError **error)
{
  g_autofree gchar *folder = g_path_get_dirname (path);

  if (g_mkdir_with_parents (folder, 0755) < 0)
    return set_errno_error (error, "make", folder, errno);
  return TRUE;
}

/* Writes text as the device file under the lock; with keep_existing, only
 * when there is none yet (another process may have made it meanwhile). */
static gboolean
replace_device_file (const gchar *text, gboolean keep_existing, GError **error)
{
  if (!make_folder_of (sim_device_path (), error))
    return FALSE;
  g_autofree gchar *target = sim_device_target ();
  int lock = lock_device (target, error);
  if (lock < 0)
    return FALSE;

  SimStamp stamp;
  gboolean ok = TRUE;
  if (!keep_existing || !g_file_test (sim_device_path (), G_FILE_TEST_EXISTS))
    ok = write_atomically (target, text, &stamp, error);
  close (lock);
  return ok;
}

/* The per-user device is made from the built-in one when it is missing. */
static gboolean
ensure_state_file (const gchar *path, GError **error)
{
  if (g_file_test (path, G_FILE_TEST_EXISTS))
    return TRUE;
  return replace_device_file (sim_default_device, TRUE, error);
}

static SimDevice *current;

static void
replace_current (SimDevice *device)
{
  g_clear_pointer (&current, sim_device_free);
  current = device;
}

SimDevice *
sim_device_get (GError **error)
{
  const gchar *path = sim_device_path ();

  if (current)
    return current;
  /* The per-user device is made on first use; a chosen one must exist. */
  if (!chosen_device () && !ensure_state_file (path, error))
    return NULL;
  current = load_device (path, FALSE, error);
  return current;
}

SimDevice *
sim_device_refresh (GError **error)
{
  SimDevice *device = sim_device_get (error);
  struct stat st;
  SimStamp stamp;

  if (!device || stat (sim_device_path (), &st) < 0)
    return device;
  stamp_from_stat (&stamp, &st);
  if (memcmp (&stamp, &device->stamp, sizeof stamp) != 0)
    {
      /* A file that does not parse now is passed over: the device stays as
       * it was last seen. */
      SimDevice *fresh = load_device (sim_device_path (), FALSE, NULL);
      if (fresh)
        replace_current (fresh);
    }
  return current;
}

SimInput *
sim_device_find_input (SimDevice *device, guint32 id, GError **error)
{
  for (guint i = 0; i < device->inputs->len; i++)
    {
      SimInput *input = g_ptr_array_index (device->inputs, i);
      if (input->id == id)
        return input;
    }
  g_set_error (error, KIV_ERROR, SIM_ERROR_NOT_FOUND, "No such input: %u", id);
  return NULL;
}

gboolean
sim_device_change (guint32 id, SimChangeFunc change, gpointer data, GError **error)
{
  if (!sim_device_get (error))
    return FALSE;

  g_autofree gchar *target = sim_device_target ();
  int lock = lock_device (target, error);
  if (lock < 0)
    return FALSE;

  g_autoptr (SimDevice) fresh = load_device (sim_device_path (), TRUE, error);
  SimInput *input = fresh ? sim_device_find_input (fresh, id, error) : NULL;
  gboolean ok = input != NULL;
  if (ok)
    {
      change (input, data);
      g_autofree gchar *text = sim_device_to_text (fresh);
      ok = write_atomically (target, text, &fresh->stamp, error);
    }
  close (lock);

  if (ok)
    replace_current (g_steal_pointer (&fresh));
  return ok;
}

gboolean
sim_device_reset (const gchar *source, GError **error)
{
  SimStamp stamp;
  gsize length = strlen (sim_default_device);
  g_autofree gchar *text = source ? read_text (source, &length, &stamp, error)
                                  : g_strdup (sim_default_device);
  if (!text)
    return FALSE;

  g_autoptr (SimDevice) device = sim_device_parse (text, length,
                                                   source ? source : "(built-in)", FALSE, error);
  return device && replace_device_file (text, FALSE, error);
}
