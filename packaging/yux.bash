# Bash completion of yux: subcommands, options, and files where an option
# or argument names one. The words come from the program's own help, so the
# completion always matches the yux being completed.

# _yux_help_words HELP_COMMAND...: one line per word of that help screen:
# "subcommand NAME", "option --NAME [VALUE_NAME]", "positional VALUE_NAME".
_yux_help_words()
{
    "$@" 2>/dev/null | awk '
        /^[^ ]/ { section = $0; next }
        {
            line = $0
            sub(/^ +/, "", line)
            head = line
            sub(/  .*/, "", head)   # the help text follows two spaces or more
            count = split(head, word, " ")
        }
        word[1] ~ /^-/ {
            value = word[2] ~ /^[A-Z][A-Z0-9_]*(=.*)?$/ ? word[2] : ""
            sub(/=.*/, "", value)
            n = split(word[1], names, ",")
            for (i = 1; i <= n; i++)
                if (names[i] ~ /^--/)
                    print "option", names[i], value
            next
        }
        section == "Subcommands:" && $0 ~ /^  [^ ]/ { print "subcommand", word[1]; next }
        section == "Positionals:" && $0 ~ /^  [^ ]/ {
            for (i = 1; i <= count; i++)
                if (word[i] ~ /^[A-Z][A-Z0-9_]*$/) { print "positional", word[i]; break }
        }'
}

_yux()
{
    local cur prev words cword split
    _init_completion -s || return

    local yux=${words[0]/#\~/$HOME}
    local i subcommand=""
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            subcommand=${words[i]}
            break
        fi
    done

    local help
    if [[ -z $subcommand ]]; then
        help=$(_yux_help_words "$yux" --help)
    else
        help=$(_yux_help_words "$yux" help "$subcommand")
    fi

    # The value of an option: a file where its value name says so, else
    # nothing to offer (numbers, addresses, tags).
    if [[ $prev == --* ]]; then
        local value_name
        value_name=$(awk -v name="$prev" '$1 == "option" && $2 == name { print $3 }' <<<"$help")
        if [[ -n $value_name ]]; then
            case $prev in
                --congestion)
                    # What the kernel allows is all the sender accepts.
                    local allowed
                    allowed=$(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control 2>/dev/null)
                    mapfile -t COMPREPLY < <(compgen -W "$allowed" -- "$cur")
                    return
                    ;;
                --dscp)
                    mapfile -t COMPREPLY < <(compgen -W "EF VA LE CS0 CS1 CS2 CS3 CS4 CS5 CS6 CS7 AF11 AF12 AF13 \
                        AF21 AF22 AF23 AF31 AF32 AF33 AF41 AF42 AF43" -- "$cur")
                    return
                    ;;
            esac
            case $value_name in
                *FILE* | *SOURCE* | *PATH*) _filedir ;;
            esac
            return
        fi
    fi
    $split && return

    if [[ $cur == -* ]]; then
        # Options not given yet (each may be given once).
        local options given
        given=" ${words[*]:1:cword-1} "
        options=$(awk '$1 == "option" { print $2 }' <<<"$help" | while read -r option; do
            [[ $given == *" $option "* || $given == *" $option="* ]] || echo "$option"
        done)
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi

    if [[ -z $subcommand || $subcommand == help ]]; then
        local subcommands=$help
        [[ -n $subcommand ]] && subcommands=$(_yux_help_words "$yux" --help)
        mapfile -t COMPREPLY < <(compgen -W "$(awk '$1 == "subcommand" { print $2 }' <<<"$subcommands")" -- "$cur")
        return
    fi

    if awk '$1 == "positional" && $2 ~ /FILE|SOURCE|PATH/ { found = 1 } END { exit !found }' <<<"$help"; then
        _filedir
    fi
} &&
    complete -F _yux yux
