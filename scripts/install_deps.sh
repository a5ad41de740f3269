#!/usr/bin/env bash
# Installs the Debian packages yux builds with, only those that are missing.
# Safe to run again and again: with everything present it does nothing.
set -euo pipefail

PACKAGES=(libboost1.81-dev libcli11-dev nlohmann-json3-dev liblua5.4-dev libgtest-dev cmake g++ make)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing missing packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists yet; an old list may lack the packages.
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
