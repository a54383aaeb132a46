/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A program linked as the toolchain links any: its loader, C library and
 * machine are the ones that the image's programs must have. */
int
main (void)
{
  return 0;
}
