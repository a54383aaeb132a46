// SPDX-License-Identifier: LGPL-2.1-or-later
/* kiv-sim: looks at and changes the simulated device from outside, so that
 * camera scripts can be rehearsed on a PC: it shows the device, resets it,
 * hands events to a program that waits for them, changes an input's default
 * rotation and starts or stops an input.
 *
 * It works on the device file that the library would use, through the
 * library's own reading and locked write-back, but not through its
 * operations: what it does is neither logged nor subject to the device's
 * faults, which are there for the program being rehearsed.
 */
#include "kiv-sim-json.h"
#include "failure.h"
#include "stdstreams.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const gchar program_name[] = "kiv-sim";

typedef gboolean (*CommandFunc) (gchar **args, GError **error);

typedef struct
{
  const gchar *name;
  const gchar *parameters; /* as in the usage line; NULL: none */
  guint min_args;
  guint max_args;
  const gchar *summary; /* one line */
  const gchar *details; /* for the command's help; NULL: none */
  const GOptionEntry *entries;
  CommandFunc run;
} Command;

static gboolean show_json;
static gdouble event_wait_seconds;
/* A day: longer than any rehearsal waits. */
#define MAX_WAIT_SECONDS 86400

static const GOptionEntry show_entries[] = {
  { "json", 0, 0, G_OPTION_ARG_NONE, &show_json, "Print the device file itself", NULL },
  G_OPTION_ENTRY_NULL
};

static const GOptionEntry event_entries[] = {
  { "wait", 0, 0, G_OPTION_ARG_DOUBLE, &event_wait_seconds,
    "Wait up to SECONDS for a program to wait for the events", "SECONDS" },
  G_OPTION_ENTRY_NULL
};

/* --- Arguments ------------------------------------------------------------ */

static gboolean
parse_uint32 (const gchar *text, const gchar *what, guint32 *value, GError **error)
{
  guint64 number;

  if (!g_ascii_string_to_unsigned (text, 10, 0, G_MAXUINT32, &number, NULL))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "Bad %s '%s': not a number from 0 to 4294967295", what, text);
      return FALSE;
    }
  *value = (guint32) number;
  return TRUE;
}

static gboolean
parse_input (const gchar *text, guint32 *id, GError **error)
{
  return parse_uint32 (text, "input number", id, error);
}

static void
append_to_error (GError **error, const gchar *text)
{
  gchar *message = g_strconcat ((*error)->message, text, NULL);

  g_free ((*error)->message);
  (*error)->message = message;
}

/* The folder of this program's own file. */
static gchar *
program_folder (void)
{
  g_autofree gchar *program = g_file_read_link ("/proc/self/exe", NULL);

  return program ? g_path_get_dirname (program) : NULL;
}

/* The input of the device, or NULL with the library's message. */
static SimInput *
find_input (guint32 id, GError **error)
{
  SimDevice *device = sim_device_get (error);
  return device ? sim_device_find_input (device, id, error) : NULL;
}

/* --- show ----------------------------------------------------------------- */

static void
print_platform (KivMap *info)
{
  const gchar *vendor = kiv_map_get_string (info, "platform.vendor", NULL, NULL);
  const gchar *chip = kiv_map_get_string (info, "platform.chip", NULL, NULL);

  g_print ("Platform: %s", vendor ? vendor : "(none)");
  if (chip)
    g_print (", chip %s", chip);
  g_print ("\n");
}

/* "KEY VALUE, KEY VALUE", the values in GVariant text, an entry at a time:
 * a map can be as large as its device file. */
static void
print_map (KivMap *map)
{
  for (guint i = 0; i < sim_map_size (map); i++)
    {
      g_autoptr (GVariant) value = devfile_value_to_variant (sim_map_value (map, i));
      g_autofree gchar *text = g_variant_print (value, FALSE);
      g_print ("%s%s %s", i ? ", " : "", sim_map_key (map, i), text);
    }
}

/* What kiv_input_get_default_rotation answers: the script when there is
 * one, else the rotation map's "default". */
