#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds in the folder given, first setting it up (or up again) with the
# meson setup arguments that follow, so that they hold in an old folder too.
#   scripts/build.sh [--target TARGET] FOLDER [SETUP ARGUMENTS...]
# builds everything, or only TARGET and what it needs.
set -eu
target=
if [ "${1-}" = --target ]; then
  target=$2
  shift 2
fi
dir=$1
shift
if [ -f "$dir/meson-private/coredata.dat" ]; then
  meson setup --reconfigure "$dir" "$@"
else
  meson setup "$dir" "$@"
fi
# Ninja runs as many jobs as the machine has cores; KIV_JOBS caps them on a
# machine shared with other work.
meson compile -C "$dir" ${KIV_JOBS:+-j "$KIV_JOBS"} ${target:+"$target"}
