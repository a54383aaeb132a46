#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, then builds with warnings as errors and runs all
# tests four times: natively in the folder build, natively with the address
# and undefined-behaviour sanitizers in build-asan, for ARMv7-A hard-float
# under qemu-arm in build-armhf and for AArch64 under qemu-aarch64 in
# build-aarch64; the native run in build also checks the benchmark budgets
# (bench/run --check, which builds and measures both ARM machines too). It
# compiles everything with clang in build-clang, fuzzes the simulated
# library's device-file loader for a bounded time in build-fuzz, and boots
# the camera's image on an emulated ARMv7-A system in build-box and on an
# emulated AArch64 system in build-box-aarch64. The last line sums the test
# runs, the fuzz run and the images' checks: "N passed, N failed".
# Exits non-zero if anything failed or no test passed.
set -u
cd "$(dirname "$0")/.." || exit 1
scripts/install-packages.sh --armhf --arm64 --fuzz --box || exit 1

status=0

build_and_test () {
  dir=$1
  shift
  # GoogleTest reports and meson's log of an earlier run would be counted as
  # this run's results.
  rm -f "$dir"/*.xml "$dir"/meson-logs/testlog*.json
  if scripts/build.sh "$dir" -Dwerror=true "$@"; then
    meson test -C "$dir" --setup full ${KIV_JOBS:+--num-processes "$KIV_JOBS"} --print-errorlogs ||
      status=1
  else
    echo "The build in $dir failed; its tests did not run." >&2
    status=1
  fi
}

build_and_test build
build_and_test build-asan -Db_sanitize=address,undefined
build_and_test build-armhf --cross-file cross/armhf.ini
build_and_test build-aarch64 --cross-file cross/aarch64.ini
# The whole project compiles with clang as well, warnings as errors, in
# build-clang (the fuzz target is clang's anyway); its tests do not run again.
CC=clang CXX=clang++ scripts/build.sh build-clang -Dwerror=true ||
  { echo "The clang build in build-clang failed." >&2; status=1; }
scripts/fuzz-device-file.sh || status=1
# Last, the camera's image boots on an emulated ARMv7-A system in build-box
# and on an emulated AArch64 system in build-box-aarch64, and runs a
# camera's scripts on each (scripts/camera-in-a-box.sh); the last line
# counts their checks too.
scripts/camera-in-a-box.sh armhf || status=1
scripts/camera-in-a-box.sh aarch64 || status=1
scripts/count-test-results.py build build-asan build-armhf build-aarch64 build-fuzz build-box \
  build-box-aarch64 || status=1
exit $status
