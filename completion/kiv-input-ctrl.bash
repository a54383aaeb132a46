# SPDX-License-Identifier: LGPL-2.1-or-later
# Bash completion for kiv-input-ctrl.
#
# Which options exist depends on the platform of the video system the tool
# finds, so they are read from the tool's own --help-all at every completion
# rather than listed here. Its help lines do not tell which options take a
# value, though: those are the one thing this file knows by name. No option
# takes a file, so no file name is ever offered.

# The long options that take a value, whichever platform has them. "list"
# takes one only when it is glued on (--list=FILTER), so it is not here.
_kiv_input_ctrl_value_options=" input wait-rotation resolution resolution-unrotated
  framerate max-framerate limit-framerate wdr-mode sensor-rotation input-rotation
  active-vin sensor-offset-x sensor-offset-y video-type select warp-enabled
  user-encode-enabled sensor-control "

# Prints the help line of OPTION, given in its short or long form, e.g.
#   "  -w, --wdr-mode=KivWdrMode(auto, off)     Input WDR mode"
_kiv_input_ctrl_help_line()
{
    local help=$1 option=$2 line
    while IFS= read -r line; do
        case $option in
            --?*) [[ $line == "  $option"[=\ ]* || $line == "  -"?", $option"[=\ ]* ]] ;;
            -?) [[ $line == "  $option, "* ]] ;;
            *) false ;;
        esac && printf '%s\n' "$line" && return
    done <<<"$help"
}

# Prints the values worth offering for the option of HELP_LINE: the names an
# argument description such as "KivWdrMode(auto, off)" lists, else the
# numbers that the option's description lists ("Input Rotation 0, 90, 180").
_kiv_input_ctrl_values()
{
    local line=$1 description word
    if [[ $line =~ =[A-Za-z_]+\(([^\)]*)\) ]]; then
        printf '%s\n' "${BASH_REMATCH[1]//,/ }"
        return
    fi
    # The description follows the first run of blanks after the option.
    description=${line#  }
    read -ra description <<<"${description#*  }"
    for word in "${description[@]}"; do
        [[ $word =~ ^([0-9]+),?$ ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done
}

_kiv_input_ctrl()
{
    # shellcheck disable=SC2034 # cword is set, and only used, by bash-completion
    local cur prev words cword split
    _init_completion -s || return

    # The command as typed; a tilde in it has not been expanded.
    local tool=${words[0]}
    # shellcheck disable=SC2088 # the literal tilde is what is looked for
    [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}
    local help
    help=$("$tool" --help-all 2>/dev/null) || return

    local line long
    line=$(_kiv_input_ctrl_help_line "$help" "$prev")
    if [[ $line =~ (--[a-z-]+) ]]; then
        long=${BASH_REMATCH[1]}
        if [[ $_kiv_input_ctrl_value_options == *[[:space:]]"${long#--}"[[:space:]]* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_kiv_input_ctrl_values "$line")" -- "$cur")
            return
        fi
    fi
    # A value glued on to an option that takes none, or to --list.
    $split && return

    local options
    options=$(sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[a-z-]*\).*/\1\2/p' <<<"$help")
    mapfile -t COMPREPLY < <(compgen -W "${options//,/}" -- "$cur")
} &&
    complete -F _kiv_input_ctrl kiv-input-ctrl
