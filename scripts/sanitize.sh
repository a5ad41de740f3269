#!/usr/bin/env bash
# Builds every C++ test program (and the yux they run) under AddressSanitizer
# and UndefinedBehaviorSanitizer in build-asan/ and runs them; any report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/sanitized_build.sh yux unit_tests handover_tests process_tests receiver_tests liveview_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The browser and benchmark runs measure the Release build, and the packaging
# tests its package, and the metrics test scrapes the Release yux; everything
# else runs here.
ctest --test-dir build-asan --output-on-failure --timeout 300 --parallel "${YUX_JOBS:-$(nproc)}" -LE 'browser|bench|netlab|packaging|metrics'
