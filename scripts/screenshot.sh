#!/usr/bin/env bash
# Takes a README picture anew: the live view (docs/live-view.png, the
# default) or, with "report", an HTML run report (docs/report.png).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-live}" in
  live) script=screenshot.mjs picture=live-view.png ;;
  report) script=report_screenshot.mjs picture=report.png ;;
  *) echo "usage: scripts/screenshot.sh [live|report]" >&2; exit 2 ;;
esac
./scripts/install_deps.sh
./scripts/install_browser_deps.sh
./scripts/build.sh build yux
mkdir -p docs
YUX_BINARY="$PWD/build/yux" node "tests/browser/$script" "$PWD/docs/$picture"
