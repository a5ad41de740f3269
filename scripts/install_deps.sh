#!/usr/bin/env bash
# Installs the Debian packages yux builds with, only those that are missing.
set -euo pipefail
exec "$(dirname "$0")/apt_install.sh" libboost1.81-dev libcli11-dev nlohmann-json3-dev liblua5.4-dev libgtest-dev \
  cmake g++ make ninja-build
