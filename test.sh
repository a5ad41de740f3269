#!/usr/bin/env bash
# Installs what is missing, builds yux and its tests, runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install_deps.sh
./scripts/install_browser_deps.sh
./scripts/install_bench_deps.sh
./scripts/build.sh build
# Side by side: the tests listen on ports the system picks.
ctest --test-dir build --output-on-failure --timeout 300 --parallel "$(nproc)"
# The same C++ tests under AddressSanitizer and UBSan, and a short run of
# every fuzz target (scripts/fuzz.sh SECONDS for long runs).
./scripts/sanitize.sh
./scripts/fuzz.sh 30
