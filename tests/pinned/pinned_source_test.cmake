# Where the pinned sources come from, over mirrors that are local folders
# (file:// addresses), run in script mode:
#   cmake -DMODULE=<source>/cmake/PinnedSource.cmake -DSCRATCH=<folder> -P pinned_source_test.cmake
# With -DCASE=<name> it runs that one case alone, which stops the
# configuration, so that its message can be read from outside.
cmake_minimum_required(VERSION 3.25)
set(ENV{LAUNCHER_CACHE_DIR} "${SCRATCH}/project-cache")

set(archive pool/main/f/fixture/fixture_1.0.orig.tar.gz)
set(sound "${SCRATCH}/sound")
set(tampered "${SCRATCH}/tampered")
set(nowhere "file://${SCRATCH}/no-such-mirror/")
foreach(mirror sound tampered)
  get_filename_component(folder "${${mirror}}/${archive}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${${mirror}}/${archive}" "the ${mirror} mirror's tarball\n")
endforeach()
file(SHA256 "${sound}/${archive}" pin)
# A machine without apt (a Mac): the lookup finds nothing to run.
set(APT_GET_PROGRAM "${SCRATCH}/no-apt-get")

if(DEFINED CASE)
  set(ENV{LAUNCHER_CACHE_DIR} "${SCRATCH}/case-cache")
  file(REMOVE_RECURSE "${SCRATCH}/case-cache")
  include(${MODULE})
  if(CASE STREQUAL "no-mirror-serves-the-pin")
    set(DEBIAN_MIRROR "file://${tampered}/;${nowhere}")
  endif()
  pinnedTarball("${archive}" "${pin}" tarball)
  return()
endif()

set(failures "")
macro(compare what got expected)
  if(NOT "${got}" STREQUAL "${expected}")
    string(APPEND failures "  ${what}: got \"${got}\", expected \"${expected}\"\n")
  endif()
endmacro()

file(REMOVE_RECURSE "${SCRATCH}/project-cache" "${SCRATCH}/offline")
include(${MODULE})

# The mirrors tried: as given, in order, each ending in "/"; else apt's, then
# the archive's own address; without apt, that address alone.
set(DEBIAN_MIRROR "http://one.example/debian;http://two.example/debian/")
debianMirrors(got)
compare("DEBIAN_MIRROR's mirrors" "${got}" "http://one.example/debian/;http://two.example/debian/")
set(DEBIAN_MIRROR "")
debianMirrors(got)
compare("the mirrors without apt" "${got}" "https://deb.debian.org/debian/")
set(fakeApt "${SCRATCH}/apt-get")
file(WRITE "${fakeApt}" "#!/bin/sh\necho http://apt.example/debian/\necho http://apt.example/debian/\n")
file(CHMOD "${fakeApt}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(APT_GET_PROGRAM "${fakeApt}")
debianMirrors(got)
compare("the mirrors with apt" "${got}" "http://apt.example/debian/;https://deb.debian.org/debian/")
set(APT_GET_PROGRAM "${SCRATCH}/no-apt-get")

# The pin decides: a mirror that serves other bytes, and one that serves
# nothing, are passed over for the one whose tarball has the pinned digest.
set(DEBIAN_MIRROR "file://${tampered}/;${nowhere};file://${sound}/")
pinnedTarball("${archive}" "${pin}" tarball)
compare("the downloaded tarball" "${tarball}" "${SCRATCH}/project-cache/sources/fixture_1.0.orig.tar.gz")
file(SHA256 "${tarball}" got)
compare("the downloaded tarball's digest" "${got}" "${pin}")

# A folder of tarballs, and no mirror that answers: the folder's tarball is
# used. One with another digest under the pinned name is not, and stays.
set(PINNED_SOURCES_CACHE "${SCRATCH}/offline")
file(COPY "${sound}/${archive}" DESTINATION "${PINNED_SOURCES_CACHE}")
set(DEBIAN_MIRROR "${nowhere}")
pinnedTarball("${archive}" "${pin}" tarball)
compare("the offline folder's tarball" "${tarball}" "${PINNED_SOURCES_CACHE}/fixture_1.0.orig.tar.gz")

# No mirror that serves the pin stops the configuration, naming each mirror
# and what it served, and the way to build without a network; the tampered
# file is never kept.
execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} -DSCRATCH=${SCRATCH} -DCASE=no-mirror-serves-the-pin
                        -P ${CMAKE_CURRENT_LIST_FILE}
                RESULT_VARIABLE status ERROR_VARIABLE stderr)
compare("no mirror serves the pin: it stops" "${status}" "1")
# CMake wraps a message's lines: the words are compared, not the breaks.
string(REGEX REPLACE "[ \n]+" " " stderr "${stderr}")
file(SHA256 "${tampered}/${archive}" tamperedDigest)
foreach(part "Couldn't get pinned source fixture_1.0.orig.tar.gz with SHA-256 ${pin}:"
             "file://${tampered}/${archive}: SHA-256 ${tamperedDigest}"
             "${nowhere}${archive}: "
             "-DPINNED_SOURCES_CACHE=<folder>")
  string(FIND "${stderr}" "${part}" at)
  if(at EQUAL -1)
    string(APPEND failures "  no mirror serves the pin: the message lacks \"${part}\":\n${stderr}\n")
  endif()
endforeach()
if(EXISTS "${SCRATCH}/case-cache/sources/fixture_1.0.orig.tar.gz.part" OR EXISTS "${SCRATCH}/case-cache/sources/fixture_1.0.orig.tar.gz")
  string(APPEND failures "  a tampered download was left behind\n")
endif()

if(failures)
  message(FATAL_ERROR "pinned sources:\n${failures}")
endif()
