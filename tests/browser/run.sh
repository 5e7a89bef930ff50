#!/usr/bin/env bash
# Browser tests: builds the bundle tool, writes the bundles, and runs every
# tests/browser/*.test.mjs with node's test runner against Debian's chromium.
#   LAPWRIGHT_BUILD_DIR  build tree with the test preset (default: build/test)
# Screenshots land in tests/browser/artifacts/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${LAPWRIGHT_BUILD_DIR:-$root/build/test}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

die() { echo "browser tests: $*" >&2; exit 1; }

command -v node >/dev/null || die "node is not installed (scripts/setup.sh test installs nodejs)"
command -v npm >/dev/null || die "npm is not installed (scripts/setup.sh test installs npm)"
chromium="$(command -v chromium || true)"
[ -n "$chromium" ] || die "chromium is not on PATH (scripts/setup.sh test installs it); refusing to skip"
"$chromium" --version >/dev/null 2>&1 || die "$chromium does not start"

# Everything the test files need from the build; a test file that drives
# another program (the lapwright executable, say) adds its target here and
# finds it below $LAPWRIGHT_BUILD_DIR.
targets=(browser_bundle_tool lapwright)
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset test -B "$build" -S "$root" >"$log" 2>&1 || { cat "$log" >&2; die "configure failed"; }
fi
cmake --build "$build" --target "${targets[@]}" >"$log" 2>&1 || { cat "$log" >&2; die "build of ${targets[*]} failed"; }

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

artifacts="$here/artifacts"
bundles="$artifacts/bundles"
rm -rf "$bundles"
mkdir -p "$artifacts"
"$build/tests/browser/browser_bundle_tool" "$bundles" >"$log" 2>&1 || { cat "$log" >&2; die "writing the bundles failed"; }

export LAPWRIGHT_BUNDLES="$bundles"
export LAPWRIGHT_ARTIFACTS="$artifacts"
export LAPWRIGHT_CHROMIUM="$chromium"
export LAPWRIGHT_BUILD_DIR="$build"
cd "$here"
shopt -s nullglob
tests=("$here"/*.test.mjs)
[ ${#tests[@]} -gt 0 ] || die "no test files in $here"
node --test --test-concurrency=1 "${tests[@]}"
