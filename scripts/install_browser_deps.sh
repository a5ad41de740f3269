#!/usr/bin/env bash
# Installs what the browser tests need: Debian's chromium and the pinned
# playwright-core of tests/browser (never a browser download of its own).
set -euo pipefail
cd "$(dirname "$0")/.."

# command:package pairs; a command already on the PATH is left as it is.
missing=()
for pair in chromium:chromium node:nodejs npm:npm; do
  if ! command -v "${pair%%:*}" >/dev/null 2>&1; then
    missing+=("${pair##*:}")
  fi
done
# The legend's and popup's square (U+2BC0) needs a font that has it.
missing+=(fonts-symbola)
if [ ${#missing[@]} -gt 0 ]; then
  ./scripts/apt_install.sh "${missing[@]}"
fi

if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