static gchar *
describe_rotation (SimInput *input)
{
  GArray *script = sim_input_rotation_script (input);
  if (!script)
    return g_strdup_printf ("default rotation %u",
                            kiv_map_get_uint32 (sim_input_map (input, SIM_MAP_ROTATION),
                                                "default", 0));

  GString *text = g_string_new ("rotation script");
  for (guint i = 0; i < script->len; i++)
    g_string_append_printf (text, "%s %u", i ? "," : "", g_array_index (script, guint32, i));
  return g_string_free (text, FALSE);
}

static void
print_input (SimInput *input)
{
  KivMap *info = sim_input_map (input, SIM_MAP_INFO);
  gchar *rotation = describe_rotation (input);

  g_print ("Input %u: %s, %s", input->id,
             kiv_map_get_boolean (info, "running", FALSE) ? "running" : "stopped", rotation);
  g_free (rotation);
  GVariant *resolution = kiv_map_get_variant (info, "resolution", G_VARIANT_TYPE ("(uu)"));
  if (resolution)
    {
      guint32 width, height;
      g_variant_get (resolution, "(uu)", &width, &height);
      g_print (", %ux%u", width, height);
      g_variant_unref (resolution);
    }
  g_print ("\n");

  KivMap *settings = sim_input_map (input, SIM_MAP_SETTINGS);
  if (!kiv_map_empty (settings))
    {
      g_print ("  settings: ");
      print_map (settings);
      g_print ("\n");
    }
}

static void
print_summary (SimDevice *device)
{
  g_print ("Device file: %s\n", sim_device_path ());
  print_platform (device->system_info);
  g_print ("Video system: %s\n", device->system_running ? "running" : "stopped");
  for (guint i = 0; i < device->n_inputs; i++)
    print_input (&device->inputs[i]);
  if (device->faults->len > 0)
    g_print ("Faults: %u\n", device->faults->len);
}

/* The file as it is, byte for byte: g_print would turn text that is not
 * ASCII into question marks in the C locale. */
static gboolean
print_device_file (GError **error)
{
  gchar *text;
  gsize length;

  if (!g_file_get_contents (sim_device_path (), &text, &length, error))
    return FALSE;
  stdstreams_note_write (fwrite (text, 1, length, stdout) == length);
  g_free (text);
  return TRUE;
}

static gboolean
show (gchar **args, GError **error)
{
  (void) args;
  SimDevice *device = sim_device_get (error);

  if (!device)
    {
      /* Only a file that KIV_SIM_DEVICE names can be missing: the per-user
       * device is made when it is. */
      if (!g_file_test (sim_device_path (), G_FILE_TEST_EXISTS))
        append_to_error (error, "; kiv-sim reset [DEVICE] makes it");
      return FALSE;
    }
  if (show_json)
    return print_device_file (error);
  print_summary (device);
  return TRUE;
}

/* --- reset ---------------------------------------------------------------- */

/* Adds folder, taking it, unless the list has it already: the install
 * folder is often one of the system's data folders as well. */
static void
add_folder (GPtrArray *folders, gchar *folder)
{
  if (g_ptr_array_find_with_equal_func (folders, folder, g_str_equal, NULL))
    g_free (folder);
  else
    g_ptr_array_add (folders, folder);
}

/* Where shipped devices are found by name: the user's and the system's data
 * folders, the folder they were installed into, then the folder "devices"
 * beside this program, where the build puts them, so that a kiv-sim run
 * from the build tree finds them too. */
static GPtrArray *
device_folders (void)
{
  GPtrArray *folders = g_ptr_array_new_with_free_func (g_free);

  add_folder (folders, g_build_filename (g_get_user_data_dir (), "kiv-sim", "devices", NULL));
  for (const gchar *const *dir = g_get_system_data_dirs (); *dir; dir++)
    add_folder (folders, g_build_filename (*dir, "kiv-sim", "devices", NULL));
  add_folder (folders, g_strdup (KIV_SIM_DEVICES_DIR));
  g_autofree gchar *own = program_folder ();
  if (own)
    add_folder (folders, g_build_filename (own, "devices", NULL));
  return folders;
}

