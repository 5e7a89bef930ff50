# Cross-build for Windows x86-64 with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need). Everything links statically into
# one lapwright.exe. Libraries come from the prefix that
# scripts/mingw-deps.sh fills (LAPWRIGHT_MINGW_PREFIX, as there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT LAPWRIGHT_MINGW_PREFIX)
  if(DEFINED ENV{LAPWRIGHT_MINGW_PREFIX} AND NOT "$ENV{LAPWRIGHT_MINGW_PREFIX}" STREQUAL "")
    set(LAPWRIGHT_MINGW_PREFIX "$ENV{LAPWRIGHT_MINGW_PREFIX}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(LAPWRIGHT_MINGW_PREFIX "$ENV{XDG_CACHE_HOME}/lapwright-mingw")
  else()
    set(LAPWRIGHT_MINGW_PREFIX "$ENV{HOME}/.cache/lapwright-mingw")
  endif()
endif()
set(LAPWRIGHT_MINGW_PREFIX "${LAPWRIGHT_MINGW_PREFIX}" CACHE PATH "Prefix of the mingw-w64 libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAPWRIGHT_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${LAPWRIGHT_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH "${LAPWRIGHT_MINGW_PREFIX}")

# pkg-config sees only the prefix, never the build machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${LAPWRIGHT_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest (and gtest discovery) run the test programs under Wine.
find_program(LAPWRIGHT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LAPWRIGHT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
endif()
