# Boost.JSON and Boost.URL built into the program from their headers (each
# has a src.hpp that holds the whole library), for builds without Boost's
# compiled libraries. The targets carry the names find_package(Boost) gives.
find_path(LAPWRIGHT_BOOST_INCLUDE boost/json/src.hpp
  PATH_SUFFIXES boost-header include/boost-header REQUIRED)
file(STRINGS "${LAPWRIGHT_BOOST_INCLUDE}/boost/version.hpp" _boost_lib_version REGEX "define BOOST_LIB_VERSION ")
if(NOT _boost_lib_version MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 headers wanted, found ${_boost_lib_version}")
endif()
set(_boost_src "${CMAKE_BINARY_DIR}/boost_from_headers.cpp")
file(WRITE "${_boost_src}.in" "#include <boost/json/src.hpp>\n#include <boost/url/src.hpp>\n")
configure_file("${_boost_src}.in" "${_boost_src}" COPYONLY)
add_library(lapwright_boost STATIC "${_boost_src}")
target_include_directories(lapwright_boost SYSTEM PUBLIC "${LAPWRIGHT_BOOST_INCLUDE}")
target_compile_definitions(lapwright_boost PUBLIC BOOST_ALL_NO_LIB)
add_library(Boost::json ALIAS lapwright_boost)
add_library(Boost::url ALIAS lapwright_boost)
