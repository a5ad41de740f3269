#!/usr/bin/env bash
# Installs what is missing, builds yux and its tests, runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
./scripts/install_browser_deps.sh
./scripts/install_bench_deps.sh
./scripts/build.sh build
ctest --test-dir build --output-on-failure --timeout 300
