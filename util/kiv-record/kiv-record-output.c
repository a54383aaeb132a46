// SPDX-License-Identifier: LGPL-2.1-or-later
/* Where the recording goes: the file that -o names, written whole or not
 * at all, or standard output. */
#include "kiv-record.h"
#include "file-writer.h"

#include <errno.h>
#include <stdio.h>

/* --- The output file ----------------------------------------------------------- */

/* FALSE with the recorder's error for why the output file could not be
 * written: a target that is not a regular file is left as it is. */
static gboolean
set_output_error (GError **error, const GError *problem)
{
  if (g_error_matches (problem, FILE_WRITER_ERROR, FILE_WRITER_ERROR_NOT_REGULAR))
    g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE, "%s is not a regular file: nothing written",
                 output_path);
  else
    g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE, "cannot write %s: %s", output_path,
                 problem->message);
  return FALSE;
}

/* The file that output_path names through its symbolic links, and that
 * this process may replace; NULL with an error. */
static gchar *
output_target (GError **error)
{
  g_autoptr (GError) problem = NULL;
  g_autofree gchar *target = devfile_link_target (output_path, &problem);

  if (target && file_writer_check (target, &problem))
    return g_steal_pointer (&target);
  set_output_error (error, problem);
  return NULL;
}

/* Writes the text whole: FALSE, with errno set, when it could not. */
static gboolean
write_text (FILE *file, const GString *text)
{
  return fwrite (text->str, 1, text->len, file) == text->len && fflush (file) == 0;
}

static gboolean
fill_with_text (int fd, gpointer text, GError **error)
{
  const GString *string = text;

  return file_writer_write_all (fd, string->str, string->len, error);
}

/* Writes the text into the file that output_path names, whole or not at
 * all (file-writer.h); an existing file keeps its mode, and its owner. */
static gboolean
write_output_file (const GString *text, GError **error)
{
  g_autofree gchar *target = output_target (error);
  g_autoptr (GError) problem = NULL;

  if (!target)
    return FALSE;
  return file_writer_replace (target, ".kiv-record", 0666, fill_with_text, NULL, (gpointer) text,
                              NULL, &problem) || set_output_error (error, problem);
}

/* The recording without the layout's spaces and line breaks. */
static GString *
compact_text (const GString *text)
{
  GString *compact = g_string_sized_new (text->len / 2);
  DevfileJsonWriter writer;
  g_auto (DevfileJsonReader) reader;

  devfile_json_writer_init (&writer, compact, FALSE);
  devfile_json_reader_init (&reader, text->str, text->len);
  devfile_json_copy (&reader, devfile_json_next (&reader), &writer);
  g_string_append_c (compact, '\n');
  return compact;
}

/* A recording that does not fit a device file laid out is written
 * compactly; one that does not fit even so is refused. */
gboolean
fit_output (GString **text, GError **error)
{
  if ((*text)->len <= DEVFILE_MAX_SIZE)
    return TRUE;
  GString *compact = compact_text (*text);
  gsize laid_out = (*text)->len;
  g_string_free (*text, TRUE);
  *text = compact;
  if (compact->len > DEVFILE_MAX_SIZE)
    {
      g_set_error (error, KIV_ERROR, RECORD_ERROR_CODE,
                   "the recording has %" G_GSIZE_FORMAT " bytes even without its layout, more "
                   "than the %d that a device file may have: nothing written", compact->len,
                   DEVFILE_MAX_SIZE);
      return FALSE;
    }
  note ("the recording has %" G_GSIZE_FORMAT " bytes laid out, more than the %d that a device "
        "file may have: written without its layout, in %" G_GSIZE_FORMAT, laid_out,
        DEVFILE_MAX_SIZE, compact->len);
  return TRUE;
}

gboolean
write_output (const GString *text, GError **error)
{
  if (output_path)
    return write_output_file (text, error);
  if (!write_text (stdout, text))
    return set_errno_error (error, "failed to write standard output");
  return TRUE;
}

/* Refuses what the recording cannot go to before anything is recorded: a
 * recording of events may take long. */
gboolean
check_output (gboolean stdout_closed, GError **error)
{
  if (!output_path && stdout_closed)
    {
      g_set_error_literal (error, KIV_ERROR, RECORD_ERROR_CODE,
                           "standard output is closed, and the recording goes there without "
                           "-o: nothing recorded");
      return FALSE;
    }
  g_autofree gchar *target = output_path ? output_target (error) : NULL;
  return !output_path || target;
}
