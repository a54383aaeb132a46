#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints "N passed, N failed" over the tests that the last `meson test` ran in
# each build folder given. A GoogleTest program counts by its test cases, read
# from its XML report; any other test counts once. A program that failed
# without a report (crash, time-out) counts as one failure, and one that
# failed beyond its cases adds one. A folder of checks that are not meson
# tests (build-box, the camera in a box) lists them in its results.txt, one
# "PASS NAME" or "FAIL NAME" a line, each counting once. Exits 1 if anything
# failed or none passed.
set -u

# "passed failed" of one GoogleTest XML report. Failure texts are CDATA
# sections, skipped so that nothing in them can pass for a tag; GoogleTest
# writes each start tag on one line.
count_report () {
  awk '
    function close_case () {
      if (failing) failed++
      else if (ran) passed++
      ran = failing = 0
    }
    {
      line = $0
      while (line != "") {
        if (in_cdata) {
          end = index(line, "]]>")
          if (!end) next
          line = substr(line, end + 3)
          in_cdata = 0
        }
        start = index(line, "<![CDATA[")
        tags = start ? substr(line, 1, start - 1) : line
        line = start ? substr(line, start + 9) : ""
        in_cdata = start > 0
        if (tags ~ /<testcase /) {
          close_case()
          ran = tags ~ /status="run"/ && tags !~ /result="skipped"/
        }
        if (tags ~ /<failure/) failing = 1
      }
    }
    END { close_case(); print passed + 0, failed + 0 }
  ' "$1"
}

succeeded () {
  case $1 in OK|EXPECTEDFAIL) return 0 ;; *) return 1 ;; esac
}

# The names of the folder's tests that use the GoogleTest protocol. Meson's
# JSON escapes every quote inside a text, so the patterns match keys only.
gtest_names () {
  grep -o '"\(name\|protocol\)": "[^"]*"' "$1/meson-info/intro-tests.json" |
    paste - - | sed -n 's/^"name": "\(.*\)"\t"protocol": "gtest"$/\1/p'
}

# "passed failed" of one test, from meson's result and the folder's reports.
count_test () {
  dir=$1 name=$2 result=$3
  if ! gtest_names "$dir" | grep -qxF "$name"; then
    case $result in SKIP) echo 0 0 ;; *) succeeded "$result" && echo 1 0 || echo 0 1 ;; esac
  elif [ -f "$dir/$name.xml" ]; then
    count_report "$dir/$name.xml" | {
      read -r passed failed
      [ "$failed" = 0 ] && ! succeeded "$result" && failed=1
      echo "$passed" "$failed"
    }
  elif succeeded "$result"; then
    echo "$dir: $name ran no GoogleTest case" >&2
    echo 0 0
  else
    echo 0 1
  fi
}

# "passed failed" of every test in one folder's meson log, one line each.
count_folder () {
  if [ -f "$1/results.txt" ]; then
    sed -n 's/^PASS .*/1 0/p; s/^FAIL .*/0 1/p' "$1/results.txt"
    return
  fi
  # The log of the "full" test setup, which the test command runs, else the
  # default setup's.
  log=$1/meson-logs/testlog-full.json
  [ -s "$log" ] || log=$1/meson-logs/testlog.json
  # Every folder given was meant to run its tests: one whose build failed
  # before them counts as a failure, not as nothing.
  if [ ! -s "$log" ]; then
    echo "$1: no test ran" >&2
    echo 0 1
    return
  fi
  # Each line of the log is one test; its name may carry a "suite / " prefix.
  sed -n 's/^{"name": "\([^"]*\)".*"result": "\([A-Z]*\)".*/\2 \1/p' "$log" |
    while read -r result name; do
      count_test "$1" "${name##* / }" "$result"
    done
}

for dir in "$@"; do
  count_folder "$dir"
done | awk '
  { passed += $1; failed += $2 }
  END { printf "%d passed, %d failed\n", passed, failed; exit !(failed == 0 && passed > 0) }'
