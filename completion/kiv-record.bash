# SPDX-License-Identifier: LGPL-2.1-or-later
# Bash completion for kiv-record. Its options are the same on every
# platform, so they are listed here; only --output takes a file name.

_kiv_record()
{
    # shellcheck disable=SC2034 # cword is set, and only used, by bash-completion
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -o | --output)
            _filedir
            return
            ;;
        -i | --input | -s | --selector | -e | --events)
            # A number or a name of the device: nothing to offer.
            return
            ;;
    esac
    $split && return

    mapfile -t COMPREPLY < <(compgen -W "--output --input --selector --events --help" -- "$cur")
} &&
    complete -F _kiv_record kiv-record
