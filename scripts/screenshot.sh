#!/usr/bin/env bash
# Takes the README's screenshot of the live view anew (docs/live-view.png).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
./scripts/install_browser_deps.sh
./scripts/build.sh build yux
mkdir -p docs
YUX_BINARY="$PWD/build/yux" node tests/browser/screenshot.mjs "$PWD/docs/live-view.png"
