#!/usr/bin/env bash
# Builds every C++ test program (and the yux they run) under ThreadSanitizer
# in build-tsan/ and runs them; any report fails. Not part of ./test.sh (a
# third full build would not fit its time): run it before calling work on
# threads, channels or signals done.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
if [ ! -f build-tsan/CMakeCache.txt ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DYUX_THREAD_SANITIZE=ON >/dev/null
fi
cmake --build build-tsan -j "${YUX_JOBS:-$(nproc)}" --target yux unit_tests handover_tests process_tests receiver_tests liveview_tests
# halt_on_error: the first report fails the test that caused it. Timing
# tests get the same loose bounds as everywhere; TSan slows the program
# some fivefold, so they run one at a time. scripts/tsan.supp names the
# races inside Boost found benign, and why.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir build-tsan --output-on-failure --timeout 300 -E '^(browser_tests|bench_smoke)$' -LE 'packaging|netlab|metrics'
