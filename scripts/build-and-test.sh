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
# emulated AArch64 system in build-box-aarch64.
#
# Each of these folders is a lane of its own, and the lanes run side by
# side: a lane sets up and builds its folder, then runs its tests (or its
# fuzz run, or its boot). The run has KIV_JOBS jobs, as many as the machine
# has cores by default, and each lane holds a share of them from its start
# to its end, in proportion to its weight below: it builds with that many
# jobs (-j) and runs as many tests at once (--num-processes). A test is one
# job, so the builds that a test makes of its own (bench/run's release
# builds, the SDK layouts) take one. A lane starts once enough jobs are
# free, in the order below, longest first; so the lanes never hold more
# than KIV_JOBS jobs together.
#
# Each lane's output goes to build-logs/FOLDER.log; standard output gets a
# line as each lane starts and ends, with its counts, then the logs of the
# lanes that failed, and last the sum of all test runs, the fuzz run and the
# images' checks: "N passed, N failed". Exits non-zero if anything failed,
# a folder did not build, or no test passed.
# shellcheck disable=SC2317 # the lanes' commands are called through lanes ()
set -u
cd "$(dirname "$0")/.." || exit 1
scripts/install-packages.sh --armhf --arm64 --fuzz --box || exit 1

jobs=${KIV_JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0*)
    echo "build-and-test: KIV_JOBS must be a number of jobs, not '$jobs'" >&2
    exit 2 ;;
esac
logs=build-logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.status "$logs/jobs"

# The lanes, in the order in which they start. Per lane: whether its folder
# holds results to count (checks) or it only builds (build), its folder,
# its weight (in proportion to the processor time that it took in a run of
# this command) and its command, which runs with KIV_JOBS set to its share.
lanes () {
  "$1" checks build-asan 5 build_and_test build-asan -Db_sanitize=address,undefined
  "$1" checks build-armhf 4 build_and_test build-armhf --cross-file cross/armhf.ini
  "$1" checks build-aarch64 4 build_and_test build-aarch64 --cross-file cross/aarch64.ini
  "$1" checks build 4 build_and_test build
  # The whole project compiles with clang as well, warnings as errors; its
  # tests do not run again (the fuzz target is clang's anyway).
  "$1" build build-clang 1 clang_build
  "$1" checks build-fuzz 1 scripts/fuzz-device-file.sh
  # The camera's image boots on an emulated ARMv7-A system and on an
  # emulated AArch64 system, and runs a camera's scripts on each.
  "$1" checks build-box 1 scripts/camera-in-a-box.sh armhf
  "$1" checks build-box-aarch64 1 scripts/camera-in-a-box.sh aarch64
}

build_and_test () {
  dir=$1
  shift
  # GoogleTest reports and meson's log of an earlier run would be counted as
  # this run's results.
  rm -f "$dir"/*.xml "$dir"/meson-logs/testlog*.json
  if ! scripts/build.sh "$dir" -Dwerror=true "$@"; then
    echo "The build in $dir failed; its tests did not run."
    return 1
  fi
  processes=$KIV_JOBS
  KIV_JOBS=1 meson test -C "$dir" --setup full --num-processes "$processes" --print-errorlogs
}

clang_build () {
  CC=clang CXX=clang++ scripts/build.sh build-clang -Dwerror=true
}

# The jobs are tokens in a pipe, one byte each: this shell takes a lane's
# share before it starts the lane, and the lane puts them back when it ends.
# The pipe is left open on descriptor 3 only (its name is removed at once),
# which the lanes' commands do not inherit.
mkfifo "$logs/jobs" || exit 1
exec 3<>"$logs/jobs"
rm -f "$logs/jobs"
printf "%${jobs}s" '' >&3

take_jobs () {
  dd bs=1 count="$1" status=none <&3 >/dev/null
}

give_jobs () {
  printf "%${1}s" '' >&3
}

add_lane () {
  weights=$((weights + $3))
  [ "$1" = build ] || counted="$counted $2"
}

# The lane's share of the jobs for its weight, rounded up: at least one, and
# at most all.
share () {
  share=$(((jobs * $1 + weights - 1) / weights))
  [ "$share" -le "$jobs" ] || share=$jobs
  echo "$share"
}

# Runs one lane in the background with its share of the jobs, and writes its
# status to build-logs/FOLDER.status when it ends.
start_lane () {
  lane_kind=$1 lane=$2 lane_jobs=$(share "$3")
  shift 3
  take_jobs "$lane_jobs"
  echo "$lane: started, $lane_jobs of $jobs jobs"
  (
    lane_started=$(date +%s)
    KIV_JOBS=$lane_jobs "$@" >"$logs/$lane.log" 2>&1 3>&-
    lane_status=$?
    give_jobs "$lane_jobs"
    if [ "$lane_kind" = checks ]; then
      outcome=$(scripts/count-test-results.py "$lane" 2>>"$logs/$lane.log" 3>&-) || lane_status=1
    elif [ "$lane_status" = 0 ]; then
      outcome=built
    else
      outcome="did not build"
    fi
    [ "$lane_status" = 0 ] || outcome="FAILED: $outcome"
    echo "$lane: $outcome in $(($(date +%s) - lane_started)) s (log: $logs/$lane.log)"
    echo "$lane_status" >"$logs/$lane.status"
  ) &
}

weights=0
counted=
lanes add_lane
echo "build-and-test: $jobs jobs; each folder's output goes to $logs/FOLDER.log"
started=$(date +%s)
lanes start_lane
wait
exec 3>&-
echo "build-and-test: all lanes ended in $(($(date +%s) - started)) s"

status=0
for log in "$logs"/*.log; do
  lane=${log%.log}
  [ "$(cat "$lane.status" 2>/dev/null)" = 0 ] && continue
  status=1
  echo
  echo "==== $log"
  cat "$log"
done
# shellcheck disable=SC2086 # one word per folder
scripts/count-test-results.py $counted || status=1
exit $status
