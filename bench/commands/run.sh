#!/usr/bin/env bash
# Builds the release preset into build/commands-rel (or $LAPWRIGHT_BENCH_BUILD)
# and runs the command benchmarks pinned to one core. Extra arguments go to
# Google Benchmark (e.g. --benchmark_filter=Demo).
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
