#!/usr/bin/env bash
# Builds the fuzz preset (clang 16) and runs every fuzz target for a short
# while (FUZZ_SMOKE_SECONDS, default 20 s each); fails on any crash, hang or
# runaway memory. Called by scripts/setup.sh test.
set -euo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++-16 >/dev/null; then
  echo "tests/fuzz/smoke.sh: clang++-16 is missing (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi
jobs="$(nproc 2>/dev/null || echo 2)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_all
tests/fuzz/run.sh -j "$jobs" "${FUZZ_SMOKE_SECONDS:-20}"
