#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the bash completion of kiv-record: its options are offered, file
# names after --output only, and nothing after an option that takes a
# number or a name.
#   check-record-completion.sh COMPLETION BASH_COMPLETION
set -u
completion=$(realpath "$1") bash_completion=$(realpath "$2") || exit 1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch camera.json

# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=kiv-record.bash
source "$completion"

failed=0
# expect EXPECTED WORD...: what completing the last word offers.
expect() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _kiv_record
    local offered="${COMPREPLY[*]}"
    if [[ $offered != "$expected" ]]; then
        echo "FAIL: ${COMP_WORDS[*]}: offered '$offered', not '$expected'"
        failed=1
    fi
}

expect "--output --input --selector --events --help" kiv-record ""
expect "--selector" kiv-record --se
expect "camera.json" kiv-record -o ""
expect "camera.json" kiv-record --output ca
expect "" kiv-record --input ""
expect "" kiv-record -s ""
expect "" kiv-record --events ""
exit $failed
