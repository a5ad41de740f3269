#!/usr/bin/env bash
# Takes the README's screenshot of an HTML run report anew (docs/report.png).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
./scripts/install_browser_deps.sh
./scripts/build.sh build yux
mkdir -p docs
YUX_BINARY="$PWD/build/yux" node tests/browser/report_screenshot.mjs "$PWD/docs/report.png"
