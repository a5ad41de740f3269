#!/usr/bin/env bash
# Installs the Debian packages named, only those not installed yet: safe to
# run again and again, and quiet when there is nothing to do.
set -euo pipefail

missing=()
for pkg in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing missing packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# The package lists as they are first: each update costs seconds, and one of
# the install scripts run before this one has usually just made them. A
# fresh machine has no lists yet and an old list may name files the mirror no
# longer has: then the lists are read anew and the install tried again.
if ! log=$($SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" 2>&1); then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
else
  [ -z "$log" ] || echo "$log" >&2
fi
