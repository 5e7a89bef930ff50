#!/usr/bin/env bash
# A release made with a throwaway key, served on loopback, updates an older
# build made with the same key: the Linux executable natively and the
# Windows one under wine64 (which replaces itself while it runs, leaving
# lapwright.exe.old.<pid> for its next start to remove). A manifest signed
# with another key is refused. Needs the test build's serve_release
# (build/test/tests/updater/serve_release).
set -euo pipefail
cd "$(dirname "$0")/../.."

serve="${LAPWRIGHT_SERVE_RELEASE:-build/test/tests/updater/serve_release}"
[ -x "$serve" ] || { echo "release_test: build the test preset first ($serve)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/lapwright-release-test-XXXXXX")"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  { command -v wineserver >/dev/null && wineserver -k; } >/dev/null 2>&1 || /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "release_test: $*" >&2; exit 1; }

scripts/release.sh --new-key "$work/release.key" >/dev/null
scripts/release.sh 1.0.0 "$work/release.key" "$work/old" >/dev/null
scripts/release.sh 1.0.1 "$work/release.key" "$work/new" >/dev/null
for f in lapwright-linux-amd64 lapwright-windows-amd64.exe manifest.json; do
  [ -f "$work/new/$f" ] || fail "release folder lacks $f"
done
grep -q '"version":"1.0.1"' "$work/new/manifest.json" || fail "manifest: $(cat "$work/new/manifest.json")"

# The service, with its base URL on its first line.
mkfifo "$work/hold"
"$serve" "$work/new" <"$work/hold" >"$work/url" &
server_pid=$!
exec 3>"$work/hold"
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
url="$(head -1 "$work/url")"
[ -n "$url" ] || fail "the update service did not start"

# Linux
mkdir "$work/linux"
cp "$work/old/lapwright-linux-amd64" "$work/linux/lapwright"
[ "$("$work/linux/lapwright" version)" = "lapwright 1.0.0" ] || fail "old Linux build"
got="$("$work/linux/lapwright" update --worker-url "$url")"
[ "$got" = "Updated lapwright 1.0.0 -> 1.0.1 ($work/linux/lapwright)" ] || fail "Linux update said: $got"
[ "$("$work/linux/lapwright" version)" = "lapwright 1.0.1" ] || fail "updated Linux build"
cmp -s "$work/linux/lapwright" "$work/new/lapwright-linux-amd64" || fail "Linux executable differs from the release"

# Windows, under Wine: the running lapwright.exe replaces itself.
wine=/usr/lib/wine/wine64
command -v wine64 >/dev/null && wine=wine64
mkdir "$work/win"
cp "$work/old/lapwright-windows-amd64.exe" "$work/win/lapwright.exe"
[ "$("$wine" "$work/win/lapwright.exe" version)" = "lapwright 1.0.0" ] || fail "old Windows build"
winexe="Z:${work//\//\\}\\win\\lapwright.exe"
got="$("$wine" "$work/win/lapwright.exe" update --worker-url "$url")"
[ "$got" = "Updated lapwright 1.0.0 -> 1.0.1 ($winexe)" ] || fail "Windows update said: $got"
cmp -s "$work/win/lapwright.exe" "$work/new/lapwright-windows-amd64.exe" || fail "Windows executable differs from the release"
[ "$("$wine" "$work/win/lapwright.exe" version)" = "lapwright 1.0.1" ] || fail "updated Windows build"
leftovers="$(find "$work/win" -name 'lapwright.exe.old.*')"
[ -z "$leftovers" ] || fail "set-aside file left after the next start: $leftovers"

# Signed with another key: refused by the build, which stays as it was.
scripts/release.sh --new-key "$work/other.key" >/dev/null
cp "$work/new/manifest.json" "$work/new/manifest.json.good"
build/dist-linux/tools/lapwright-release-key manifest "$work/other.key" 1.0.2 "$work/new" \
  lapwright-linux-amd64 lapwright-windows-amd64.exe >"$work/new/manifest.json"
if got="$("$work/linux/lapwright" update --worker-url "$url" 2>&1)"; then fail "foreign key accepted: $got"; fi
[ "$got" = "lapwright: manifest Ed25519 signature verification failed" ] || fail "foreign key: $got"
[ "$("$work/linux/lapwright" version)" = "lapwright 1.0.1" ] || fail "refused update changed the build"
echo "release test: Linux and Windows builds updated from a signed release"
