#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# What a camera's scripts do with kiv-input-ctrl, written for BusyBox ash.
# scripts/camera-in-a-box.sh runs it on the virtual camera as a boot script
# runs: started by init, no terminal, standard input /dev/null, output to a
# pipe. The simulated library stands in for the vendor's, through
# LD_LIBRARY_PATH.
#
# Each check looks at the exit status and the output of one command line and
# prints "box: PASS NAME" or "box: FAIL NAME: WHAT". Then the guest's own
# measurements follow as "box: memory ..." and "box: time ..." lines, and
# "box: done" closes the run: a run without it was cut short.
#
# The image has the floor program of bench/ and bench/run's devices, and the
# debug image's programs (kiv-record, kiv-compliance).
set -u
floor=/opt/bench/floor
devices=/usr/share/kiv-box
work=$(mktemp -d) || exit 1
esc=$(printf '\033')

pass () {
  echo "box: PASS $1"
}

# A failure's details on the one line: line breaks become "|".
fail () {
  printf 'box: FAIL %s: %s\n' "$1" "$(printf '%s' "$2" | tr '\n' '|')"
}

# Runs a command line, keeping its exit status, standard output and
# standard error (trailing line breaks dropped) in status, out and err.
run () {
  "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# expect NAME STATUS OUTPUT [ERRORS]: the last run's results against what a
# script relies on; ERRORS defaults to none.
expect () {
  if [ "$status" != "$2" ]; then
    fail "$1" "exit status $status, not $2; output: $out; errors: $err"
  elif [ "$out" != "$3" ]; then
    fail "$1" "output: $out"
  elif [ "$err" != "${4-}" ]; then
    fail "$1" "errors: $err"
  else
    pass "$1"
  fi
}

# Runs a command line every tenth of a second until it succeeds, for up to
# five seconds.
retry () {
  tries=50
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# Whether FILE holds at least LINES lines.
has_lines () {
  [ "$(wc -l <"$1")" -ge "$2" ]
}

check_terminal_free () {
  if [ -t 0 ] || [ -t 1 ]; then
    fail "no terminal" "standard input or output is a terminal"
  else
    pass "no terminal"
  fi
}

table_header="${esc}[1m   Input    Running   Resolution Max fps  Rotation      Crop${esc}[0m"

# The README's walkthrough on the built-in device, in its order.
check_walkthrough () {
  run kiv-sim reset
  expect "walkthrough, reset the device" 0 ""
  run kiv-input-ctrl -l
  expect "walkthrough, input table" 0 "$table_header
       0    yes        1920x1080   30.00         0       yes
       1    no               0x0    0.00       180        no
       2    yes        3840x2160   25.00        90        no"
  run kiv-input-ctrl -f 25
  expect "walkthrough, set the framerate" 0 ""
  run kiv-input-ctrl -S --select framerate
  expect "walkthrough, framerate read back" 0 "25.0"
  run kiv-input-ctrl -S --json
  expect "walkthrough, settings as JSON" 0 '{"framerate":25.0,"wdr_mode":0}'
}

# The man page's examples on ambarella.
check_man_page_examples () {
  run kiv-input-ctrl -i 2 -f 25 -S --select framerate
  expect "man page, framerate of input 2 set and read back" 0 "25.0"
  run kiv-input-ctrl -i 2 -S --select framerate,wdr_mode
  expect "man page, two settings aligned" 0 "'framerate' : <25.0>
'wdr_mode'  : <uint32 2>"
  run kiv-input-ctrl -i 1 -p -s --wait-started -I --json
  expect "man page, input 1 restarted, info as JSON" 0 \
    '{"running":true,"crop.possible":false,"sensor.control":false,"user_encode.possible":false,"sensor.offset.possible":false,"sensor_name0":"ov9284"}'
  run kiv-input-ctrl -t 90 --wait-rotation 90 -r main
  expect "man page, rotated, resolution of main" 0 "1920x1080"
  run kiv-input-ctrl -x 16 -y 8 --print-all-sensors
  expect "man page, sensor moved, sensor names" 0 "sensor offset: xy[16,8]
imx274"
}

# A rotation wait in the background, satisfied by kiv-sim from another
# process while it polls.
check_rotation_wait () {
  kiv-input-ctrl --wait-rotation 180 >"$work/wait-out" 2>&1 &
  waiter=$!
  sleep 0.5
  run kiv-sim rotation 0 180
  wait "$waiter"
  status=$? out=$(cat "$work/wait-out") err=
  expect "rotation wait satisfied from another process" 0 ""
}

# The event wait has no end of its own: the event is read from its output,
# then the waiter, still waiting (kill's status 0), is ended as a script
# ends it.
check_event_wait () {
  kiv-input-ctrl -i 1 --wait-events >"$work/events" 2>&1 &
  waiter=$!
  # kiv-sim refuses an event until the waiter has opened its channel.
  retry kiv-sim event 1 '{"type": "rotation", "value": 90}' 2>/dev/null &&
    retry has_lines "$work/events" 2
  kill "$waiter"
  status=$?
  wait "$waiter"
  out=$(cat "$work/events") err=
  expect "event printed while waiting" 0 "type: 'rotation'
value: uint32 90"
}

# An option of another platform is refused like a misspelt one.
check_refused_option () {
  run kiv-input-ctrl --video-type 2
  expect "option of another platform refused" 1 "" "kiv-input-ctrl: Unknown option --video-type"
}

# An input whose info cannot be read: the table shows the others, names the
# failing one on standard error, and the run ends with status 255.
check_incomplete_table () {
  cat >"$work/incomplete.json" <<'EOF'
{
  "system": { "info": { "platform.vendor": "ambarella", "platform.chip": "s6lm" } },
  "inputs": [
    { "id": 0, "info": { "running": true, "resolution": [1920, 1080], "framerate.max": 30.0 } },
    { "id": 1, "info": { "running": false } }
  ],
  "faults": [ { "op": "input_get_info", "input": 1, "message": "no info" } ]
}
EOF
  run env KIV_SIM_DEVICE="$work/incomplete.json" kiv-input-ctrl -l
  expect "incomplete input table, status 255" 255 "$table_header
       0    yes        1920x1080   30.00         0        no" "failed to get input 1 info"
}

# Output that cannot be written is a failure like any other: status 1 and
# one line on standard error.
check_write_error () {
  kiv-input-ctrl -l >/dev/full 2>"$work/err"
  status=$?
  lines=$(wc -l <"$work/err")
  err=$(cat "$work/err")
  if [ "$status" != 1 ]; then
    fail "write error on a full device reported" "exit status $status, not 1; errors: $err"
  elif [ "$lines" != 1 ] || [ "${err#kiv-input-ctrl: }" = "$err" ]; then
    fail "write error on a full device reported" "errors: $err"
  else
    pass "write error on a full device reported"
  fi
}

# The recorder of the debug image records the device as the scenario has
# left it; the device file and the recording go out on the console, a
# line each as "box: device LINE" and "box: recording LINE", for the
# host's round-trip check.
check_recording () {
  run kiv-record --selector main --selector second -o "$work/recording.json"
  expect "recorder records the device" 0 "" "kiv-record: recorded 3 inputs and 0 faults"
  device=$(kiv-sim show | sed -n 's/^Device file: //p')
  sed 's/^/box: device /' "$device"
  sed 's/^/box: recording /' "$work/recording.json"
}

# kiv-compliance of the debug image judges the simulated library, which
# passes every check, and puts the inputs back as it found them (the table
# is the same afterwards). Then the wall time of the read-only check that a
# firmware engineer runs after an update goes out as "box: compliance-time
# MICROSECONDS ARGUMENTS".
check_compliance () {
  table_before=$(kiv-input-ctrl -l)
  run kiv-compliance --selector main --selector second --write --start-stop --events 0.5
  counts=$(printf '%s\n' "$out" | tail -n 1)
  failed=$(printf '%s\n' "$out" | grep "$(printf '^\t')FAIL: ")
  name="kiv-compliance passes the simulated library"
  if [ "$status" != 0 ] || [ -n "$failed" ]; then
    fail "$name" "exit status $status; $failed; $counts; errors: $err"
  elif [ "${counts% failed, * warnings}" = "$counts" ] || [ -n "$err" ]; then
    fail "$name" "last line: $counts; errors: $err"
  elif [ "$(kiv-input-ctrl -l)" != "$table_before" ]; then
    fail "$name" "the input table differs afterwards"
  else
    pass "$name"
  fi
  arguments="--selector main --selector second"
  start=$(clock_nanoseconds)
  # shellcheck disable=SC2086 # the arguments are words
  kiv-compliance $arguments >/dev/null || fail "kiv-compliance timed" "exit status $?"
  echo "box: compliance-time $((($(clock_nanoseconds) - start) / 1000)) $arguments"
}

# The peak resident memory of a command line in KiB, as the guest's kernel
# counts it for the process (ru_maxrss). BusyBox's time -v prints that
# figure, already in KiB, multiplied by the page size in KiB as if it were
# a count of pages: it is divided back here.
peak_memory () {
  page_kib=$(sed -n 's/^KernelPageSize: *\([0-9]*\) kB$/\1/p' /proc/self/smaps | head -n 1)
  command time -v "$@" 2>&1 >/dev/null |
    sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' | {
      read -r printed
      echo $((printed / page_kib))
    }
}

# The guest's monotonic clock in nanoseconds, which /proc/uptime gives in
# hundredths of a second only.
clock_nanoseconds () {
  sed -n 's/^now at \([0-9]*\) nsecs$/\1/p; /^now at /q' /proc/timer_list
}

# Microseconds that RUNS runs of a command line take.
time_runs () {
  runs=$1
  shift
  start=$(clock_nanoseconds)
  while [ "$runs" -gt 0 ]; do
    "$@" >/dev/null || return 1
    runs=$((runs - 1))
  done
  echo $((($(clock_nanoseconds) - start) / 1000))
}

# "box: memory LABEL TOOL-KIB FLOOR-KIB" for each command that bench/run
# measures, each run on a fresh copy of its device, so that a command that
# changes the device starts from the same one for tool and floor.
measure_memory () {
  while IFS='|' read -r label device tool_args floor_command; do
    export KIV_SIM_DEVICE="$work/device.json"
    cp "$devices/$device.json" "$KIV_SIM_DEVICE"
    # shellcheck disable=SC2086 # the tool's arguments are words
    tool_kib=$(peak_memory kiv-input-ctrl $tool_args)
    cp "$devices/$device.json" "$KIV_SIM_DEVICE"
    floor_kib=$(peak_memory "$floor" --command "$floor_command")
    unset KIV_SIM_DEVICE
    echo "box: memory $label|$tool_kib|$floor_kib"
  done <<'EOF'
no option|default||none
`--list`|default|--list|list
`--list` (1000 inputs)|inputs|--list|list
`-I --json`|default|-I --json|info-json
`-S --select framerate,wdr_mode,rotation`|default|-S --select framerate,wdr_mode,rotation|settings-select
`-f 25 -S`|default|-f 25 -S|framerate-settings
EOF
}

# "box: time TOOL-US FLOOR-US": 100 runs of each, in turns of 10 (tool,
# floor, floor, tool, five times over), so that a change of the guest's
# speed falls on both alike.
measure_time () {
  tool_us=0 floor_us=0
  for _ in 1 2 3 4 5; do
    for program in tool floor floor tool; do
      if [ "$program" = tool ]; then
        us=$(time_runs 10 kiv-input-ctrl -S --select framerate) || return 1
        tool_us=$((tool_us + us))
      else
        us=$(time_runs 10 "$floor" --command settings-select) || return 1
        floor_us=$((floor_us + us))
      fi
    done
  done
  echo "box: time $tool_us $floor_us"
}

check_terminal_free
check_walkthrough
check_man_page_examples
check_rotation_wait
check_event_wait
check_refused_option
check_incomplete_table
check_write_error
check_recording
check_compliance
# Randomised addresses would move a run's figures by a few pages.
echo 0 >/proc/sys/kernel/randomize_va_space
measure_memory
measure_time || fail "timing" "a timed run failed"
rm -rf "$work"
echo "box: done"
