#!/usr/bin/env bash
# Completes yux command lines with the bash completion script, as bash does
# on TAB, and checks the offers against literal words and the program's help.
# Usage: completion_test.sh YUX_BINARY COMPLETION_SCRIPT
set -uo pipefail
yux_binary=$(realpath "$1")
script=$(realpath "$2")

if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  echo "bash-completion is missing: run scripts/install_package_deps.sh --test" >&2
  exit 1
fi
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$script"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/work"
ln -s "$yux_binary" "$scratch/bin/yux"
PATH="$scratch/bin:$PATH"
cd "$scratch/work" || exit 1
touch sizes.txt gop.lua
mkdir tables

failures=0

# offers LINE: the sorted, space-separated offers of bash for LINE typed
# with the cursor at its end. The line is cut into words as bash cuts it:
# at blanks, and around "=" and ":" (--frame-table=x is "--frame-table",
# "=", "x").
offers() {
  local line=$1 token
  COMP_WORDS=()
  for token in $line; do
    while [[ $token =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
      [ -n "${BASH_REMATCH[1]}" ] && COMP_WORDS+=("${BASH_REMATCH[1]}")
      COMP_WORDS+=("${BASH_REMATCH[2]}")
      token=${BASH_REMATCH[3]}
    done
    [ -n "$token" ] && COMP_WORDS+=("$token")
  done
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _yux yux "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ' -
}

expect() {
  local name=$1 expected=$2 line=$3
  local actual
  actual=$(offers "$line")
  if [ "$actual" != "$expected" ]; then
    echo "FAIL $name: '$line' offered '$actual', expected '$expected'" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# The long options a help screen lists, found independently of the script.
help_options() {
  yux "$@" | grep -oE '^ +(-[A-Za-z],)?--[a-z0-9-]+' | sed 's/.*,//; s/ //g' | sort | paste -sd' ' -
}
help_subcommands() {
  yux --help | sed -n '/^Subcommands:/,/^$/p' | grep -oE '^  [a-z]+' | tr -d ' ' | sort | paste -sd' ' -
}

# contains LIST WORD...: each word is in the space-separated list.
expect_contains() {
  local name=$1 list=$2 word
  shift 2
  for word in "$@"; do
    if [[ " $list " != *" $word "* ]]; then
      echo "FAIL $name: '$word' missing from '$list'" >&2
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok   $name"
}

receiver_options=$(help_options help receiver)
sender_options=$(help_options help sender)
subcommands=$(help_subcommands)
expect_contains "the receiver's help is read" "$receiver_options" --fps --initial-queue-depth --streams --tag \
  --listen --headless --no-browser --help
expect_contains "the sender's help is read" "$sender_options" --fps --bitrate --frames --stall-timeout --binary-units \
  --frame-table --i-period --i-size-multiplier --i-index --script-frame-table --first-frame-index --time \
  --parallel --stagger --dscp --congestion --bind --json
expect_contains "the subcommands are read" "$subcommands" analyze help receiver sender

expect "a subcommand from its start" "receiver" "yux re"
expect "every subcommand" "$subcommands" "yux "
expect "the top-level options" "--help --version" "yux --"
expect "an option from its start" "--fps" "yux sender --fp"
expect "options of one group" "--i-index --i-period --i-size-multiplier" "yux sender --i-"
expect "every receiver option" "$receiver_options" "yux receiver --"
expect "every sender option" "$sender_options" "yux sender 192.0.2.7:4462 --"
expect "an option given is not offered again" "--initial-queue-depth" "yux receiver --fps 30 --in"
expect "an option given with = is not offered again" "" "yux receiver --fps=30 --fp"
expect "a number is not completed" "" "yux receiver --fps "
expect "an address is not completed" "" "yux sender "
expect "a size file" "sizes.txt" "yux sender --frame-table s"
expect "files and folders for a script" "gop.lua sizes.txt tables" "yux sender --script-frame-table "
expect "a file after =" "sizes.txt" "yux sender --frame-table=s"
expect "a value after = is not completed" "" "yux receiver --tag="
expect "a recording to analyze" "gop.lua sizes.txt tables" "yux analyze "
expect "a JSON file to write" "sizes.txt" "yux analyze run.csv --json s"
expect "thresholds from their start" "--max-delay-p99 --max-delayed" "yux receiver --headless --max-d"
expect "a threshold's value is not completed" "" "yux analyze run.csv --max-freezes "
expect "the subcommands of help" "sender" "yux help se"
expect "an unknown subcommand offers nothing" "" "yux transmit --"
expect "DSCP classes by name" "AF41 AF42 AF43" "yux sender --dscp AF4"
expect "a DSCP class after =" "EF" "yux sender --dscp=E"
expect "the congestion controls the kernel allows" \
  "$(tr -s ' \t\n' '\n' </proc/sys/net/ipv4/tcp_allowed_congestion_control | sed '/^$/d' | sort | paste -sd' ' -)" \
  "yux sender --congestion "
expect "a sender JSON file" "sizes.txt" "yux sender 192.0.2.7:4462 --json s"
expect "a duration is not completed" "" "yux sender --time "
expect "the test-plan options" "--parallel" "yux sender --par"

if [ "$failures" -ne 0 ]; then
  echo "$failures completion case(s) failed" >&2
  exit 1
fi
echo "every completion case passed"
