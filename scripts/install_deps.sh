#!/usr/bin/env bash
# Installs the Debian packages yux builds with, only those that are missing.
# ccache (a small package) makes a rebuild after a clean or a switch of
# branch cheap; the build uses it where it is installed and never needs it.
set -euo pipefail
exec "$(dirname "$0")/apt_install.sh" libboost1.81-dev libcli11-dev nlohmann-json3-dev liblua5.4-dev libgtest-dev \
  cmake g++ make ninja-build ccache
