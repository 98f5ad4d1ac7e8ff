# The libraries the project's targets link, found once for the whole tree;
# each target links those it uses itself.
#
#   ZLIB::ZLIB              entry decompression (installer); the tests' own CRC-32s
#   libdeflate::libdeflate  the payload's gzip members (resources, tools)
#   libzip::zip             the build-time payload check (tools) and the tests' archive reading
#   Threads::Threads        the log's clean-up worker (applog), the sample payload generator
#   GTest, benchmark        the tests and the log's benchmark
#
# A cross-build with PINNED_LIBRARIES has zlib and libdeflate built from the
# pinned sources (cmake/pinned-sources.cmake, included before this file); it
# takes its host tools from a native build and builds no tests, so it needs
# neither libzip nor the test libraries.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# Debian's libzip CMake package needs its command-line tools installed, and
# libdeflate ships none, so both are found by header and library.
if(NOT TARGET libdeflate::libdeflate)
  find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
  # The static archive first: the shipped executable must not need a libdeflate
  # on the machine it runs on.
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
