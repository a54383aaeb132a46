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

KivSystem *kiv_system_new (GError **error);
KivMap *kiv_system_get_info (KivSystem *system, GError **error);
gboolean kiv_system_wait_for_started (KivSystem *system, GError **error);

/* A list of KivChannel*; the caller owns the list and its elements. */
GList *kiv_channel_get_filtered (KivMap *query, GError **error);
KivMap *kiv_channel_get_info (KivChannel *channel, GError **error);

KivInput *kiv_input_new (guint number, GError **error);
guint kiv_input_get_id (KivInput *input);
KivMap *kiv_input_get_info (KivInput *input, GError **error);
KivMap *kiv_input_get_settings (KivInput *input, GError **error);
KivMap *kiv_input_get_rotation (KivInput *input, GError **error);
KivMap *kiv_input_get_palette (KivInput *input, GError **error);
KivMap *kiv_input_get_event (KivInput *input, GError **error);
gboolean kiv_input_set_settings (KivInput *input, KivMap *settings, GError **error);
gboolean kiv_input_set_palette (KivInput *input, KivMap *palette, GError **error);
gboolean kiv_input_start (KivInput *input, GError **error);
gboolean kiv_input_stop (KivInput *input, GError **error);
gboolean kiv_input_wait_for_started (KivInput *input, GError **error);
gint kiv_input_get_event_fd (KivInput *input, GError **error);
guint32 kiv_input_get_default_rotation (KivInput *input, GError **error);
gboolean kiv_input_get_crop (KivInput *input, guint32 *x, guint32 *y,
                             guint32 *w, guint32 *h, GError **error);
gboolean kiv_input_get_resolution (KivInput *input, const gchar *selector,
                                   guint32 *width, guint32 *height,
                                   GError **error);
gboolean kiv_input_get_resolution_unrotated (KivInput *input,
                                             const gchar *selector,
                                             guint32 *width, guint32 *height,
                                             GError **error);

KivMap *kiv_map_new (void);
/* dict has the type "a{sv}"; the map does not take ownership of it. */
KivMap *kiv_map_new_from_variant (GVariant *dict);
gboolean kiv_map_empty (KivMap *map);
gboolean kiv_map_get_boolean (KivMap *map, const gchar *key, gboolean default_value);
guint32 kiv_map_get_uint32 (KivMap *map, const gchar *key, guint32 default_value);
gdouble kiv_map_get_double (KivMap *map, const gchar *key, gdouble default_value);
KivPair32u kiv_map_get_pair32u (KivMap *map, const gchar *key, KivPair32u default_value);
/* Borrowed from the map. */
const gchar *kiv_map_get_string (KivMap *map, const gchar *key, gsize *length,
                                 const gchar *default_value);
/* A new reference, or NULL; a NULL type accepts any value. */
GVariant *kiv_map_get_variant (KivMap *map, const gchar *key, const GVariantType *type);
void kiv_map_set_boolean (KivMap *map, const gchar *key, gboolean value);
void kiv_map_set_uint32 (KivMap *map, const gchar *key, guint32 value);
void kiv_map_set_double (KivMap *map, const gchar *key, gdouble value);
void kiv_map_set_string (KivMap *map, const gchar *key, const gchar *value);
void kiv_map_set_pair32u (KivMap *map, const gchar *key, guint32 first, guint32 second);
/* Text on standard output; NULL prints nothing. */
void kiv_map_dump (KivMap *map);
/* JSON on standard output. */
void kiv_map_dump_json (KivMap *map);

G_END_DECLS
