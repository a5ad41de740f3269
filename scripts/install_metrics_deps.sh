#!/usr/bin/env bash
# Installs what the metrics tests and benchmark use, if missing: Debian's
# prometheus, whose server scrapes a receiver in the tests and whose promtool
# checks the exposition text.
set -euo pipefail
exec "$(dirname "$0")/apt_install.sh" prometheus
