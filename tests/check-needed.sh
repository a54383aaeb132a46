#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks that the program given needs no shared library beyond the video
# library, GObject, GLib and the C library: the device has no C++ run-time
# (libstdc++, libgcc_s) to spare. readelf reads ARM programs as well.
set -u
dynamic=$(readelf -d "$1") || exit 1
extra=$(printf '%s\n' "$dynamic" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
  grep -vx 'libkiv\.so\.1\|libgobject-2\.0\.so\.0\|libglib-2\.0\.so\.0\|libc\.so\.6')
if [ -n "$extra" ]; then
  echo "$1 needs more than it may:"
  printf '%s\n' "$extra"
  exit 1
fi
