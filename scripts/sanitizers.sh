#!/usr/bin/env bash
# Builds the C++ tests that gain most from a sanitizer, in a build folder of their own, and
# runs them:
#   scripts/sanitizers.sh address   build-asan: AddressSanitizer + UndefinedBehaviorSanitizer
#                                   over the bridge and utilities, storage, the stream parsers
#                                   and the HTTP client
#   scripts/sanitizers.sh thread    build-tsan: ThreadSanitizer over the loop, the HTTP
#                                   client's hand-off between the network and app threads and
#                                   the serve front door
# Sanitized code compiles several times slower than plain code (see TOOLCHAIN.md), so only
# these targets are built, without the interface, at -O1; ccache keeps repeat runs short.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?address or thread}
case $kind in
  address)
    dir=build-asan
    targets=(zentrova_util_tests zentrova_storage_tests zentrova_network_tests)
    filters=("*" "*" "*")
    ;;
  thread)
    dir=build-tsan
    targets=(zentrova_util_tests zentrova_network_tests zentrova_serve_tests)
    # The secret store talks to GLib, whose own threads TSan cannot see into. This build leaves
    # the interface out, so the tests that read its built assets run in the plain build only.
    filters=("-SecretStore*" "HttpClient*" "-ServeTest.ServesAssets*:ServeTest.DocumentCarries*")
    ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DZV_SANITIZE="$kind" -DZV_BUILD_UI=OFF -DZV_BUILD_BENCH=OFF -DZV_WERROR=OFF "${launcher[@]}"
fi
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export ZV_SOURCE_DIR=$(pwd)
status=0
for i in "${!targets[@]}"; do
  echo "--- $kind: ${targets[$i]} (${filters[$i]})"
  "$dir/${targets[$i]}" --gtest_filter="${filters[$i]}" --gtest_brief=1 || status=1
done
exit $status
