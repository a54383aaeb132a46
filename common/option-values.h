/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The values of the options that the programs share in kind: an input
 * number, decimal seconds, a text given once or more. Each refusal names
 * the option and the value as given, escaped, in the option parser's error
 * domain. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Adds the input number, decimal digits from 0 to 4294967295, to numbers
 * (of guint) unless it holds it already. */
gboolean option_value_add_input (const gchar *option_name, const gchar *value, GArray *numbers,
                                 GError **error);

/* Decimal SECONDS (digits with at most one point, and nothing else that
 * strtod would read: no hexadecimal, exponent or infinity) from least to
 * most. */
gboolean option_value_seconds (const gchar *option_name, const gchar *value, gdouble least,
                               gdouble most, gdouble *seconds, GError **error);

/* Adds a copy of text to texts unless it holds it already. */
void option_value_add_once (GPtrArray *texts, const gchar *text);

G_END_DECLS
