// SPDX-License-Identifier: LGPL-2.1-or-later
/* floor: the least that a run of kiv-input-ctrl must cost.
 *
 * It makes the library calls that one command of the tool needs and nothing
 * else: connect and read the system info, parse a command line of one
 * option (the command to mimic), open the selected input, make that
 * command's calls, release. It formats nothing and builds no option table,
 * so the tool's cost over it is the tool's own. Built as the tool is: C++
 * that needs no C++ run-time library.
 */

#include <cstdlib>

#include <glib.h>
#include <glib-object.h>

#include "kiv.h"

namespace {

/* A failed call means the benchmark is broken, not that the run is slow. */
void
exit_on_error (GError *error)
{
  if (!error)
    return;
  g_printerr ("floor: %s\n", error->message);
  exit (1);
}

KivInput *
open_input (gint number)
{
  GError *error = nullptr;
  KivInput *input = kiv_input_new (static_cast<guint> (number), &error);
  exit_on_error (error);
  return input;
}

using MapQuery = KivMap *(*) (KivInput *, GError **);

KivMap *
fetch_map (MapQuery query, KivInput *input)
{
  GError *error = nullptr;
  KivMap *map = query (input, &error);
  exit_on_error (error);
  return map;
}

/* One row of the input table: the channel's input, its settings, info and
 * rotation, and the values the row shows. */
void
read_input_row (KivChannel *channel)
{
  GError *error = nullptr;
  g_autoptr (KivMap) channel_info = kiv_channel_get_info (channel, &error);
  exit_on_error (error);
  g_autoptr (KivInput) input = open_input (kiv_map_get_uint32 (channel_info, "type.id", 1));
  [[maybe_unused]] g_autoptr (KivMap) settings = fetch_map (kiv_input_get_settings, input);
  g_autoptr (KivMap) info = fetch_map (kiv_input_get_info, input);
  kiv_input_get_id (input);
  kiv_map_get_pair32u (info, "resolution", KivPair32u{ 0, 0 });
  g_autoptr (KivMap) rotation = fetch_map (kiv_input_get_rotation, input);
  kiv_map_get_uint32 (rotation, "default", 0);
  kiv_map_get_boolean (info, "running", FALSE);
  kiv_map_get_double (info, "framerate.max", 0.0);
  kiv_map_get_boolean (info, "crop.possible", FALSE);
}

/* No option: open the selected input and release it. */
void
mimic_no_option (gint number)
{
  [[maybe_unused]] g_autoptr (KivInput) input = open_input (number);
}

/* "--list": the channel query and its rows, then the selected input. */
void
mimic_list (gint number)
{
  g_autoptr (KivMap) query = kiv_map_new ();
  kiv_map_set_string (query, "key", "input");
  GError *error = nullptr;
  GList *channels = kiv_channel_get_filtered (query, &error);
  exit_on_error (error);
  for (GList *channel = channels; channel; channel = channel->next)
    read_input_row (static_cast<KivChannel *> (channel->data));
  g_list_free_full (channels, g_object_unref);

  [[maybe_unused]] g_autoptr (KivInput) input = open_input (number);
}

/* "-I --json". */
void
mimic_info_json (gint number)
{
  g_autoptr (KivInput) input = open_input (number);
  g_autoptr (KivMap) info = fetch_map (kiv_input_get_info, input);
  kiv_map_dump_json (info);
}

/* "-S --select framerate,wdr_mode,rotation": the three values, unprinted. */
void
mimic_settings_select (gint number)
{
  g_autoptr (KivInput) input = open_input (number);
  g_autoptr (KivMap) settings = fetch_map (kiv_input_get_settings, input);
  constexpr const gchar *keys[] = { "framerate", "wdr_mode", "rotation" };
  for (const gchar *key : keys)
    if (GVariant *value = kiv_map_get_variant (settings, key, nullptr))
      g_variant_unref (value);
}

/* "-f 25 -S": a setting option opens the input and reads its info while the
 * command line is parsed; the run then applies the setting and dumps the
 * input's settings. */
void
mimic_framerate_settings (gint number)
{
  g_autoptr (KivMap) settings = kiv_map_new ();
  {
    g_autoptr (KivInput) judged = open_input (number);
    [[maybe_unused]] g_autoptr (KivMap) info = fetch_map (kiv_input_get_info, judged);
  }
  kiv_map_set_double (settings, "framerate", 25.0);

  g_autoptr (KivInput) input = open_input (number);
  GError *error = nullptr;
  kiv_input_set_settings (input, settings, &error);
  exit_on_error (error);
  g_autoptr (KivMap) current = fetch_map (kiv_input_get_settings, input);
  kiv_map_dump (current);
}

struct Command
{
  const gchar *name;
  void (*mimic) (gint number);
};

constexpr Command commands[] = {
  { "none", mimic_no_option },
  { "list", mimic_list },
  { "info-json", mimic_info_json },
  { "settings-select", mimic_settings_select },
  { "framerate-settings", mimic_framerate_settings },
};

const Command *
find_command (const gchar *name)
{
  for (const Command &command : commands)
    if (g_strcmp0 (name, command.name) == 0)
      return &command;
  return nullptr;
}

} // namespace

int
main (int argc, char **argv)
{
  GError *error = nullptr;
  g_autoptr (KivSystem) system = kiv_system_new (&error);
  exit_on_error (error);
  g_autoptr (KivMap) system_info = kiv_system_get_info (system, &error);
  exit_on_error (error);
  kiv_map_get_string (system_info, "platform.chip", nullptr, nullptr);
  const gchar *vendor = kiv_map_get_string (system_info, "platform.vendor", nullptr, nullptr);
  const gint number = g_strcmp0 (vendor, "ambarella") == 0 ? 0 : 1;

  const gchar *name = "none";
  const GOptionEntry entries[] = {
    { "command", 'c', 0, G_OPTION_ARG_STRING, &name,
      "The command to mimic: none, list, info-json, settings-select, framerate-settings",
      "NAME" },
    {},
  };
  GOptionContext *context = g_option_context_new (nullptr);
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_parse (context, &argc, &argv, &error);
  exit_on_error (error);

  const Command *command = find_command (name);
  if (!command)
    {
      g_printerr ("floor: unknown command %s\n", name);
      return 1;
    }
  command->mimic (number);
  g_option_context_free (context);
  return 0;
}
