#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang (address + undefined sanitizers)
# into build-fuzz/, and with --smoke runs each for a few seconds on its corpus.
#   fuzz/build.sh            build only
#   fuzz/build.sh --smoke    build, then run each target for ${FUZZ_SECONDS:-10} s
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
mkdir -p "$out"
CXX=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc -Ifuzz)
common=(src/providers/sse_parser.cpp src/providers/ndjson_parser.cpp src/providers/think_filter.cpp
        src/providers/model_types.cpp src/util/json.cpp)
protocols=(src/providers/model_protocol.cpp src/providers/stream_emitter.cpp src/providers/provider_registry.cpp
           src/providers/provider_record.cpp src/providers/protocol_chat_completions.cpp
           src/providers/protocol_responses.cpp src/providers/protocol_anthropic.cpp
           src/providers/protocol_gemini.cpp src/providers/protocol_ollama.cpp src/providers/json_scan.cpp)
build() {
  local name=$1; shift
  "$CXX" "${flags[@]}" "fuzz/$name.cpp" "$@" -o "$out/$name"
  echo "built $out/$name"
}
build sse_parser_fuzz "${common[@]}"
build ndjson_parser_fuzz "${common[@]}"
build think_filter_fuzz "${common[@]}"
build decoders_fuzz "${common[@]}" "${protocols[@]}" $(pkg-config --libs libsodium)
build import_fuzz src/app/import_formats.cpp src/app/zip_entry.cpp src/storage/text.cpp src/util/json.cpp \
  src/providers/provider_record.cpp $(pkg-config --libs libsodium) -lz

if [ "${1:-}" = "--smoke" ]; then
  seconds=${FUZZ_SECONDS:-10}
  for t in sse_parser_fuzz ndjson_parser_fuzz think_filter_fuzz decoders_fuzz import_fuzz; do
    corpus="$out/corpus-$t"
    mkdir -p "$corpus"
    # Seed with the recorded streams.
    cp tests/fixtures/providers/*.sse tests/fixtures/providers/*.ndjson "$corpus/" 2>/dev/null || true
    "$out/$t" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=1024 "$corpus" 2>&1 | tail -2
  done
fi
