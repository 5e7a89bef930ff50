#!/usr/bin/env bash
# Builds the libraries of the Windows (mingw-w64) build from Debian's own
# sources into a prefix outside the checkout, and reuses what is already
# there: a library is rebuilt only when its Debian source version (or this
# script's recipe for it) changed.
#
#   scripts/mingw-deps.sh            build what is missing, print the prefix
#
# The prefix is $LAPWRIGHT_MINGW_PREFIX, else ~/.cache/lapwright-mingw. The
# toolchain file (cmake/mingw-w64-x86_64.cmake) reads the same variable.
#
# From Debian source packages (apt-get source; a deb-src entry mirroring the
# machine's own archive is added when none is there): libsodium, re2,
# utf8proc, simdjson, and cpp-httplib (its header-only original, used with
# Winsock, no TLS). GoogleTest from /usr/src/googletest (package
# googletest). Header-only pieces are linked in from the Debian -dev
# packages already installed for the Linux build: Boost (JSON and URL are
# compiled into the program through their src.hpp), {fmt} (header-only
# mode). Each comes with a pkg-config file or CMake package
# in the prefix, so the project's find_package / pkg_check_modules calls
# work unchanged for both builds.
set -euo pipefail

prefix="${LAPWRIGHT_MINGW_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/lapwright-mingw}"
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
jobs="${LAPWRIGHT_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Bumped when a recipe below changes, so old prefixes get rebuilt.
recipe=1

mkdir -p "$prefix"/{include,lib/pkgconfig,lib/cmake,src,stamps}
prefix="$(cd "$prefix" && pwd)"

log() { echo "mingw-deps: $*" >&2; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# A deb-src entry for the archive the machine already uses, once.
ensure_deb_src() {
  if apt-cache showsrc libsodium 2>/dev/null | grep -q '^Package: libsodium'; then return; fi
  local list=/etc/apt/sources.list.d/lapwright-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee "$list.sources" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee "$list.list" >/dev/null
  else
    log "no apt source list found to mirror"; exit 1
  fi
  "${sudo_cmd[@]}" apt-get update -qq
}

src_version() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -1; }

# fetch PKG -> prints the unpacked source folder (Debian patches applied).
fetch() {
  local pkg=$1 ver dir
  ver="$(src_version "$pkg")"
  dir="$prefix/src/$pkg-$ver"
  if [ ! -d "$dir" ]; then
    local tmp
    tmp="$(mktemp -d "$prefix/src/.fetch-XXXXXX")"
    (cd "$tmp" && apt-get source -qq "$pkg=$ver" >/dev/null 2>&1 ||
                  apt-get source "$pkg=$ver" >&2)
    local unpacked
    unpacked="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -1)"
    mv "$unpacked" "$dir"
    rm -rf "$tmp"
  fi
  echo "$dir"
}

stamp_ok() { [ -f "$prefix/stamps/$1" ] && [ "$(cat "$prefix/stamps/$1")" = "$2" ]; }
stamp_set() { echo "$2" >"$prefix/stamps/$1"; }

cmake_lib() {
  local src=$1 build=$2; shift 2
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DLAPWRIGHT_MINGW_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
  rm -rf "$build"
}

here="$(cd "$(dirname "$0")/.." && pwd)"
ensure_deb_src

# libsodium: autotools, static only.
ver="$(src_version libsodium)"
if ! stamp_ok libsodium "$ver/$recipe"; then
  log "building libsodium $ver"
  src="$(fetch libsodium)"
  build="$prefix/src/build-libsodium"
  rm -rf "$build" && mkdir -p "$build"
  # Debian's tarball carries no generated configure script.
  [ -x "$src/configure" ] || (cd "$src" && autoreconf -fi >/dev/null 2>&1)
  (cd "$build" && "$src/configure" --host=$host --prefix="$prefix" CC=$cc CFLAGS="-O2" \
      --disable-shared --enable-static --disable-dependency-tracking --disable-ssp >/dev/null &&
   make -j "$jobs" >/dev/null && make install >/dev/null)
  rm -rf "$build"
  stamp_set libsodium "$ver/$recipe"
fi

