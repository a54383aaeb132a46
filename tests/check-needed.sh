#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks that each program or library given needs no shared library beyond
# the video library, GObject, GLib and the C library: the device has no C++
# run-time (libstdc++, libgcc_s) to spare, and the simulated video library
# needs no more than the vendor's. A program's own dynamic loader, which
# every run loads anyway, may be needed too: on ARM the stack protector's
# canary, __stack_chk_guard, is the loader's. A library names no loader of
# its own: the one of its machine (ld-linux-*.so.N) may be needed. readelf
# reads ARM files as well.
set -u
status=0
for file in "$@"; do
  dynamic=$(readelf -d "$file") || exit 1
  loader=$(readelf -l -W "$file" | sed -n 's|.*\[Requesting program interpreter: .*/\(.*\)\]$|\1|p')
  extra=$(printf '%s\n' "$dynamic" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
    grep -vx 'libkiv\.so\.1\|libgobject-2\.0\.so\.0\|libglib-2\.0\.so\.0\|libc\.so\.6' |
    if [ -n "$loader" ]; then grep -vxF "$loader"; else grep -vx 'ld-linux[-a-z0-9_]*\.so\.[0-9]*'; fi)
  if [ -n "$extra" ]; then
    echo "$file needs more than it may:"
    printf '%s\n' "$extra"
    status=1
  fi
done
exit $status