static gchar *
find_shipped_device (GPtrArray *folders, const gchar *name)
{
  gchar *file = g_strconcat (name, ".json", NULL);
  gchar *found = NULL;

  for (guint i = 0; !found && i < folders->len; i++)
    {
      gchar *path = g_build_filename (g_ptr_array_index (folders, i), file, NULL);
      if (g_file_test (path, G_FILE_TEST_IS_REGULAR))
        found = path;
      else
        g_free (path);
    }
  g_free (file);
  return found;
}

static void
add_device_names (GPtrArray *names, const gchar *folder)
{
  GDir *dir = g_dir_open (folder, 0, NULL);

  for (const gchar *file; dir && (file = g_dir_read_name (dir));)
    if (g_str_has_suffix (file, ".json"))
      {
        gchar *name = g_strndup (file, strlen (file) - strlen (".json"));
        if (g_ptr_array_find_with_equal_func (names, name, g_str_equal, NULL))
          g_free (name);
        else
          g_ptr_array_add (names, name);
      }
  if (dir)
    g_dir_close (dir);
}

static gint
compare_names (gconstpointer a, gconstpointer b)
{
  return strcmp (*(const gchar *const *) a, *(const gchar *const *) b);
}

/* "name, name, ..." of every shipped device, sorted; "none" without any. */
static gchar *
list_shipped_devices (GPtrArray *folders)
{
  GPtrArray *names = g_ptr_array_new_with_free_func (g_free);

  for (guint i = 0; i < folders->len; i++)
    add_device_names (names, g_ptr_array_index (folders, i));
  g_ptr_array_sort (names, compare_names);
  g_ptr_array_add (names, NULL);
  gchar *list = names->len > 1 ? g_strjoinv (", ", (gchar **) names->pdata) : g_strdup ("none");
  g_ptr_array_unref (names);
  return list;
}

/* A DEVICE with a slash is a file; any other is the name of a shipped one. */
static gchar *
find_device_file (const gchar *device, GError **error)
{
  if (strchr (device, '/'))
    return g_strdup (device);

  g_autoptr (GPtrArray) folders = device_folders ();
  gchar *path = find_shipped_device (folders, device);
  if (!path)
    {
      g_autofree gchar *names = list_shipped_devices (folders);
      g_ptr_array_add (folders, NULL);
      g_autofree gchar *looked = g_strjoinv (", ", (gchar **) folders->pdata);
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "No shipped device named '%s' (shipped: %s; looked in %s); "
                   "a device file is named by its path, with a slash: ./%s.json", device,
                   names, looked, device);
    }
  return path;
}

static gboolean
reset (gchar **args, GError **error)
{
  if (!args[0])
    return sim_device_reset (NULL, error);

  gchar *source = find_device_file (args[0], error);
  gboolean ok = source && sim_device_reset (source, error);
  g_free (source);
  return ok;
}

/* --- event ---------------------------------------------------------------- */

/* The event as one line of JSON, checked by the rule of the device file
 * and written as the library writes the events of a device file. */
static gchar *
event_line (const gchar *text, GError **error)
{
  g_autoptr (KivMap) map = sim_map_parse_json_line (text, strlen (text), error);
  if (!map)
    {
      g_prefix_error (error, "Bad event: ");
      return NULL;
    }
  return sim_map_to_json_line (map);
}

static gboolean
event (gchar **args, GError **error)
{
  guint32 id;

  if (!(event_wait_seconds >= 0 && event_wait_seconds <= MAX_WAIT_SECONDS))
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                   "Bad --wait %g: not a number of seconds from 0 to %d", event_wait_seconds,
                   MAX_WAIT_SECONDS);
      return FALSE;
    }
  if (!parse_input (args[0], &id, error) || !find_input (id, error))
    return FALSE;
  g_autofree gchar *line = event_line (args[1], error);
  if (!line)
    return FALSE;

  /* A program that has just been started may not wait yet. */
  gint64 deadline = g_get_monotonic_time () + (gint64) (event_wait_seconds * G_USEC_PER_SEC);
  gint reached;
  while ((reached = sim_events_send (id, line, error)) == 0 &&
         g_get_monotonic_time () < deadline)
    g_usleep (10 * 1000);
  if (reached == 0)
    g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                 "No program is waiting for events of input %u", id);
  return reached > 0;
}

