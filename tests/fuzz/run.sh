#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each:
#   tests/fuzz/run.sh [-j JOBS] [-k] SECONDS [TARGET...]
# The targets must be built (cmake --preset fuzz && cmake --build --preset fuzz
# --target fuzz_all). Each run starts from a temporary copy of the target's
# seeds in tests/fuzz/corpus/<target>/ (plus read-only extra seed folders,
# such as the shared .ktb fixtures), so the repository's seeds do not grow.
# With -k the grown corpus is kept in build/fuzz/corpus/<target>/ and later
# runs start from it too, so long runs build on each other.
# Crashing, hanging (-timeout) and over-large (-rss_limit_mb) inputs are kept
# in build/fuzz/artifacts/<target>/; the script fails if any target found one.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/build/fuzz/fuzz"
jobs=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -k) keep=1; shift ;;
    *) break ;;
  esac
done
seconds="${1:?usage: tests/fuzz/run.sh [-j JOBS] [-k] SECONDS [TARGET...]}"
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_ktb fuzz_telemetry_json fuzz_session_yaml fuzz_story fuzz_manifest fuzz_flags fuzz_analyze)
  if [ -x "$bin/fuzz_studio" ]; then targets+=(fuzz_studio); fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/lapwright-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
artifacts="$root/build/fuzz/artifacts"
# Readable stacks in the logs of failing runs.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
    break
  fi
done
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
mkdir -p "$artifacts"

run_one() {
  local t="$1"
  local exe="$bin/$t"
  if [ ! -x "$exe" ]; then
    echo "$t: not built ($exe)" >&2
    return 1
  fi
  local corpus="$work/$t"
  if [ "$keep" -eq 1 ]; then corpus="$root/build/fuzz/corpus/$t"; fi
  mkdir -p "$corpus" "$artifacts/$t"
  if [ -d "$root/tests/fuzz/corpus/$t" ]; then cp -R "$root/tests/fuzz/corpus/$t/." "$corpus/"; fi
  local extra=() opts=()
  case "$t" in
    fuzz_ktb)
      # The real recording, cut at 64 KiB: header, descriptors, session
      # info and the first records, which is where the damage matters.
      if [ -d "$root/../shared/fixtures/ktb" ]; then extra+=("$root/../shared/fixtures/ktb"); fi
      opts+=(-max_len=65536 -dict="$root/tests/fuzz/dict/session_info.dict")
      ;;
    fuzz_session_yaml)
      opts+=(-dict="$root/tests/fuzz/dict/session_info.dict")
      ;;
    fuzz_telemetry_json)
      opts+=(-dict="$root/tests/fuzz/dict/telemetry_json.dict")
      ;;
    fuzz_analyze)
      # The capture seeds serve as they are (same leading mode byte).
      extra+=("$root/tests/fuzz/corpus/fuzz_telemetry_json")
      opts+=(-dict="$root/tests/fuzz/dict/telemetry_json.dict")
      ;;
  esac
  local log="$work/$t.log"
  local status=0
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t/" "${opts[@]}" "$corpus" "${extra[@]}" >"$log" 2>&1 || status=$?
  local runs
  runs="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || true)"
  if [ "$status" -ne 0 ]; then
    echo "FAIL $t (exit $status); log tail:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "ok   $t: ${runs:-?} inputs in ${seconds}s, corpus $(find "$corpus" -type f | wc -l) files"
}

failed=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    run_one "$t" || failed=1
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found failures; inputs in $artifacts" >&2
  exit 1
fi
