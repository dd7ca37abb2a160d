#!/usr/bin/env bash
# Makes the packages into packages/ (or $ZV_PACKAGE_DIR):
#   scripts/package.sh deb      the Debian package, from a build for distributions (build-deb/),
#                               whose program leaves updates to the package manager
#   scripts/package.sh bundle   the self-contained bundle zentrova-<version>-linux-<arch>.tar.gz,
#                               from the usual build (build/), whose program updates itself
#   scripts/package.sh          both
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${ZV_PACKAGE_DIR:-$PWD/packages}
mkdir -p "$OUT"
what=${1:-all}

if [ "$what" = deb ] || [ "$what" = all ]; then
  # Only the generated build settings differ from the usual build, so ccache serves the rest.
  ZV_BUILD_DIR=build-deb ZV_TARGET=zentrova scripts/build.sh \
    -DZV_PACKAGE_MANAGED=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF
  (cd build-deb && cpack -G DEB -B "$OUT" >/dev/null)
fi
if [ "$what" = bundle ] || [ "$what" = all ]; then
  ZV_TARGET=zentrova scripts/build.sh
  (cd "${ZV_BUILD_DIR:-build}" && cpack -G TGZ -B "$OUT" >/dev/null)
fi
rm -rf "$OUT/_CPack_Packages"
ls -1 "$OUT"
