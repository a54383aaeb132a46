// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-map.c: KivMap, a map from keys to values in insertion order. Each
 * value is held as its kind (devfile-value.h): a boolean, a uint32, a double
 * or a pair as it is, a string as its copy, any other type as its GVariant;
 * a GVariant of the others is made only when one is asked for. */
#include "kiv-sim-json.h"

#include <stdlib.h>
#include <string.h>

/* Keys shorter than this are held in the entry itself: most keys are, and
 * a key of its own allocation takes 32 bytes or more. */
#define INLINE_KEY 16

typedef struct
{
  DevfileValue value;
  /* A shorter key with its NUL, zeros after it; a longer one is allocated,
   * its address in the first bytes and 1 in the last byte. */
  gchar key[INLINE_KEY];
} Entry;

struct _KivMap
{
  GObject parent_instance;
  /* In insertion order; a plain array rather than a GArray, since a device
   * holds several maps per input, most of them small. */
  Entry *entries;
  guint size;
  guint allocated;
  /* A hashed index of the entries of a larger map, made on its first
   * lookup: open addressing, each slot the position of an entry plus one
   * (0: free), index_slots a power of two or 0 for no index. Slots hold
   * positions rather than keys, which move when the entries grow. The
   * keys are hashed under a key of the process's own, so that a file of
   * keys chosen to share one hash does not make every lookup a scan. */
  guint *index;
  guint index_slots;
};

G_DEFINE_FINAL_TYPE (KivMap, kiv_map, G_TYPE_OBJECT)

static void
copy_value (DevfileValue *copy, const DevfileValue *value)
{
  *copy = *value;
  if (value->kind == DEVFILE_VALUE_STRING)
    copy->string = g_strdup (value->string);
  else if (value->kind == DEVFILE_VALUE_VARIANT)
    g_variant_ref (value->variant);
}

/* The type of the value, without making its GVariant. */
static gboolean
value_is_of_type (const DevfileValue *value, const GVariantType *type)
{
  static const gchar *const kind_types[] = { "b", "u", "d", "s", "(uu)" };

  if (value->kind == DEVFILE_VALUE_VARIANT)
    return g_variant_is_of_type (value->variant, type);
  return g_variant_type_is_subtype_of (G_VARIANT_TYPE (kind_types[value->kind]), type);
}

static gboolean
key_is_allocated (const Entry *entry)
{
  return entry->key[INLINE_KEY - 1] != 0;
}

static const gchar *
entry_key (const Entry *entry)
{
  const gchar *allocated;

  if (!key_is_allocated (entry))
    return entry->key;
  memcpy (&allocated, entry->key, sizeof allocated);
  return allocated;
}

static void
set_key (Entry *entry, const gchar *key)
{
  gsize length = strlen (key);

  memset (entry->key, 0, INLINE_KEY);
  if (length < INLINE_KEY)
    {
      memcpy (entry->key, key, length);
      return;
    }
  gchar *allocated = g_strdup (key);
  memcpy (entry->key, &allocated, sizeof allocated);
  entry->key[INLINE_KEY - 1] = 1;
}

static void
clear_key (Entry *entry)
{
  if (key_is_allocated (entry))
    g_free ((gchar *) entry_key (entry));
  memset (entry->key, 0, INLINE_KEY);
}

static void
kiv_map_finalize (GObject *object)
{
  KivMap *map = KIV_MAP (object);

  for (guint i = 0; i < map->size; i++)
    {
      clear_key (&map->entries[i]);
      devfile_value_clear (&map->entries[i].value);
    }
  g_free (map->entries);
  g_free (map->index);
  G_OBJECT_CLASS (kiv_map_parent_class)->finalize (object);
}

static void
kiv_map_class_init (KivMapClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kiv_map_finalize;
}

static void
kiv_map_init (KivMap *map)
{
  /* GObject zeroes the instance: a new map is empty and holds no array. */
  (void) map;
}

/* Most maps hold a few dozen entries, which a linear search finds
 * cheapest; a larger one, such as a recorded camera's, gets an index, so
 * that asking for each of its keys takes linear time, not quadratic. */
#define INDEX_FROM_SIZE 32

/* The first slot to look in for key, then the next ones in turn. */
static guint
index_slot (KivMap *map, const gchar *key)
{
  return devfile_key_hash (key) & (map->index_slots - 1);
}

