#!/usr/bin/env bash
# Installs what ./run.sh package needs besides the build's packages, only
# what is missing: dpkg-dev, whose dpkg-shlibdeps declares the libraries the
# program runs with.
# With --test, also what the packaging tests use: bash-completion, man-db
# and groff-base (man --warnings) and lintian.
set -euo pipefail

PACKAGES=(dpkg-dev binutils gzip)
if [ "${1:-}" = "--test" ]; then
  PACKAGES+=(bash-completion man-db groff-base lintian)
fi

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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
