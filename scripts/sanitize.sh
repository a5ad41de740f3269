#!/usr/bin/env bash
# Builds every C++ test program (and the yux they run) under AddressSanitizer
# and UndefinedBehaviorSanitizer in build-asan/ and runs them; any report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
# clang, which builds this tree under the sanitizers in about half the time
# g++ takes (the Release build stays g++'s), and its sanitizer runtimes.
./scripts/apt_install.sh clang-19 libclang-rt-19-dev
if [ ! -f build-asan/CMakeCache.txt ]; then
  # -O1 with line tables only: reports still name the function and line.
  # The tests' own code builds at -O0 (CMakeLists.txt).
  cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-O1 -g1" -DYUX_SANITIZE=ON >/dev/null
fi
cmake --build build-asan -j "${YUX_JOBS:-$(nproc)}" --target yux unit_tests handover_tests process_tests receiver_tests liveview_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The browser and benchmark runs measure the Release build, and the packaging
# tests its package, and the metrics test scrapes the Release yux; everything
# else runs here.
ctest --test-dir build-asan --output-on-failure --timeout 300 --parallel "${YUX_JOBS:-$(nproc)}" -LE 'browser|bench|netlab|packaging|metrics'