static void
index_insert (KivMap *map, guint position)
{
  guint slot = index_slot (map, entry_key (&map->entries[position]));

  while (map->index[slot])
    slot = (slot + 1) & (map->index_slots - 1);
  map->index[slot] = position + 1;
}

/* An index of twice as many slots as the map will hold entries when it
 * has grown to its allocation, so that no slot run gets long. */
static void
index_build (KivMap *map)
{
  guint slots = 64;

  while (slots < 2 * MAX (map->allocated, map->size))
    slots *= 2;
  g_free (map->index);
  map->index = g_new0 (guint, slots);
  map->index_slots = slots;
  for (guint i = 0; i < map->size; i++)
    index_insert (map, i);
}

/* After the entries have moved or gone: made again on the next lookup. */
static void
index_drop (KivMap *map)
{
  g_clear_pointer (&map->index, g_free);
  map->index_slots = 0;
}

static Entry *
find_entry (KivMap *map, const gchar *key)
{
  if (map->size < INDEX_FROM_SIZE && !map->index)
    {
      for (guint i = 0; i < map->size; i++)
        {
          Entry *entry = &map->entries[i];
          if (strcmp (entry_key (entry), key) == 0)
            return entry;
        }
      return NULL;
    }
  if (!map->index)
    index_build (map);
  for (guint slot = index_slot (map, key); map->index[slot];
       slot = (slot + 1) & (map->index_slots - 1))
    {
      Entry *entry = &map->entries[map->index[slot] - 1];
      if (strcmp (entry_key (entry), key) == 0)
        return entry;
    }
  return NULL;
}

/* The value under key when it has the type (any, for NULL), else NULL. */
static const DevfileValue *
lookup (KivMap *map, const gchar *key, const GVariantType *type)
{
  g_return_val_if_fail (KIV_IS_MAP (map), NULL);
  g_return_val_if_fail (key != NULL, NULL);

  Entry *entry = find_entry (map, key);
  if (!entry || (type && !value_is_of_type (&entry->value, type)))
    return NULL;
  return &entry->value;
}

guint
sim_map_size (KivMap *map)
{
  return map->size;
}

const gchar *
sim_map_key (KivMap *map, guint index)
{
  return entry_key (&map->entries[index]);
}

const DevfileValue *
sim_map_value (KivMap *map, guint index)
{
  return &map->entries[index].value;
}

void
sim_map_set (KivMap *map, const gchar *key, DevfileValue *value)
{
  g_return_if_fail (KIV_IS_MAP (map));
  g_return_if_fail (key != NULL);

  /* A map holds what the device file can: a NaN without its payload. */
  devfile_value_drop_nan_payloads (value);
  Entry *entry = find_entry (map, key);
  if (!entry)
    {
      sim_map_append (map, key, value);
      return;
    }
  devfile_value_clear (&entry->value);
  entry->value = *value;
}

void
sim_map_append (KivMap *map, const gchar *key, DevfileValue *value)
{
  if (map->size == map->allocated)
    {
      map->allocated = MAX (4, map->allocated * 2);
      map->entries = g_renew (Entry, map->entries, map->allocated);
    }
  Entry *entry = &map->entries[map->size++];
  entry->value = *value;
  set_key (entry, key);
  if (map->index && 2 * map->size > map->index_slots)
    index_build (map);
  else if (map->index)
    index_insert (map, map->size - 1);
}

static gint
compare_positions (gconstpointer a, gconstpointer b, gpointer data)
{
  const Entry *entries = data;
  guint x = *(const guint *) a, y = *(const guint *) b;
  int order = strcmp (entry_key (&entries[x]), entry_key (&entries[y]));

  return order ? order : (x > y) - (x < y);
}

/* The entries' positions ordered by key, and among equal keys by position:
 * whether any key is given twice. */
static gboolean
has_duplicates (KivMap *map, guint *positions)
{
  for (guint i = 0; i < map->size; i++)
    positions[i] = i;
  g_qsort_with_data (positions, (gint) map->size, sizeof (guint), compare_positions,
                     map->entries);
  for (guint i = 1; i < map->size; i++)
    if (strcmp (sim_map_key (map, positions[i]), sim_map_key (map, positions[i - 1])) == 0)
      return TRUE;
  return FALSE;
}

/* The last value of each key moves to its first entry, and the entries
 * after the first of a key go. */
