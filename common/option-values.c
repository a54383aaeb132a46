/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "option-values.h"

#include <errno.h>
#include <string.h>

/* Always returns FALSE, so a parser can return its result directly; the parsers store no result on
   that path. */
static gboolean
refuse (const gchar *option_name, const gchar *value, const gchar *what, GError **error)
{
  /* Escaping keeps control characters out of the message: a newline in the value shows as \n. */
  g_autofree gchar *quoted = g_strescape (value, NULL);
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s takes %s, not '%s'",
               option_name, what, quoted);
  return FALSE;
}

/* An input number: decimal digits, from 0 to 4294967295. */
static gboolean
option_value_input_number (const gchar *option_name, const gchar *value, guint *number,
                           GError **error)
{
  gboolean digits = value[0] != '\0';

  /* Checked before the conversion, since g_ascii_strtoull would also take leading spaces and a
     sign, as in " 5" or "+5". */
  for (const gchar *c = value; *c && digits; c++)
    digits = g_ascii_isdigit (*c);
  /* Cleared first, or an errno left by an earlier call would refuse a good number. */
  errno = 0;
  guint64 parsed = digits ? g_ascii_strtoull (value, NULL, 10) : 0;
  if (!digits || errno != 0 || parsed > G_MAXUINT32)
    return refuse (option_name, value, "an input number from 0 to 4294967295", error);
  *number = (guint) parsed;
  return TRUE;
}

gboolean
option_value_add_input (const gchar *option_name, const gchar *value, GArray *numbers,
                        GError **error)
{
  guint number;

  if (!option_value_input_number (option_name, value, &number, error))
    return FALSE;
  /* Numbers are compared, not texts: "01" after "1" adds nothing and still succeeds. */
  for (guint i = 0; i < numbers->len; i++)
    if (g_array_index (numbers, guint, i) == number)
      return TRUE;
  g_array_append_val (numbers, number);
  return TRUE;
}

gboolean
option_value_seconds (const gchar *option_name, const gchar *value, gdouble least,
                      gdouble most, gdouble *seconds, GError **error)
{
  gboolean digits = FALSE, point = FALSE, decimal = TRUE;

  /* "5." and ".5" pass; "1.2.3" stops at its second point, and "." fails for want of a digit. */
  for (const gchar *c = value; *c && decimal; c++)
    if (g_ascii_isdigit (*c))
      digits = TRUE;
    else if (*c == '.' && !point)
      point = TRUE;
    else
      decimal = FALSE;
  /* -1 marks a malformed value, which the range test refuses only while least is above -1. */
  gdouble parsed = decimal && digits ? g_ascii_strtod (value, NULL) : -1;
  if (parsed >= least && parsed <= most)
    {
      *seconds = parsed;
      return TRUE;
    }
  g_autofree gchar *what = g_strdup_printf ("decimal SECONDS from %g to %g", least, most);
  return refuse (option_name, value, what, error);
}

void
option_value_add_once (GPtrArray *texts, const gchar *text)
{
  for (guint i = 0; i < texts->len; i++)
    if (strcmp (texts->pdata[i], text) == 0)
      return;
  /* The array holds its own copy, so the caller keeps ownership of text. */
  g_ptr_array_add (texts, g_strdup (text));
}