/* --- rotation, start, stop ------------------------------------------------ */

static void
set_default_rotation (SimInput *input, gpointer data)
{
  kiv_map_set_uint32 (sim_input_edit_map (input, SIM_MAP_ROTATION), "default",
                      GPOINTER_TO_UINT (data));
}

/* A rotation script answers in place of the rotation map, so a new default
 * would never be seen. */
static gboolean
rotation (gchar **args, GError **error)
{
  guint32 id, degrees;

  if (!parse_input (args[0], &id, error) || !parse_uint32 (args[1], "rotation", &degrees, error))
    return FALSE;
  SimInput *input = find_input (id, error);
  if (input && sim_input_rotation_script (input))
    {
      g_set_error (error, KIV_ERROR, SIM_ERROR_FAILED,
                   "Input %u follows its rotation_script, not its default rotation", id);
      return FALSE;
    }
  return input && sim_device_change (id, set_default_rotation, GUINT_TO_POINTER (degrees),
                                     error);
}

static gboolean
change_running (const gchar *input, gboolean running, GError **error)
{
  guint32 id;

  return parse_input (input, &id, error) &&
         sim_device_change (id, sim_input_set_running, GINT_TO_POINTER (running), error);
}

static gboolean
start (gchar **args, GError **error)
{
  return change_running (args[0], TRUE, error);
}

static gboolean
stop (gchar **args, GError **error)
{
  return change_running (args[0], FALSE, error);
}

/* --- run ------------------------------------------------------------------ */

/* The folder of the simulated libkiv.so.1: beside this program in the build
 * tree, else the private folder it is installed into. */
static gchar *
library_folder (void)
{
  g_autofree gchar *own = program_folder ();
  g_autofree gchar *beside = own ? g_build_filename (own, "libkiv.so.1", NULL) : NULL;

  if (beside && g_file_test (beside, G_FILE_TEST_IS_REGULAR))
    return g_steal_pointer (&own);
  return g_strdup (KIV_SIM_LIBDIR);
}

/* Runs the program with the simulated library in front of the system's
 * libkiv.so.1, as the dynamic loader searches LD_LIBRARY_PATH first. */
static gboolean
run_program (gchar **args, GError **error)
{
  g_autofree gchar *folder = library_folder ();
  const gchar *before = g_getenv ("LD_LIBRARY_PATH");
  g_autofree gchar *path = before && *before ? g_strjoin (":", folder, before, NULL)
                                             : g_strdup (folder);

  g_setenv ("LD_LIBRARY_PATH", path, TRUE);
  fflush (stdout);
  failure_before_exec ();
  execvp (args[0], args);
  g_set_error (error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED, "Cannot run %s: %s", args[0],
               g_strerror (errno));
  return FALSE;
}

/* --- Command line ----------------------------------------------------------- */

static const Command commands[] = {
  { "show", NULL, 0, 0, "Print the device file's path and a summary of the device.", NULL,
    show_entries, show },
  { "reset", "[DEVICE]", 0, 1, "Make the device a shipped one, a file's or the built-in one.",
    "DEVICE is the name of a shipped device (from the folders kiv-sim/devices\n"
    "of the XDG data folders, then " KIV_SIM_DEVICES_DIR ")\n"
    "or, with a slash, the path of a device file. Without DEVICE the device\n"
    "becomes the built-in default device.",
    NULL, reset },
  { "event", "INPUT EVENT", 2, 2,
    "Hand EVENT, a JSON object, to the programs waiting for events of INPUT.",
    "With --wait, a program that does not wait yet is waited for, up to\n"
    "SECONDS.", event_entries, event },
  { "rotation", "INPUT DEGREES", 2, 2, "Set the default rotation of INPUT.", NULL, NULL,
    rotation },
  { "start", "INPUT", 1, 1, "Start INPUT.", NULL, NULL, start },
  { "stop", "INPUT", 1, 1, "Stop INPUT.", NULL, NULL, stop },
  { "run", "PROGRAM [ARGUMENT...]", 1, G_MAXUINT,
    "Run PROGRAM with the simulated library in front of the system's.",
    "The folder of the simulated libkiv.so.1 goes first on LD_LIBRARY_PATH:\n"
    "the build tree's beside kiv-sim, else " KIV_SIM_LIBDIR ".\n"
    "Options after PROGRAM are PROGRAM's own.",
    NULL, run_program },
};