static void
merge_duplicates (KivMap *map, const guint *positions)
{
  g_autofree gboolean *gone = g_new0 (gboolean, map->size);

  for (guint i = 0; i < map->size;)
    {
      guint first = positions[i], j = i + 1;
      for (; j < map->size &&
             strcmp (sim_map_key (map, positions[j]), sim_map_key (map, first)) == 0;
           j++)
        {
          Entry *later = &map->entries[positions[j]];
          devfile_value_clear (&map->entries[first].value);
          map->entries[first].value = later->value;
          clear_key (later);
          gone[positions[j]] = TRUE;
        }
      i = j;
    }
  guint kept = 0;
  for (guint i = 0; i < map->size; i++)
    if (!gone[i])
      map->entries[kept++] = map->entries[i];
  map->size = kept;
  index_drop (map);
}

void
sim_map_end_append (KivMap *map)
{
  if (map->size > 1)
    {
      g_autofree guint *positions = g_new (guint, map->size);
      if (has_duplicates (map, positions))
        merge_duplicates (map, positions);
    }
  /* A map read from a file keeps no room to grow. */
  if (map->allocated > map->size)
    {
      map->allocated = map->size;
      map->entries = g_renew (Entry, map->entries, map->allocated);
    }
}

void
sim_map_set_entry (KivMap *map, const gchar *key, KivMap *from, guint index)
{
  DevfileValue copy;

  copy_value (&copy, sim_map_value (from, index));
  sim_map_set (map, key, &copy);
}

KivMap *
sim_map_copy (KivMap *map)
{
  KivMap *copy = kiv_map_new ();

  copy->entries = g_new (Entry, map->size);
  copy->allocated = map->size;
  for (guint i = 0; i < map->size; i++)
    {
      set_key (&copy->entries[i], entry_key (&map->entries[i]));
      copy_value (&copy->entries[i].value, &map->entries[i].value);
    }
  copy->size = map->size;
  return copy;
}

static gint
compare_keys (gconstpointer a, gconstpointer b)
{
  return strcmp (entry_key (*(const Entry *const *) a), entry_key (*(const Entry *const *) b));
}

