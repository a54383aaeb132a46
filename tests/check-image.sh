#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs a camera build's image as firmware teams do (meson install
# --destdir --strip) into BUILD/image-check and checks every ELF file in it,
# whatever road built it: stripped, no run path (a build-tree program may
# carry meson's own), the machine and float ABI of PROBE (a program that the
# toolchain links with the build's flags alone), its program interpreter,
# its C library and otherwise NEEDED only what the programs are meant to
# need (tests/check-needed.sh), and hardened: PIE, bound at start and its
# import table read-only after (full RELRO), a stack that is not
# executable, the stack protector's check imported.
#
#   check-image.sh MESON BUILD PROBE
#
# checksec and hardening-check (the checksec and devscripts packages), where
# they are on PATH, audit each program as a camera's reviewers do; with
# KIV_AUDIT=required their absence fails the check. What the checks above
# hold must also be what they report; their other remarks are printed.
set -u
# readelf's words are translated; these are the C locale's.
LC_ALL=C
export LC_ALL
meson=$1 build=$2 probe=$3
here=$(dirname "$0")
image=$build/image-check
status=0

fail () {
  echo "FAIL: $*"
  status=1
}

# Class, byte order, machine and, on ARM, the float ABI that the ELF
# header's flags name.
identity () {
  readelf -h "$1" | sed -n -e 's/^ *\(Class\|Data\|Machine\): *//p' \
    -e 's/^ *Flags:.*\(hard-float\|soft-float\) ABI.*/\1/p' | paste -s -d ' '
}

interpreter () {
  readelf -l -W "$1" | sed -n 's|.*\[Requesting program interpreter: \(.*\)\]$|\1|p'
}

check_hardening () {
  dynamic=$(readelf -d "$1") program_headers=$(readelf -l -W "$1")
  printf '%s\n' "$dynamic" | grep -q '(FLAGS_1).*PIE' || fail "$1 is not PIE"
  printf '%s\n' "$dynamic" | grep -qE '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)' ||
    fail "$1 is not bound at start (no BIND_NOW)"
  printf '%s\n' "$program_headers" | grep -q ' GNU_RELRO ' || fail "$1 has no GNU_RELRO"
  case $(printf '%s\n' "$program_headers" | grep ' GNU_STACK ' || echo none) in
    none) fail "$1 has no GNU_STACK: its stack is executable" ;;
    *RWE*) fail "the stack of $1 is executable" ;;
  esac
  readelf --dyn-syms -W "$1" | grep -q ' UND __stack_chk_fail' ||
    fail "$1 imports no __stack_chk_fail: no stack protector"
}

# The audit's findings on what is checked above must agree with it.
audit () {
  if ! command -v checksec > /dev/null || ! command -v hardening-check > /dev/null; then
    [ "${KIV_AUDIT-}" != required ] ||
      fail "no checksec or hardening-check (scripts/install-packages.sh --armhf or --arm64)"
    echo "  audit: left out, no checksec or hardening-check on PATH"
    return
  fi
  report=$(checksec --output=json --file="$1")
  echo "  checksec: $(printf '%s\n' "${report#*: }" | sed 's/ *} *}$/ }/')"
  for finding in '"relro":"full"' '"canary":"yes"' '"nx":"yes"' '"pie":"yes"' \
      '"rpath":"no"' '"runpath":"no"' '"symbols":"no"'; do
    case $report in
      *"$finding"*) ;;
      *) fail "checksec does not find $finding in $1" ;;
    esac
  done
  report=$(LC_ALL=C hardening-check "$1" 2> /dev/null)
  printf '%s\n' "$report" | sed -n 's/^ /  hardening-check: /p'
  for finding in 'Position Independent Executable: yes' 'Stack protected: yes' \
      'Read-only relocations: yes' 'Immediate binding: yes'; do
    printf '%s\n' "$report" | grep -qxF " $finding" ||
      fail "hardening-check does not find \"$finding\" in $1"
  done
}

rm -rf "$image"
"$meson" install -C "$build" --no-rebuild --destdir "$image" --strip > "$image.log" 2>&1 ||
  { cat "$image.log"; echo "FAIL: meson install"; exit 1; }
machine=$(identity "$probe") loader=$(interpreter "$probe")
echo "the toolchain's programs: $machine, $loader"
files=$(find "$image" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print)
[ -n "$files" ] || fail "no ELF file in the image"
for file in $files; do
  echo "${file#"$image"}:"
  if readelf -S -W "$file" | grep -qE ' \.(symtab|debug_[a-z]+) '; then
    fail "$file is not stripped"
  fi
  if readelf -d "$file" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$file has a run path: $(readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)')"
  fi
  [ "$(identity "$file")" = "$machine" ] ||
    fail "$file is for $(identity "$file"), not for the build's $machine"
  "$here/check-needed.sh" --probe "$probe" "$file" || fail "$file needs too much"
  if [ -n "$(interpreter "$file")" ]; then
    [ "$(interpreter "$file")" = "$loader" ] ||
      fail "the program interpreter of $file is $(interpreter "$file"), not $loader"
    check_hardening "$file"
    audit "$file"
  fi
done
[ $status = 0 ] && echo "the image's programs: stripped, no run path, $machine, $loader, hardened"
exit $status
