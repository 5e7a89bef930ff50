#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   scripts/setup.sh demo   install what is missing, build, run `lapwright demo`
#   scripts/setup.sh test   install what is missing, build with sanitizers, run every test;
#                           then build the Windows executable and its tests with
#                           mingw-w64 and run them under wine64
#                           (LAPWRIGHT_SKIP_WINDOWS=1 leaves that part out)
#   scripts/setup.sh build  install what is missing and build the release preset only
# Idempotent: packages already present are not reinstalled, builds are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-demo}"

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libcpp-httplib-dev libcurl4-openssl-dev libsodium-dev libre2-dev libutf8proc-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates time
)
if [ "$mode" = test ]; then
  packages+=(chromium clang-16 libclang-rt-16-dev time)
  if [ "${LAPWRIGHT_SKIP_WINDOWS:-0}" != 1 ]; then
    # The Windows build: the cross compiler, Wine, and what
    # scripts/mingw-deps.sh needs to build the libraries from Debian sources.
    packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev autoconf automake libtool unicode-data perl)
  fi
  # Node.js may come from elsewhere than Debian (its npm then is no Debian
  # package): only ask apt for it when the commands are missing.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs="$(nproc 2>/dev/null || echo 2)"

case "$mode" in
  demo|build)
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$jobs" --target lapwright
    if [ "$mode" = demo ]; then
      out="${LAPWRIGHT_DEMO_OUT:-$PWD/demo-bundle}"
      ./build/release/src/cli/lapwright demo --out "$out"
      echo "Open $out/index.html in a browser."
    fi
    ;;
  test)
    cmake --preset test >/dev/null
    cmake --build --preset test -j "$jobs"
    ctest --preset test -j "$jobs"
    if [ -x tests/browser/run.sh ]; then
      tests/browser/run.sh
    fi
    if [ -x tests/fuzz/smoke.sh ]; then
      tests/fuzz/smoke.sh
    fi
    if [ "${LAPWRIGHT_SKIP_WINDOWS:-0}" != 1 ]; then
      scripts/windows-test.sh
      # A release with a throwaway key updates older Linux and Windows builds.
      tests/release/release_test.sh
    fi
    ;;
  *)
    echo "usage: scripts/setup.sh demo|test|build" >&2
    exit 2
    ;;
esac