/* The map as an "a{sv}" value, its entries in the given order. */
static GVariant *
entries_to_variant (const Entry *const *entries, guint size)
{
  GVariantBuilder builder;

  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  for (guint i = 0; i < size; i++)
    {
      g_autoptr (GVariant) value = devfile_value_to_variant (&entries[i]->value);
      g_autofree gchar *key = g_utf8_make_valid (entry_key (entries[i]), -1);
      g_variant_builder_add (&builder, "{sv}", key, value);
    }
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

/* The entries in insertion order, or sorted by key. */
static GVariant *
map_to_variant (KivMap *map, gboolean sorted)
{
  g_autofree const Entry **entries = g_new (const Entry *, MAX (map->size, 1));

  for (guint i = 0; i < map->size; i++)
    entries[i] = &map->entries[i];
  if (sorted && map->size > 0)
    qsort (entries, map->size, sizeof *entries, compare_keys);
  return entries_to_variant (entries, map->size);
}

gchar *
sim_map_print_sorted (KivMap *map)
{
  g_autoptr (GVariant) dict = map_to_variant (map, TRUE);

  return g_variant_print (dict, TRUE);
}

KivMap *
kiv_map_new (void)
{
  return g_object_new (KIV_TYPE_MAP, NULL);
}

/* The values are taken from dict with references of their own; dict itself
 * is neither sunk nor released, so the caller releases it afterwards with
 * g_variant_unref whether or not it was floating. */
KivMap *
kiv_map_new_from_variant (GVariant *dict)
{
  g_return_val_if_fail (dict != NULL, NULL);
  g_return_val_if_fail (g_variant_is_of_type (dict, G_VARIANT_TYPE_VARDICT), NULL);

  KivMap *map = kiv_map_new ();
  GVariantIter iter;
  const gchar *key;
  GVariant *value;

  g_variant_iter_init (&iter, dict);
  while (g_variant_iter_next (&iter, "{&sv}", &key, &value))
    {
      DevfileValue held;
      devfile_value_set_variant (&held, value);
      sim_map_set (map, key, &held);
      g_variant_unref (value);
    }
  return map;
}

gboolean
kiv_map_empty (KivMap *map)
{
  g_return_val_if_fail (KIV_IS_MAP (map), TRUE);

  return map->size == 0;
}

gboolean
kiv_map_get_boolean (KivMap *map, const gchar *key, gboolean default_value)
{
  const DevfileValue *value = lookup (map, key, G_VARIANT_TYPE_BOOLEAN);

  return value ? value->boolean : default_value;
}

guint32
kiv_map_get_uint32 (KivMap *map, const gchar *key, guint32 default_value)
{
  const DevfileValue *value = lookup (map, key, G_VARIANT_TYPE_UINT32);

  return value ? value->uint32 : default_value;
}

gdouble
kiv_map_get_double (KivMap *map, const gchar *key, gdouble default_value)
{
  const DevfileValue *value = lookup (map, key, G_VARIANT_TYPE_DOUBLE);

  return value ? value->number : default_value;
}

KivPair32u
kiv_map_get_pair32u (KivMap *map, const gchar *key, KivPair32u default_value)
{
  const DevfileValue *value = lookup (map, key, G_VARIANT_TYPE ("(uu)"));

  if (value)
    default_value = (KivPair32u) { value->pair[0], value->pair[1] };
  return default_value;
}

/* length, when given, receives the length of the result (0 for NULL). */
const gchar *
kiv_map_get_string (KivMap *map, const gchar *key, gsize *length,
                    const gchar *default_value)
{
  const DevfileValue *value = lookup (map, key, G_VARIANT_TYPE_STRING);

  if (value)
    {
      if (length)
        *length = strlen (value->string);
      return value->string;
    }
  if (length)
    *length = default_value ? strlen (default_value) : 0;
  return default_value;
}

GVariant *
kiv_map_get_variant (KivMap *map, const gchar *key, const GVariantType *type)
{
  const DevfileValue *value = lookup (map, key, type);

  return value ? devfile_value_to_variant (value) : NULL;
}

void
kiv_map_set_boolean (KivMap *map, const gchar *key, gboolean value)
{
  sim_map_set (map, key, &(DevfileValue) { .kind = DEVFILE_VALUE_BOOLEAN, .boolean = !!value });
}

void
kiv_map_set_uint32 (KivMap *map, const gchar *key, guint32 value)
{
  sim_map_set (map, key, &(DevfileValue) { .kind = DEVFILE_VALUE_UINT32, .uint32 = value });
}

void
kiv_map_set_double (KivMap *map, const gchar *key, gdouble value)
{
  sim_map_set (map, key, &(DevfileValue) { .kind = DEVFILE_VALUE_DOUBLE, .number = value });
}

void
kiv_map_set_string (KivMap *map, const gchar *key, const gchar *value)
{
  g_return_if_fail (value != NULL);

  sim_map_set (map, key,
               &(DevfileValue) { .kind = DEVFILE_VALUE_STRING, .string = g_strdup (value) });
}

void
kiv_map_set_pair32u (KivMap *map, const gchar *key, guint32 first, guint32 second)
{
  sim_map_set (map, key, &(DevfileValue) { .kind = DEVFILE_VALUE_PAIR, .pair = { first, second } });
}

/* The key as a dump shows it: text that is not UTF-8 made valid with
 * U+FFFD, as every text that the library prints. */
static gchar *
dump_key (const Entry *entry)
{
  return g_utf8_make_valid (entry_key (entry), -1);
}

void
kiv_map_dump (KivMap *map)
{
  if (!map)
    return;
  g_return_if_fail (KIV_IS_MAP (map));

  for (guint i = 0; i < map->size; i++)
    {
      g_autoptr (GVariant) value = devfile_value_to_variant (&map->entries[i].value);
      g_autofree gchar *text = g_variant_print (value, TRUE);
      g_autofree gchar *key = dump_key (&map->entries[i]);
      g_print ("%s: %s\n", key, text);
    }
}

/* Written by the JSON writer of the device file, compact; each value as a
 * program reads JSON rather than as the typing rule reads it back (a pair,
 * like every tuple, becomes an array). */
void
kiv_map_dump_json (KivMap *map)
{
  if (!map)
    return;
  g_return_if_fail (KIV_IS_MAP (map));

  g_autoptr (GString) text = g_string_new (NULL);
  DevfileJsonWriter writer;
  devfile_json_writer_init (&writer, text, FALSE);
  devfile_json_begin (&writer, '{');
  for (guint i = 0; i < map->size; i++)
    {
      g_autoptr (GVariant) value = devfile_value_to_variant (&map->entries[i].value);
      g_autofree gchar *key = dump_key (&map->entries[i]);
      devfile_json_key (&writer, key);
      devfile_json_variant (&writer, value);
    }
  devfile_json_end (&writer, '}');
  g_print ("%s\n", text->str);
}
