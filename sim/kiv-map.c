// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-map.c: KivMap, an ordered map from keys to GVariant values. */
#include "kiv-sim-private.h"

#include <stdlib.h>
#include <string.h>

typedef struct
{
  gchar *key;
  GVariant *value;
} Entry;

struct _KivMap
{
  GObject parent_instance;
  /* In insertion order; a plain array rather than a GArray, since a device
   * holds several maps per input, most of them empty. */
  Entry *entries;
  guint size;
  guint allocated;
};

G_DEFINE_FINAL_TYPE (KivMap, kiv_map, G_TYPE_OBJECT)

static void
kiv_map_finalize (GObject *object)
{
  KivMap *map = KIV_MAP (object);

  for (guint i = 0; i < map->size; i++)
    {
      g_free (map->entries[i].key);
      g_variant_unref (map->entries[i].value);
    }
  g_free (map->entries);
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

/* Maps hold a few dozen entries at most: a linear search is the cheapest. */
static Entry *
find_entry (KivMap *map, const gchar *key)
{
  for (guint i = 0; i < map->size; i++)
    {
      Entry *entry = &map->entries[i];
      if (strcmp (entry->key, key) == 0)
        return entry;
    }
  return NULL;
}

/* The value under key when it has the type, else NULL; borrowed. */
static GVariant *
lookup (KivMap *map, const gchar *key, const GVariantType *type)
{
  g_return_val_if_fail (KIV_IS_MAP (map), NULL);
  g_return_val_if_fail (key != NULL, NULL);

  Entry *entry = find_entry (map, key);
  if (!entry || (type && !g_variant_is_of_type (entry->value, type)))
    return NULL;
  return entry->value;
}

/* Cheaper than g_variant_new() and g_variant_get(), which parse a format
 * string on every call. The pair is made in its serialised form, eight
 * bytes in one GVariant, rather than as a tuple of two: a third of the
 * memory for a value of which a device file can hold a great many. */
GVariant *
sim_pair_new (guint32 first, guint32 second)
{
  const guint32 values[] = { first, second };
  g_autoptr (GBytes) bytes = g_bytes_new (values, sizeof values);

  return g_variant_new_from_bytes (G_VARIANT_TYPE ("(uu)"), bytes, TRUE);
}

void
sim_pair_get (GVariant *pair, guint32 *first, guint32 *second)
{
  GVariant *value = g_variant_get_child_value (pair, 0);

  *first = g_variant_get_uint32 (value);
  g_variant_unref (value);
  value = g_variant_get_child_value (pair, 1);
  *second = g_variant_get_uint32 (value);
  g_variant_unref (value);
}

guint
sim_map_size (KivMap *map)
{
  return map->size;
}

const gchar *
sim_map_key (KivMap *map, guint index)
{
  return map->entries[index].key;
}

GVariant *
sim_map_value (KivMap *map, guint index)
{
  return map->entries[index].value;
}

void
sim_map_set_variant (KivMap *map, const gchar *key, GVariant *value)
{
  g_return_if_fail (KIV_IS_MAP (map));
  g_return_if_fail (key != NULL);
  g_return_if_fail (value != NULL);

  Entry *entry = find_entry (map, key);
  if (!entry)
    {
      sim_map_append_variant (map, key, value);
      return;
    }
  g_variant_ref_sink (value);
  g_variant_unref (entry->value);
  entry->value = value;
}

void
sim_map_append_variant (KivMap *map, const gchar *key, GVariant *value)
{
  if (map->size == map->allocated)
    {
      map->allocated = MAX (4, map->allocated * 2);
      map->entries = g_renew (Entry, map->entries, map->allocated);
    }
  map->entries[map->size++] = (Entry) { g_strdup (key), g_variant_ref_sink (value) };
}

KivMap *
sim_map_copy (KivMap *map)
{
  KivMap *copy = kiv_map_new ();

  for (guint i = 0; i < map->size; i++)
    sim_map_append_variant (copy, sim_map_key (map, i), sim_map_value (map, i));
  return copy;
}

static gint
compare_keys (gconstpointer a, gconstpointer b)
{
  return strcmp (((const Entry *) a)->key, ((const Entry *) b)->key);
}

/* The map as a floating "a{sv}" value, its entries in the given order. */
static GVariant *
entries_to_variant (const Entry *entries, guint size)
{
  GVariantBuilder builder;

  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  for (guint i = 0; i < size; i++)
    g_variant_builder_add (&builder, "{sv}", entries[i].key, entries[i].value);
  return g_variant_builder_end (&builder);
}

gchar *
sim_map_print_sorted (KivMap *map)
{
  /* A shallow copy: the entries stay owned by the map. */
  g_autofree Entry *sorted = g_memdup2 (map->entries, map->size * sizeof (Entry));

  if (map->size > 0)
    qsort (sorted, map->size, sizeof (Entry), compare_keys);
  g_autoptr (GVariant) dict = g_variant_ref_sink (entries_to_variant (sorted, map->size));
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
      sim_map_set_variant (map, key, value);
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
  GVariant *value = lookup (map, key, G_VARIANT_TYPE_BOOLEAN);

  return value ? g_variant_get_boolean (value) : default_value;
}

guint32
kiv_map_get_uint32 (KivMap *map, const gchar *key, guint32 default_value)
{
  GVariant *value = lookup (map, key, G_VARIANT_TYPE_UINT32);

  return value ? g_variant_get_uint32 (value) : default_value;
}

gdouble
kiv_map_get_double (KivMap *map, const gchar *key, gdouble default_value)
{
  GVariant *value = lookup (map, key, G_VARIANT_TYPE_DOUBLE);

  return value ? g_variant_get_double (value) : default_value;
}

KivPair32u
kiv_map_get_pair32u (KivMap *map, const gchar *key, KivPair32u default_value)
{
  GVariant *value = lookup (map, key, G_VARIANT_TYPE ("(uu)"));

  if (value)
    sim_pair_get (value, &default_value.first, &default_value.second);
  return default_value;
}

/* length, when given, receives the length of the result (0 for NULL). */
const gchar *
kiv_map_get_string (KivMap *map, const gchar *key, gsize *length,
                    const gchar *default_value)
{
  GVariant *value = lookup (map, key, G_VARIANT_TYPE_STRING);

  if (value)
    return g_variant_get_string (value, length);
  if (length)
    *length = default_value ? strlen (default_value) : 0;
  return default_value;
}

GVariant *
kiv_map_get_variant (KivMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *value = lookup (map, key, type);

  return value ? g_variant_ref (value) : NULL;
}

void
kiv_map_set_boolean (KivMap *map, const gchar *key, gboolean value)
{
  sim_map_set_variant (map, key, g_variant_new_boolean (value));
}

void
kiv_map_set_uint32 (KivMap *map, const gchar *key, guint32 value)
{
  sim_map_set_variant (map, key, g_variant_new_uint32 (value));
}

void
kiv_map_set_double (KivMap *map, const gchar *key, gdouble value)
{
  sim_map_set_variant (map, key, g_variant_new_double (value));
}

void
kiv_map_set_string (KivMap *map, const gchar *key, const gchar *value)
{
  g_return_if_fail (value != NULL);

  sim_map_set_variant (map, key, g_variant_new_string (value));
}

void
kiv_map_set_pair32u (KivMap *map, const gchar *key, guint32 first, guint32 second)
{
  sim_map_set_variant (map, key, sim_pair_new (first, second));
}

void
kiv_map_dump (KivMap *map)
{
  if (!map)
    return;
  g_return_if_fail (KIV_IS_MAP (map));

  for (guint i = 0; i < map->size; i++)
    {
      Entry *entry = &map->entries[i];
      gchar *text = g_variant_print (entry->value, TRUE);
      g_print ("%s: %s\n", entry->key, text);
      g_free (text);
    }
}

/* json-glib turns booleans, numbers and strings into their JSON selves and
 * a pair, like every tuple, into an array. */
void
kiv_map_dump_json (KivMap *map)
{
  if (!map)
    return;
  g_return_if_fail (KIV_IS_MAP (map));

  GVariant *dict = g_variant_ref_sink (entries_to_variant (map->entries, map->size));
  JsonNode *node = json_gvariant_serialize (dict);
  gchar *text = json_to_string (node, FALSE);
  g_print ("%s\n", text);
  g_free (text);
  json_node_unref (node);
  g_variant_unref (dict);
}
