#!/usr/bin/env bash
# Installs the Debian packages and npm packages the build and tests need.
# Skips apt when every package is already present, so repeated runs are quick.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config zlib1g-dev
  libboost1.81-dev libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev
  libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libvalijson-dev libpcre2-dev
  xvfb xauth chromium minisign desktop-file-utils appstream rclone
  clang libclang-rt-14-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm: use what the machine has (it may come from outside Debian's
# packages, where Debian's npm would conflict); install Debian's only when absent.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# Every Node sub-project with a lock file: the interface, the end-to-end tests and the
# SDK checks of the recorded provider streams, the MCP reference server.
for dir in ui tests/e2e tests/providers/sdk-check tests/mcp; do
  [ -f "$dir/package-lock.json" ] || continue
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
  fi
done
