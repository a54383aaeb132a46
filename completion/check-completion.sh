#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the bash completion of kiv-input-ctrl against the tool running on
# the simulated device: what is offered for some partial command lines on
# each platform, and, for every option of every platform, that a value (and
# not an option) is completed after exactly those options for which the
# tool's parser requires one.
#   check-completion.sh COMPLETION BASH_COMPLETION TOOL PLATFORM DEVICE...
# PLATFORM is ambarella, s6lm (ambarella with chip s6lm) or norv. The tool is
# started through $KIV_TEST_WRAPPER when that is set (a cross build).
set -u
# The checks run in a folder of their own.
completion=$(realpath "$1") bash_completion=$(realpath "$2") tool=$(realpath "$3") || exit 1
shift 3

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
declare -A devices
while (($# >= 2)); do
  devices[$1]=$(realpath "$2") || exit 1
  shift 2
done
printf '{\n' >"$work/unreadable.json"

# The completion starts the command as typed: here a stand-in for the tool.
mkdir "$work/bin"
printf '#!/bin/sh\nexec %s %q "$@"\n' "${KIV_TEST_WRAPPER-}" "$tool" >"$work/bin/kiv-input-ctrl"
chmod +x "$work/bin/kiv-input-ctrl"
PATH=$work/bin:$PATH

# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=kiv-input-ctrl.bash
source "$completion"

# Each platform works on a fresh copy of its device, in a folder with files
# in it, so that file names would show if they were offered.
use_platform() {
  if [[ $1 == unreadable ]]; then
    export KIV_SIM_DEVICE=$work/unreadable.json
  else
    cp "${devices[$1]}" "$work/device.json"
    export KIV_SIM_DEVICE=$work/device.json
  fi
}
cd "$work" || exit 1

# Prints, on one line, what is offered for the command line LINE with the
# cursor at its end. Words are split as readline splits them, "=" included.
offered() {
  local line=$1 word
  local -a typed
  read -ra typed <<<"$line"
  [[ $line == *" " ]] && typed+=("")
  COMP_WORDS=()
  for word in "${typed[@]}"; do
    if [[ $word == *=* ]]; then
      COMP_WORDS+=("${word%%=*}" "=")
      [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
    else
      COMP_WORDS+=("$word")
    fi
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  _kiv_input_ctrl kiv-input-ctrl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "${COMPREPLY[*]}"
}

failures=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

# With -o default or -o bashdefault, bash would offer file names whenever
# the completion offers nothing.
registered=$(complete -p kiv-input-ctrl)
[[ $registered == "complete -F _kiv_input_ctrl kiv-input-ctrl" ]] ||
  fail "registered as '$registered'"

wdr_modes='auto off linear dol2 dol3 dol4 sensor'
# platform | command line | what is offered
cases=(
  "s6lm|kiv-input-ctrl --act|--active-vin"
  "s6lm|kiv-input-ctrl -i 2 --print|--print-sensor --print-all-sensors"
  "s6lm|kiv-input-ctrl -l --dump-r|--dump-rotation"
  "s6lm|kiv-input-ctrl --wdr-mode |$wdr_modes"
  "s6lm|kiv-input-ctrl -w d|dol2 dol3 dol4"
  "s6lm|kiv-input-ctrl --wdr-mode=l|linear"
  "s6lm|kiv-input-ctrl --wdr-mode=|$wdr_modes"
  "s6lm|kiv-input-ctrl -t |0 90 180 270"
  "s6lm|kiv-input-ctrl --sensor-rotation |0 180"
  "s6lm|kiv-input-ctrl -i |"
  "s6lm|kiv-input-ctrl -r |"
  "s6lm|kiv-input-ctrl --select=|"
  "s6lm|kiv-input-ctrl --list=|"
  "s6lm|kiv-input-ctrl --start=|"
  "ambarella|kiv-input-ctrl --act|"
  "ambarella|kiv-input-ctrl --sensor-offset-|--sensor-offset-x --sensor-offset-y"
  "norv|kiv-input-ctrl --fr|"
  "norv|kiv-input-ctrl --dump-p|--dump-palette"
  "norv|kiv-input-ctrl -q|-q"
  "norv|kiv-input-ctrl -w |$wdr_modes"
  "norv|kiv-input-ctrl --video-type |0 1 2"
  "unreadable|kiv-input-ctrl -|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r platform line expected <<<"$case"
  use_platform "$platform"
  got=$(offered "$line" 2>"$work/stderr")
  [[ $got == "$expected" ]] || fail "$platform: '$line' offers '$got', not '$expected'"
  [[ -s $work/stderr ]] && fail "$platform: '$line' writes on standard error: $(<"$work/stderr")"
done

# True when the tool's parser wants a value after OPTION given last. Input
# 0 has no events, so even a flag that waits for them returns at once.
takes_value() {
  use_platform "$1"
  # shellcheck disable=SC2086 # the wrapper is a command line
  timeout 60 ${KIV_TEST_WRAPPER-} "$tool" -i 0 "$2" </dev/null 2>&1 >/dev/null |
    grep -qF "Missing argument for $2"
}

declare -A probed
for platform in "${!devices[@]}"; do
  use_platform "$platform"
  options=$(kiv-input-ctrl --help-all | sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[a-z-]*\).*/\2/p')
  [[ $options ]] || fail "$platform: the tool lists no options"
  for option in $options; do
    [[ ${probed[$option]-} ]] && continue
    probed[$option]=1
    after=$(offered "kiv-input-ctrl $option ")
    if takes_value "$platform" "$option"; then
      [[ " $after" == *" -"* ]] && fail "$platform: options are offered after $option, which takes a value"
    else
      [[ " $after" == *" --help "* ]] || fail "$platform: no options are offered after $option, which takes no value"
    fi
  done
done

((failures == 0))
