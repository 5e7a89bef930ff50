#!/usr/bin/env bash
# Makes a release folder:
#   scripts/release.sh VERSION KEYFILE [OUTDIR]
# builds the Linux and Windows release executables with VERSION and the
# public half of KEYFILE as their only release key, and writes OUTDIR
# (default dist/VERSION):
#   lapwright-linux-amd64, lapwright-windows-amd64.exe
#   manifest.json   sizes and SHA-256 of both, Ed25519-signed with KEYFILE,
#                   in the form the update client verifies
# Upload the folder's files to the update service's /downloads/.
#
# KEYFILE is made once with
#   scripts/release.sh --new-key KEYFILE
# and kept out of the repository: it is the secret that every installed
# build trusts. The build folders are build/dist-linux and
# build/dist-windows (LAPWRIGHT_DIST_BUILD moves them).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${LAPWRIGHT_JOBS:-$(nproc 2>/dev/null || echo 2)}"
builds="${LAPWRIGHT_DIST_BUILD:-$PWD/build}"
linux_build="$builds/dist-linux"
tool="$linux_build/tools/lapwright-release-key"

build_tool() {
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAPWRIGHT_BUILD_TESTS=OFF "$@" >/dev/null
  cmake --build "$linux_build" -j "$jobs" --target lapwright-release-key >/dev/null
}

if [ "${1:-}" = --new-key ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/release.sh --new-key KEYFILE" >&2; exit 2; }
  case "$(cd "$(dirname "$2")" 2>/dev/null && pwd)/" in
    "$PWD"/*) echo "release.sh: keep the key outside the repository" >&2; exit 2 ;;
  esac
  build_tool
  pub="$("$tool" generate "$2")"
  echo "New release key in $2; public key $pub"
  exit 0
fi

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: scripts/release.sh VERSION KEYFILE [OUTDIR]" >&2
  echo "       scripts/release.sh --new-key KEYFILE" >&2
  exit 2
fi
version="$1"
keyfile="$2"
out="${3:-dist/$version}"
[ -f "$keyfile" ] || { echo "release.sh: no key file $keyfile" >&2; exit 1; }

build_tool -DLAPWRIGHT_VERSION="$version"
pub="$("$tool" public "$keyfile")"
placeholder="$(sed -n 's/.*LAPWRIGHT_RELEASE_PUBLIC_KEYS "\([0-9a-f]*\)".*/\1/p' CMakeLists.txt)"
if [ "$pub" = "$placeholder" ]; then
  echo "release.sh: $keyfile is the placeholder development key; make a release key with --new-key" >&2
  exit 1
fi
settings=(-DLAPWRIGHT_VERSION="$version" -DLAPWRIGHT_RELEASE_PUBLIC_KEYS="$pub")

# Linux
cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAPWRIGHT_BUILD_TESTS=OFF "${settings[@]}" >/dev/null
cmake --build "$linux_build" -j "$jobs" --target lapwright

# Windows
prefix="$(scripts/mingw-deps.sh | tail -1)"
cmake -S . -B "$builds/dist-windows" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DLAPWRIGHT_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DLAPWRIGHT_BUILD_TESTS=OFF "${settings[@]}" >/dev/null
cmake --build "$builds/dist-windows" -j "$jobs" --target lapwright

mkdir -p "$out"
rm -f "$out/lapwright-linux-amd64" "$out/lapwright-windows-amd64.exe" "$out/manifest.json"
strip -o "$out/lapwright-linux-amd64" "$linux_build/src/cli/lapwright"
x86_64-w64-mingw32-strip -o "$out/lapwright-windows-amd64.exe" "$builds/dist-windows/src/cli/lapwright.exe"
chmod 0755 "$out/lapwright-linux-amd64" "$out/lapwright-windows-amd64.exe"
"$tool" manifest "$keyfile" "$version" "$out" lapwright-linux-amd64 lapwright-windows-amd64.exe >"$out/manifest.json.tmp"
mv "$out/manifest.json.tmp" "$out/manifest.json"
echo "Release $version in $out (public key $pub)"
