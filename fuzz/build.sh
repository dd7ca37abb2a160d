#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang (address + undefined sanitizers)
# into build-fuzz/, and with --smoke runs each for a few seconds on its corpus.
#   fuzz/build.sh            build only
#   fuzz/build.sh --smoke    build, then run each target for ${FUZZ_SECONDS:-10} s
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
mkdir -p "$out/obj"
CXX=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc -Ifuzz)
# Every source is compiled once (through ccache when present) and shared by the targets.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(ccache)
  export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
fi
common=(src/providers/sse_parser.cpp src/providers/ndjson_parser.cpp src/providers/think_filter.cpp
        src/providers/model_types.cpp src/util/json.cpp)
protocols=(src/providers/model_protocol.cpp src/providers/stream_emitter.cpp src/providers/provider_registry.cpp
           src/providers/provider_record.cpp src/providers/protocol_chat_completions.cpp
           src/providers/protocol_responses.cpp src/providers/protocol_anthropic.cpp
           src/providers/protocol_gemini.cpp src/providers/protocol_ollama.cpp src/providers/json_scan.cpp
           src/providers/model_capabilities.cpp)
imports=(src/app/import_formats.cpp src/app/zip_entry.cpp src/storage/text.cpp src/util/json.cpp
         src/providers/provider_record.cpp src/storage/message_record.cpp src/storage/record_fields.cpp)
bridge=(src/util/rpc.cpp src/util/failure_keys.cpp src/util/result.cpp src/util/log.cpp src/util/private_files.cpp
        src/util/json.cpp src/util/json_text.cpp)
scanner=(src/providers/json_scan.cpp src/util/json.cpp)
targets=(sse_parser_fuzz ndjson_parser_fuzz think_filter_fuzz decoders_fuzz import_fuzz rpc_decoder_fuzz json_scan_fuzz)

objectOf() { local s=${1//\//_}; echo "$out/obj/${s%.cpp}.o"; }
export -f objectOf
export out CXX
sources=$(printf '%s\n' "${common[@]}" "${protocols[@]}" "${imports[@]}" "${bridge[@]}" "${scanner[@]}" \
          $(printf 'fuzz/%s.cpp\n' "${targets[@]}") | sort -u)
# Arrays do not cross into the xargs shells: pass the flags and launcher as words.
export FLAGS="${flags[*]}" LAUNCHER="${launcher[*]}"
echo "$sources" | xargs -P "$(nproc)" -I{} bash -c \
  '$LAUNCHER $CXX $FLAGS -c "{}" -o "$(objectOf "{}")"'

link() {
  local name=$1; shift
  local objs=("$(objectOf "fuzz/$name.cpp")")
  for s in "$@"; do objs+=("$(objectOf "$s")"); done
  "$CXX" "${flags[@]}" "${objs[@]}" $(pkg-config --libs libsodium) -lz -o "$out/$name"
  echo "built $out/$name"
}
link sse_parser_fuzz "${common[@]}"
link ndjson_parser_fuzz "${common[@]}"
link think_filter_fuzz "${common[@]}"
link decoders_fuzz "${common[@]}" "${protocols[@]}"
link import_fuzz "${imports[@]}"
link rpc_decoder_fuzz "${bridge[@]}"
link json_scan_fuzz "${scanner[@]}"

if [ "${1:-}" = "--smoke" ]; then
  seconds=${FUZZ_SECONDS:-10}
  for t in "${targets[@]}"; do
    corpus="$out/corpus-$t"
    mkdir -p "$corpus"
    # Seed with the recorded streams, and a few bridge frames.
    cp tests/fixtures/providers/*.sse tests/fixtures/providers/*.ndjson "$corpus/" 2>/dev/null || true
    printf '%s' '{"jsonrpc":"2.0","id":1,"method":"echo","params":{"a":[1,2,{"b":"c"}]}}' > "$corpus/seed-echo.json"
    printf '%s' '{"jsonrpc":"2.0","id":"x","method":"typed","params":{"n":5,"s":"\u00e9"}}' > "$corpus/seed-typed.json"
    if ! "$out/$t" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=1024 -artifact_prefix="$out/$t-" \
         "$corpus" > "$out/$t.log" 2>&1; then
      tail -40 "$out/$t.log"
      echo "$t found a fault; the input is $out/$t-crash-* (or -leak-, -timeout-)"
      exit 1
    fi
    tail -1 "$out/$t.log"
  done
fi
