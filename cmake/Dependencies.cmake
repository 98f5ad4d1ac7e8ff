# The libraries the project's targets link, found once for the whole tree;
# each target links those it uses itself.
#
#   ISAL::ISAL              the payload's gzip members and the ZIP entries (one decoder, in common) and CRC-32s
#   ZLIB::ZLIB              the tests' own archives and CRC-32s, the member fuzzer's reference
#   libdeflate::libdeflate  the payload's compression (tools), the tests' gzip members
#   libzip::zip             the build-time payload check (tools) and the tests' archive reading
#   Threads::Threads        the log's clean-up worker (applog), the sample payload generator
#   GTest, benchmark        the tests and the log's benchmark
#
# A cross-build with PINNED_LIBRARIES has ISA-L built from the pinned source
# (cmake/pinned-sources.cmake, included before this file) and takes its host
# tools from a native build. The macOS ones build no tests, so they need none
# of the others; the aarch64 Linux one has what its tests link (zlib,
# libdeflate, GoogleTest) built there too, and no libzip: the suites that use
# it are not built there.
find_package(Threads REQUIRED)
find_package(ISAL REQUIRED)
if(NOT CMAKE_CROSSCOMPILING OR BUILD_TESTING)
  find_package(ZLIB REQUIRED)
endif()

# Debian's libzip CMake package needs its command-line tools installed, and
# libdeflate ships none, so both are found by header and library.
if(NOT CMAKE_CROSSCOMPILING AND NOT TARGET libdeflate::libdeflate)
  find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
  find_library(LIBDEFLATE_LIBRARY NAMES libdeflate.a deflate REQUIRED)
  add_library(libdeflate::libdeflate UNKNOWN IMPORTED GLOBAL)
  set_target_properties(libdeflate::libdeflate PROPERTIES
    IMPORTED_LOCATION ${LIBDEFLATE_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${LIBDEFLATE_INCLUDE_DIR})
endif()

if(NOT CMAKE_CROSSCOMPILING AND NOT TARGET libzip::zip)
  find_path(LIBZIP_INCLUDE_DIR zip.h REQUIRED)
  find_library(LIBZIP_LIBRARY zip REQUIRED)
  add_library(libzip::zip UNKNOWN IMPORTED GLOBAL)
  set_target_properties(libzip::zip PROPERTIES
    IMPORTED_LOCATION ${LIBZIP_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${LIBZIP_INCLUDE_DIR})
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()
