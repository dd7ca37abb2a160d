#!/usr/bin/env bash
# Installs what is missing, builds once, and runs every test stage against that build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export ZV_BUILD_DIR=${ZV_BUILD_DIR:-build}
BUILD_DIR=$ROOT/$ZV_BUILD_DIR
ARTEFACTS=$ROOT/test-artefacts
mkdir -p "$ARTEFACTS"

scripts/install-deps.sh
scripts/build.sh

failed=()
stage() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: ok"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

# C++ unit and loopback tests (the recorded provider streams are also replayed through
# the official SDKs there). The desktop smoke test needs a display: give it Xvfb.
stage "C++ tests" xvfb-run -a -s "-screen 0 1280x900x24" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 300

# Sanitizer builds of the tests that gain from them (build-asan, build-tsan).
stage "C++ tests under AddressSanitizer + UBSan" scripts/sanitizers.sh address
stage "C++ tests under ThreadSanitizer" scripts/sanitizers.sh thread

# Every fuzz target (clang, AddressSanitizer + UBSan) for a few seconds on its seed corpus.
stage "Fuzz targets (short run)" env FUZZ_SECONDS="${FUZZ_SECONDS:-5}" fuzz/build.sh --smoke

stage "Interface type check" bash -c "cd ui && npm run --silent typecheck"
stage "Interface unit tests" bash -c "cd ui && npm run --silent test"
# The page's stores and screens against the built program in serve mode (core rules).
stage "Interface contract tests" bash -c "cd ui && ZENTROVA_BIN='$BUILD_DIR/zentrova' npm run --silent test:contract"

stage "Packages" scripts/check-packages.sh

if [ -f tests/e2e/package.json ]; then
  stage "End to end in Chromium" bash -c "cd tests/e2e && ZENTROVA_BIN='$BUILD_DIR/zentrova' ARTEFACTS='$ARTEFACTS' npm test --silent"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed stages: ${failed[*]}"
  exit 1
fi
echo "All test stages passed."