# RE2 (this Debian version needs no Abseil).
ver="$(src_version re2)"
if ! stamp_ok re2 "$ver/$recipe"; then
  log "building re2 $ver"
  src="$(fetch re2)"
  # Debian's tarball drops the generated tables; they are made again from
  # Debian's unicode-data, as its own package build does (REBUILD_TABLES).
  (cd "$src" &&
   perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
   python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
   python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_lib "$src" "$prefix/src/build-re2" -DRE2_BUILD_TESTING=OFF
  # This version's CMake build installs no pkg-config file; Debian's own
  # template is filled in instead.
  sed -e "s|@includedir@|$prefix/include|" -e "s|@libdir@|$prefix/lib|" \
      -e "s|^Version:.*|Version: ${ver%%+*}|" "$src/re2.pc" >"$prefix/lib/pkgconfig/re2.pc"
  stamp_set re2 "$ver/$recipe"
fi

# utf8proc: its pkg-config file asks for the DLL-export spelling; a static
# library wants UTF8PROC_STATIC instead.
ver="$(src_version utf8proc)"
if ! stamp_ok utf8proc "$ver/$recipe"; then
  log "building utf8proc $ver"
  src="$(fetch utf8proc)"
  cmake_lib "$src" "$prefix/src/build-utf8proc" -DUTF8PROC_ENABLE_TESTING=OFF
  sed -i 's/-DUTF8PROC_EXPORTS/-DUTF8PROC_STATIC/' "$prefix/lib/pkgconfig/libutf8proc.pc"
  stamp_set utf8proc "$ver/$recipe"
fi

# simdjson: static library with its CMake package (simdjson::simdjson).
ver="$(src_version simdjson)"
if ! stamp_ok simdjson "$ver/$recipe"; then
  log "building simdjson $ver"
  src="$(fetch simdjson)"
  cmake_lib "$src" "$prefix/src/build-simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
  stamp_set simdjson "$ver/$recipe"
fi

# GoogleTest from the googletest package's sources.
ver="$(dpkg-query -W -f='${Version}' googletest)"
if ! stamp_ok googletest "$ver/$recipe"; then
  log "building googletest $ver"
  cmake_lib /usr/src/googletest "$prefix/src/build-googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  stamp_set googletest "$ver/$recipe"
fi

# Header-only pieces: only their own folders, never /usr/include as a whole
# (glibc's headers must not reach the mingw compiler).
mkdir -p "$prefix/include/fmt-header" "$prefix/include/httplib" "$prefix/include/boost-header"
ln -sfn /usr/include/fmt "$prefix/include/fmt-header/fmt"
ln -sfn /usr/include/boost "$prefix/include/boost-header/boost"
# cpp-httplib: Debian's -dev package holds a split header for its shared
# library; the source package has the header-only original.
ver="$(src_version cpp-httplib)"
if ! stamp_ok cpp-httplib "$ver/$recipe" || [ -L "$prefix/include/httplib/httplib.h" ]; then
  log "taking cpp-httplib $ver"
  src="$(fetch cpp-httplib)"
  rm -f "$prefix/include/httplib/httplib.h"
  cp "$src/httplib.h" "$prefix/include/httplib/httplib.h"
  stamp_set cpp-httplib "$ver/$recipe"
fi
httplib_ver="${ver%%+*}"
cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include/httplib

Name: cpp-httplib
Description: cpp-httplib header (Winsock)
Version: $httplib_ver
Cflags: -I\${includedir}
Libs: -lws2_32 -lcrypt32
EOF
mkdir -p "$prefix/lib/cmake/fmt"
fmt_ver="$(dpkg-query -W -f='${Version}' libfmt-dev | sed 's/[-+].*//')"
cat >"$prefix/lib/cmake/fmt/fmt-config.cmake" <<EOF
# {fmt} in header-only mode, from Debian's libfmt-dev headers.
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$prefix/include/fmt-header"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  add_library(fmt::fmt-header-only ALIAS fmt::fmt)
endif()
EOF
cat >"$prefix/lib/cmake/fmt/fmt-config-version.cmake" <<EOF
set(PACKAGE_VERSION "$fmt_ver")
set(PACKAGE_VERSION_COMPATIBLE TRUE)
if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
EOF

log "ready: $prefix"
echo "$prefix"
