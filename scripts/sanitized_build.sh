#!/usr/bin/env bash
# Configures (once) and builds the named targets of build-asan/: clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, the build the C++ tests
# (scripts/sanitize.sh) and the fuzz targets (scripts/fuzz.sh) share, so that
# the layer libraries are compiled once for both (CMakePresets.json's
# "sanitize": -O1 with line tables only, so that reports still name the
# function and line; the tests' own code at -O0, tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
# clang, which builds this tree under the sanitizers in about half the time
# g++ takes (the Release build stays g++'s), its sanitizer runtimes and
# libFuzzer.
./scripts/apt_install.sh clang-19 libclang-rt-19-dev
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# The test programs' precompiled headers (tests/CMakeLists.txt) are cached
# only when the cache may ignore their defines and time macros.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
if [ ! -f build-asan/CMakeCache.txt ] || ! grep -q '^YUX_FUZZ:BOOL=ON$' build-asan/CMakeCache.txt; then
  cmake --preset sanitize >/dev/null
fi
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build build-asan -j "${YUX_JOBS:-$(nproc)}" "${targets[@]}"
