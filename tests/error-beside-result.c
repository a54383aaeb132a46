// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded into the tool by tests: the call that KIV_TEST_ERROR_CALL names
 * ("input_new", "input_get_settings" or "input_get_info"), made for the
 * input that KIV_TEST_ERROR_INPUT numbers, returns what the library
 * returned and an error beside it, which the simulated device never does. */
#define _GNU_SOURCE

#include <stdlib.h>
#include <string.h>

#include "interposer.h"
#include "kiv.h"

/* Sets the error beside result when this call on this input is the one. */
static void *
add_error (void *result, const char *call, guint number, GError **error)
{
  const char *wanted_call = getenv ("KIV_TEST_ERROR_CALL");
  const char *wanted_input = getenv ("KIV_TEST_ERROR_INPUT");
  if (result && error && !*error && wanted_call && strcmp (wanted_call, call) == 0
      && wanted_input && strtoul (wanted_input, NULL, 10) == number)
    g_set_error (error, KIV_ERROR, 1, "%s %u: error beside a result", call, number);
  return result;
}

KivInput *
kiv_input_new (guint number, GError **error)
{
  KivInput *(*real) (guint, GError **) = (KivInput * (*) (guint, GError **)) next (__func__);
  return add_error (real (number, error), "input_new", number, error);
}

KivMap *
kiv_input_get_settings (KivInput *input, GError **error)
{
  KivMap *(*real) (KivInput *, GError **) = (KivMap * (*) (KivInput *, GError **)) next (__func__);
  return add_error (real (input, error), "input_get_settings", kiv_input_get_id (input), error);
}

KivMap *
kiv_input_get_info (KivInput *input, GError **error)
{
  KivMap *(*real) (KivInput *, GError **) = (KivMap * (*) (KivInput *, GError **)) next (__func__);
  return add_error (real (input, error), "input_get_info", kiv_input_get_id (input), error);
}
