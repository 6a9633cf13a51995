#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time on a copy of its seed corpus
# (fuzz/corpus/<target>/; the tree's seeds are never written to).
#
#   bash scripts/fuzz.sh [seconds per target, default 30] [target ...]
#
# The targets build and run side by side. Prints executions and crashes per target; exits
# non-zero when any target crashed. Crash inputs are kept under build/fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(wav_helpers json_strict event_stream byte_range fts_query request_head)

out=build/fuzz
mkdir -p "$out"
cxx="${CORVEL_FUZZ_CXX:-clang++-14}"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Isrc
       -DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB)

sources_of() {
  case "$1" in
    wav_helpers) echo src/streaming/wav_helpers.cpp src/streaming/wav_file.cpp \
                      src/diarization/embedding_audio.cpp src/support/log.cpp \
                      src/support/log_file_sink.cpp src/support/private_files.cpp \
                      src/support/paths.cpp ;;
    json_strict) echo src/support/json.cpp src/support/utf8.cpp ;;
    event_stream) echo src/service/event_stream.cpp src/service/line_buffer.cpp \
                       src/service/protocol_records.cpp src/support/utf8.cpp src/support/json.cpp ;;
    byte_range) echo src/shell/byte_range.cpp ;;
    request_head) echo src/shell/request_head.cpp ;;
    fts_query) echo src/history/fts_query.cpp ;;
    *) echo "unknown fuzz target $1" >&2; return 1 ;;
  esac
}
libraries_of() {
  case "$1" in
    wav_helpers) echo -lspdlog -lfmt -pthread ;;
    json_strict) echo -lfmt -licuuc ;;
    event_stream) echo -lfmt -licuuc ;;
    fts_query) echo -lsqlite3 ;;
  esac
}

# libFuzzer's inputs stay under 4,096 bytes unless told: the request head's caps (8 KiB target and
# fields, about 16 KiB in all) lie above that, and are reached from the first run on.
options_of() {
  case "$1" in
    request_head) echo -max_len=20000 -len_control=0 ;;
  esac
}

build_target() {
  local target="$1" binary="$out/${1}_fuzz"
  # Rebuilt only when a source or header is newer than the binary.
  if [ -x "$binary" ] && [ -z "$(find fuzz/"${target}"_fuzz.cpp $(sources_of "$target") src \
        \( -name '*.h' -o -name '*.cpp' \) -newer "$binary" -print -quit)" ]; then
    return 0
  fi
  # shellcheck disable=SC2046
  "$cxx" "${flags[@]}" -o "$binary" "fuzz/${target}_fuzz.cpp" $(sources_of "$target") \
    $(libraries_of "$target")
}

run_target() {
  local target="$1" binary="$out/${1}_fuzz"
  local corpus="$out/corpus/$target" crashes="$out/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  [ -d "fuzz/corpus/$target" ] && cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  # A header that makes a helper ask for more than 64 MiB at once counts as a crash.
  # shellcheck disable=SC2046
  "$binary" "$corpus" -max_total_time="$seconds" -malloc_limit_mb=64 -rss_limit_mb=2048 \
    -timeout=10 -artifact_prefix="$crashes/" -print_final_stats=1 $(options_of "$target") \
    >"$out/$target.log" 2>&1
}

# The targets are independent: built side by side, then run side by side.
pids=()
for target in "${targets[@]}"; do build_target "$target" & pids+=($!); done
for pid in "${pids[@]}"; do wait "$pid"; done
pids=()
for target in "${targets[@]}"; do run_target "$target" & pids+=($!); done
statuses=()
for pid in "${pids[@]}"; do
  set +e
  wait "$pid"
  statuses+=($?)
  set -e
done

failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  log="$out/$target.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  found=$(find "$out/crashes/$target" -type f | wc -l)
  echo "$target: $runs executions, $found crash inputs (exit ${statuses[$i]})"
  if [ "${statuses[$i]}" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    tail -n 40 "$log" >&2
  fi
done
exit "$failed"
