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
exec "$(dirname "$0")/apt_install.sh" "${PACKAGES[@]}"
