#!/usr/bin/env bash
# Configures (once) and builds the tree in the folder given (default build/);
# further arguments name the targets to build (default: all). Ninja starts a
# test's objects while the libraries it links still build, which make does not.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
# Paths under the tree count relative to it for the compiler cache, so that
# two clones of the tree share its entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$dir" -j "${YUX_JOBS:-$(nproc)}" "${targets[@]}"
