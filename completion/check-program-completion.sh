#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the bash completion of a program whose options are the same on
# every platform (kiv-record, kiv-compliance): its options are offered,
# file names only after an option that takes one, and nothing after an
# option that takes a number or a name.
#   check-program-completion.sh PROGRAM COMPLETION BASH_COMPLETION
set -u
program=$1
completion=$(realpath "$2") bash_completion=$(realpath "$3") || exit 1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch camera.json

# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=/dev/null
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
    "_${program//-/_}"
    local offered="${COMPREPLY[*]}"
    if [[ $offered != "$expected" ]]; then
        echo "FAIL: ${COMP_WORDS[*]}: offered '$offered', not '$expected'"
        failed=1
    fi
}

case $program in
    kiv-record)
        expect "--output --input --selector --events --help" kiv-record ""
        expect "--selector" kiv-record --se
        expect "camera.json" kiv-record -o ""
        expect "camera.json" kiv-record --output ca
        expect "" kiv-record --input ""
        expect "" kiv-record -s ""
        expect "" kiv-record --events ""
        ;;
    kiv-compliance)
        expect "--input --selector --events --write --start-stop --latency --timeout --json --help" \
            kiv-compliance ""
        expect "--selector --start-stop" kiv-compliance --s
        expect "" kiv-compliance --input ""
        expect "" kiv-compliance -s ""
        expect "" kiv-compliance --events ""
        expect "" kiv-compliance --latency ""
        expect "" kiv-compliance --timeout ""
        ;;
    *)
        echo "no expectations for $program"
        failed=1
        ;;
esac
exit $failed
