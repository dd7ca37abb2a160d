#!/usr/bin/env bash
# Configures and builds into build/ (or $ZV_BUILD_DIR); ZV_TARGET builds one target.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ZV_BUILD_DIR:-build}
BUILD_TYPE=${ZV_BUILD_TYPE:-Release}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Let clones in other folders share the cache.
  export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${launcher[@]}" "$@"
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" ${ZV_TARGET:+--target "$ZV_TARGET"}
