// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv.h: the C interface of the video library libkiv.so.1.
 *
 * The tool is written against exactly this ABI, so that the device's own
 * library or the simulated one can be dropped in at run time without
 * rebuilding the tool.
 */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define KIV_TYPE_SYSTEM (kiv_system_get_type ())
G_DECLARE_FINAL_TYPE (KivSystem, kiv_system, KIV, SYSTEM, GObject)
#define KIV_TYPE_INPUT (kiv_input_get_type ())
G_DECLARE_FINAL_TYPE (KivInput, kiv_input, KIV, INPUT, GObject)
#define KIV_TYPE_CHANNEL (kiv_channel_get_type ())
G_DECLARE_FINAL_TYPE (KivChannel, kiv_channel, KIV, CHANNEL, GObject)
#define KIV_TYPE_MAP (kiv_map_get_type ())
G_DECLARE_FINAL_TYPE (KivMap, kiv_map, KIV, MAP, GObject)

typedef struct
{
  guint32 first;
  guint32 second;
} KivPair32u;

#define KIV_ERROR (kiv_error_quark ())
GQuark kiv_error_quark (void);

/* A registered GEnum named "KivWdrMode". */
#define KIV_TYPE_WDR_MODE (kiv_wdr_mode_get_type ())
GType kiv_wdr_mode_get_type (void);

/* Who owns what, in GLib's annotations: (transfer full) is the caller's, to
 * be released as the type says (g_object_unref for KivSystem, KivInput,
 * KivChannel and KivMap, g_variant_unref for a GVariant, g_list_free_full
 * with g_object_unref for a list of objects); (transfer none) stays the
 * library's and is not released. (nullable) may be NULL: on failure, with
 * the GError set, wherever a function takes one. A GError is the caller's
 * (g_error_free), as in GLib. */

/**
 * kiv_system_new:
 * Returns: (transfer full) (nullable): the video system.
 */
KivSystem *kiv_system_new (GError **error);
/**
 * kiv_system_get_info:
 * Returns: (transfer full) (nullable): the system's info map.
 */
KivMap *kiv_system_get_info (KivSystem *system, GError **error);
gboolean kiv_system_wait_for_started (KivSystem *system, GError **error);

/**
 * kiv_channel_get_filtered:
 * @query: (transfer none): what the channels are filtered by.
 * Returns: (transfer full) (element-type KivChannel) (nullable): the list
 *   and its elements; NULL is also the empty list.
 */
GList *kiv_channel_get_filtered (KivMap *query, GError **error);
/**
 * kiv_channel_get_info:
 * Returns: (transfer full) (nullable): the channel's info map.
 */
KivMap *kiv_channel_get_info (KivChannel *channel, GError **error);

/**
 * kiv_input_new:
 * Returns: (transfer full) (nullable): the input of that number.
 */
KivInput *kiv_input_new (guint number, GError **error);
guint kiv_input_get_id (KivInput *input);
/**
 * kiv_input_get_info:
 * Returns: (transfer full) (nullable): a new map, as are those of
 *   kiv_input_get_settings, kiv_input_get_rotation, kiv_input_get_palette
 *   and kiv_input_get_event (the next event of the input).
 */
KivMap *kiv_input_get_info (KivInput *input, GError **error);
KivMap *kiv_input_get_settings (KivInput *input, GError **error);
KivMap *kiv_input_get_rotation (KivInput *input, GError **error);
KivMap *kiv_input_get_palette (KivInput *input, GError **error);
KivMap *kiv_input_get_event (KivInput *input, GError **error);
/**
 * kiv_input_set_settings:
 * @settings: (transfer none): read, not kept; likewise the palette of
 *   kiv_input_set_palette.
 */
gboolean kiv_input_set_settings (KivInput *input, KivMap *settings, GError **error);
gboolean kiv_input_set_palette (KivInput *input, KivMap *palette, GError **error);
gboolean kiv_input_start (KivInput *input, GError **error);
gboolean kiv_input_stop (KivInput *input, GError **error);
gboolean kiv_input_wait_for_started (KivInput *input, GError **error);
/**
 * kiv_input_get_event_fd:
 * Returns: a descriptor that polls readable when an event is pending, or -1
 *   with the error set. The input owns it: the caller does not close it.
 */
gint kiv_input_get_event_fd (KivInput *input, GError **error);
guint32 kiv_input_get_default_rotation (KivInput *input, GError **error);
/**
 * kiv_input_get_crop:
 * @x: (out): likewise @y, @w and @h, and the width and height of the two
 *   resolution getters, written on success.
 */
gboolean kiv_input_get_crop (KivInput *input, guint32 *x, guint32 *y,
                             guint32 *w, guint32 *h, GError **error);
gboolean kiv_input_get_resolution (KivInput *input, const gchar *selector,
                                   guint32 *width, guint32 *height,
                                   GError **error);
gboolean kiv_input_get_resolution_unrotated (KivInput *input,
                                             const gchar *selector,
                                             guint32 *width, guint32 *height,
                                             GError **error);

/**
 * kiv_map_new:
 * Returns: (transfer full): an empty map.
 */
KivMap *kiv_map_new (void);
/**
 * kiv_map_new_from_variant:
 * @dict: (transfer none): of the type "a{sv}"; the map copies its entries
 *   and does not sink a floating reference: the caller still unrefs it.
 * Returns: (transfer full): the map.
 */
KivMap *kiv_map_new_from_variant (GVariant *dict);
gboolean kiv_map_empty (KivMap *map);
gboolean kiv_map_get_boolean (KivMap *map, const gchar *key, gboolean default_value);
guint32 kiv_map_get_uint32 (KivMap *map, const gchar *key, guint32 default_value);
gdouble kiv_map_get_double (KivMap *map, const gchar *key, gdouble default_value);
KivPair32u kiv_map_get_pair32u (KivMap *map, const gchar *key, KivPair32u default_value);
/**
 * kiv_map_get_string:
 * @length: (out) (optional): the string's length.
 * @default_value: (nullable): returned when the key holds no string.
 * Returns: (transfer none) (nullable): the map's own string, valid while the
 *   map lives and the key is not set again.
 */
const gchar *kiv_map_get_string (KivMap *map, const gchar *key, gsize *length,
                                 const gchar *default_value);
/**
 * kiv_map_get_variant:
 * @type: (nullable): the type asked for; NULL accepts any value.
 * Returns: (transfer full) (nullable): a new reference, NULL when the key
 *   holds no value of the type.
 */
GVariant *kiv_map_get_variant (KivMap *map, const gchar *key, const GVariantType *type);
/* The setters copy the key and the value: the map keeps neither. */
void kiv_map_set_boolean (KivMap *map, const gchar *key, gboolean value);
void kiv_map_set_uint32 (KivMap *map, const gchar *key, guint32 value);
void kiv_map_set_double (KivMap *map, const gchar *key, gdouble value);
void kiv_map_set_string (KivMap *map, const gchar *key, const gchar *value);
void kiv_map_set_pair32u (KivMap *map, const gchar *key, guint32 first, guint32 second);
/**
 * kiv_map_dump:
 * @map: (nullable): written as text on standard output; NULL prints nothing.
 */
void kiv_map_dump (KivMap *map);
/* JSON on standard output. */
void kiv_map_dump_json (KivMap *map);

G_END_DECLS
