#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the fuzz target of the simulated library's device-file loader with
# clang, libFuzzer and the address and undefined-behaviour sanitizers in the
# folder build-fuzz, and runs it as the test of that folder for SECONDS
# (default 45). Exits non-zero when the fuzzer finds an input that fails; the
# input is kept as build-fuzz/fuzz/crash-*, and replayed by giving it to
# build-fuzz/fuzz/fuzz-device-file.
set -eu
cd "$(dirname "$0")/.." || exit 1
seconds=${1-45}
dir=build-fuzz

# Meson's log of an earlier run would be counted as this run's result.
rm -f "$dir/meson-logs/testlog.json"
# Only the fuzz target and what it links: the rest of the project is built
# and tested in the other folders.
CC=clang CXX=clang++ scripts/build.sh --target fuzz/fuzz-device-file "$dir" -Dfuzz=true \
  -Dfuzz_seconds="$seconds" -Db_sanitize=address,undefined -Dtests=false -Dwerror=true
meson test -C "$dir" --no-rebuild --suite fuzz --print-errorlogs
