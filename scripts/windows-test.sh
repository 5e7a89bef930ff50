#!/usr/bin/env bash
# The Windows half of `scripts/setup.sh test`: the mingw libraries (built
# once into $LAPWRIGHT_MINGW_PREFIX, see scripts/mingw-deps.sh), the
# `windows` preset, and its whole CTest suite under wine64, headless, in a
# Wine prefix of its own that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc 2>/dev/null || echo 2)"
LAPWRIGHT_MINGW_PREFIX="$(scripts/mingw-deps.sh | tail -1)"
export LAPWRIGHT_MINGW_PREFIX

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/lapwright-wine-XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  { command -v wineserver >/dev/null && wineserver -k; } >/dev/null 2>&1 || /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# Made once before the tests, which would otherwise race to create it.
cmake/wine-run.sh build/windows/src/cli/lapwright.exe version >/dev/null 2>&1 || true
ctest --preset windows -j "$jobs"

# The studio flow of the browser tests against lapwright.exe studio under
# Wine, driven by Linux Chromium on loopback (tests/browser/run.sh, run
# before this script, has installed playwright-core).
chromium="$(command -v chromium)"
mkdir -p tests/browser/artifacts/wine
(cd tests/browser &&
  LAPWRIGHT_WINE="$(command -v wine64 || echo /usr/lib/wine/wine64)" \
  LAPWRIGHT_WINE_EXE="$PWD/../../build/windows/src/cli/lapwright.exe" \
  LAPWRIGHT_WINE_CONSOLE="$PWD/../../build/windows/tests/platform/lw_test_child.exe" \
  LAPWRIGHT_CHROMIUM="$chromium" LAPWRIGHT_ARTIFACTS="$PWD/artifacts/wine" \
  LAPWRIGHT_BUILD_DIR="$PWD/../../build/test" \
  node --test --test-concurrency=1 studio.test.mjs)
