#!/usr/bin/env bash
# Installs what is missing, builds yux (Release) if needed and runs it with
# the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
./scripts/build.sh build >&2
exec ./build/yux "$@"
