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
#
#   check-needed.sh [--probe PROGRAM] FILE...
#
# With --probe, the C library is the one that PROGRAM, a program of the
# toolchain that needs nothing else, needs (with its loader): uClibc-ng's
# and musl's have other names than glibc's.
set -u
LC_ALL=C
export LC_ALL
needed () {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}
loader () {
  readelf -l -W "$1" | sed -n 's|.*\[Requesting program interpreter: .*/\(.*\)\]$|\1|p'
}
libraries='libkiv.so.1
libgobject-2.0.so.0
libglib-2.0.so.0'
c_library=libc.so.6
if [ "${1-}" = --probe ]; then
  c_library="$(needed "$2")
$(loader "$2")"
  shift 2
fi
status=0
for file in "$@"; do
  readelf -d "$file" > /dev/null || exit 1
  extra=$(needed "$file" | grep -vxF "$libraries
$c_library" |
    if [ -n "$(loader "$file")" ]; then grep -vxF "$(loader "$file")"
    else grep -vx 'ld-linux[-a-z0-9_]*\.so\.[0-9]*'; fi)
  if [ -n "$extra" ]; then
    echo "$file needs more than it may:"
    printf '%s\n' "$extra"
    status=1
  fi
done
exit $status
