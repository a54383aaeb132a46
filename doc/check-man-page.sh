#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the man page of kiv-input-ctrl: groff formats it without a single
# warning, and, when the tool and devices of the simulated library are given,
# the page documents each option of a platform under a heading that names
# that platform (or every platform), and no option that the platform lacks.
#   check-man-page.sh PAGE [TOOL PLATFORM DEVICE...]
# PLATFORM is ambarella, s6lm (ambarella with chip s6lm) or norv. The tool is
# started through $KIV_TEST_WRAPPER when that is set (a cross build).
set -u
page=$1
shift

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf '%s\n' "groff warns about $page:" "$warnings"
  exit 1
fi
[ $# -gt 0 ] || exit 0

tool=$1
shift
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# Prints "OPTION<tab>HEADING" for the long option of every tagged paragraph
# under a subsection heading of the page.
documented_options () {
  awk '
    /^\.SH/ { heading = ""; next }
    /^\.SS/ { heading = $0; sub(/^\.SS +"?/, "", heading); sub(/"$/, "", heading); next }
    /^\.T[PQ]/ { tag = 1; next }
    tag {
      tag = 0
      if (heading != "" && match($0, /\\-\\-([a-z]|\\-)+/)) {
        option = substr($0, RSTART, RLENGTH)
        gsub(/\\/, "", option)
        print option "\t" heading
      }
    }' "$page"
}

# The platforms that a subsection heading stands for.
platforms_of_heading () {
  case $1 in
    *s6lm*) echo s6lm ;;
    *ambarella*) echo ambarella s6lm ;;
    *norv*) echo norv ;;
    *) echo ambarella s6lm norv ;;
  esac
}

documented_for () {
  documented_options | while IFS="$(printf '\t')" read -r option heading; do
    case " $(platforms_of_heading "$heading") " in
      *" $1 "*) echo "$option" ;;
    esac
  done
}

# The long options that the tool's help lists on DEVICE.
options_on () {
  cp "$1" "$work/device.json"
  # shellcheck disable=SC2086 # the wrapper is a command line
  KIV_SIM_DEVICE=$work/device.json ${KIV_TEST_WRAPPER-} "$tool" --help-all |
    sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[a-z-]*\).*/\2/p'
}

status=0
while [ $# -ge 2 ]; do
  platform=$1 device=$2
  shift 2
  options_on "$device" | sort >"$work/help" || status=1
  documented_for "$platform" | sort >"$work/page"
  if ! diff -u --label "help on $platform" --label "man page for $platform" \
      "$work/help" "$work/page"; then
    status=1
  fi
done
exit $status
