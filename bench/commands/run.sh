#!/usr/bin/env bash
# Builds the release preset into build/commands-rel (or $LAPWRIGHT_BENCH_BUILD)
# and runs the command benchmarks pinned to one core. Extra arguments go to
# Google Benchmark (e.g. --benchmark_filter=Demo).
#
# The child-process benchmarks go through the program's process launcher,
# which notices an exit by polling; the plain wall times printed at the end
# (best of five, bash's own timer) are what a user at a shell waits.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${LAPWRIGHT_BENCH_BUILD:-$root/build/commands-rel}"
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset release -B "$build" -S "$root" >/dev/null
fi
ninja -C "$build" bench_commands lapwright >/dev/null
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c 0); fi
"${pin[@]}" "$build/bench/commands/bench_commands" "$@"

exe="$build/src/cli/lapwright"
ktb="$(ls -t "${TMPDIR:-/tmp}"/lapwright-bench-60min-64cars-60hz-seed1-*.ktb 2>/dev/null | head -1 || true)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
best() {
  local label="$1" best_s="" s
  shift
  for _ in 1 2 3 4 5; do
    s="$( { TIMEFORMAT=%R; time "${pin[@]}" "$@" >/dev/null; } 2>&1 )"
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s="$s"; fi
  done
  echo "$label: best of 5 wall ${best_s} s"
}
best "lapwright demo" "$exe" demo --out "$out/demo"
if [ -n "$ktb" ]; then
  best "lapwright analyze (1 h, 64 cars)" "$exe" analyze --ktb "$ktb" --out "$out/analyze"
  best "lapwright analyze --video-ui-hidden" "$exe" analyze --ktb "$ktb" --out "$out/analyze-pub" --video-ui-hidden
fi