static const Command *
find_command (const gchar *name)
{
  for (gsize i = 0; i < G_N_ELEMENTS (commands); i++)
    if (strcmp (commands[i].name, name) == 0)
      return &commands[i];
  return NULL;
}

/* The commands for the help text: "  NAME PARAMETERS  SUMMARY". */
static gchar *
describe_commands (void)
{
  GString *text = g_string_new ("Commands:\n");

  for (gsize i = 0; i < G_N_ELEMENTS (commands); i++)
    {
      const Command *command = &commands[i];
      gchar *usage = g_strjoin (" ", command->name, command->parameters, NULL);
      g_string_append_printf (text, "  %-24s%s\n", usage, command->summary);
      g_free (usage);
    }
  g_string_append (text, "\nSee \"kiv-sim COMMAND --help\" for a command's options.");
  return g_string_free (text, FALSE);
}

static gboolean
check_argument_count (const Command *command, gint argc, GError **error)
{
  guint count = (guint) argc - 1;

  if (count >= command->min_args && count <= command->max_args)
    return TRUE;
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "%s expects %s", command->name,
               command->parameters ? command->parameters : "no argument");
  return FALSE;
}

/* argv[0] is the command's name; the help names it as "kiv-sim NAME". */
static gboolean
run_command (const Command *command, gint argc, gchar **argv, GError **error)
{
  gchar *prgname = g_strconcat (program_name, " ", command->name, NULL);
  g_set_prgname (prgname);
  g_free (prgname);

  GOptionContext *context = g_option_context_new (command->parameters);
  g_option_context_set_summary (context, command->summary);
  g_option_context_set_description (context, command->details);
  if (command->entries)
    g_option_context_add_main_entries (context, command->entries, NULL);
  /* Only run takes arguments that may look like options, its program's. */
  g_option_context_set_strict_posix (context, command->max_args == G_MAXUINT);
  gboolean ok = g_option_context_parse (context, &argc, &argv, error) &&
                check_argument_count (command, argc, error) && command->run (argv + 1, error);
  g_option_context_free (context);
  return ok;
}

static gboolean
run (gint argc, gchar **argv, GError **error)
{
  GOptionContext *context = g_option_context_new ("COMMAND [ARGUMENT...]");
  gchar *description = describe_commands ();

  g_option_context_set_summary (context, "Look at and change the simulated camera device.");
  g_option_context_set_description (context, description);
  g_free (description);
  /* The options after the command are the command's own. */
  g_option_context_set_strict_posix (context, TRUE);
  gboolean ok = g_option_context_parse (context, &argc, &argv, error);
  g_option_context_free (context);
  if (!ok)
    return FALSE;

  if (argc < 2)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   "No command given (see kiv-sim --help)");
      return FALSE;
    }
  const Command *command = find_command (argv[1]);
  if (!command)
    {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   "Unknown command '%s' (see kiv-sim --help)", argv[1]);
      return FALSE;
    }
  return run_command (command, argc - 1, argv + 1, error);
}

int
main (int argc, char **argv)
{
  GError *error = NULL;

  failure_start (program_name);
  g_set_print_handler (stdstreams_print);
  g_set_prgname (program_name);
  return run (argc, argv, &error) ? 0 : failure_report (error);
}
