# SPDX-License-Identifier: LGPL-2.1-or-later
# Bash completion for kiv-compliance. Its options are the same on every
# platform, so they are listed here; none takes a file name.

_kiv_compliance()
{
    # shellcheck disable=SC2034 # cword is set, and only used, by bash-completion
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -i | --input | -s | --selector | -e | --events | --latency | --timeout)
            # A number or a name of the device: nothing to offer.
            return
            ;;
    esac
    $split && return

    mapfile -t COMPREPLY < <(compgen -W "--input --selector --events --write --start-stop \
--latency --timeout --json --help" -- "$cur")
} &&
    complete -F _kiv_compliance kiv-compliance
