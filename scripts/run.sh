#!/usr/bin/env bash
# Installs what is missing, builds, and starts Zentrova: the desktop window when a
# display is available, otherwise `zentrova serve` (which prints the address to open).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
ZV_TARGET=zentrova scripts/build.sh
BIN=${ZV_BUILD_DIR:-build}/zentrova
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$BIN" "$@"
else
  exec "$BIN" serve "$@"
fi
