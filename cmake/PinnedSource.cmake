# pinned_source(<name> ARCHIVE <path in Debian's archive> SHA256 <digest>
#               [PACKAGE <find_package name>] [PATCHES <patch>...])
#
# Builds a library the installer links from one pinned upstream tarball, as
# Debian's archive carries it, whose SHA-256 is checked on every configure.
# It is unpacked into <build>/pinned/<name>-source, the PATCHES applied to it
# in order (patch -p1, from its top folder), and built by the
# recipe cmake/pinned/<name>/CMakeLists.txt, which reads the unpacked folder
# from PINNED_SOURCE_DIR and defines the target the project links. With
# PACKAGE, find_package(<PACKAGE>) is answered by that recipe instead of
# searching the system.
#
# The tarball is looked for in the cache folder first: PINNED_SOURCES_CACHE,
# when set, else the project's cache folder. A folder of the pinned tarballs,
# given as PINNED_SOURCES_CACHE, builds on a machine without a network. A
# tarball that is missing, or whose digest is not the pin, is downloaded from
# DEBIAN_MIRROR (a mirror, or a list tried in order), else from the mirrors
# apt on this machine uses followed by the Debian archive's own public
# address, else (a Mac, say) from that address alone. Any mirror may serve
# it: the pinned SHA-256 decides, and a file with another digest is never
# used.

include(${CMAKE_CURRENT_LIST_DIR}/LauncherCache.cmake)

set(PINNED_SOURCES_CACHE "" CACHE PATH
    "Folder of the pinned sources' tarballs, filled by downloading what is missing (empty: the project's cache folder)")
set(DEBIAN_MIRROR "" CACHE STRING
    "Debian mirrors to download pinned sources from, tried in order (empty: apt's, then the Debian archive's own)")
# The Debian archive's own public address, which redirects to a mirror near
# the machine.
set(DEBIAN_ARCHIVE "https://deb.debian.org/debian/")

function(pinnedSourceCacheDir out)
  if(PINNED_SOURCES_CACHE)
    set(${out} "${PINNED_SOURCES_CACHE}" PARENT_SCOPE)
  else()
    launcherCacheDir(cache)
    set(${out} "${cache}/sources" PARENT_SCOPE)
  endif()
endfunction()

# debianMirrors(<out>): the mirrors to try, in order, each ending in "/".
function(debianMirrors out)
  set(mirrors ${DEBIAN_MIRROR})
  if(NOT mirrors)
    find_program(APT_GET_PROGRAM apt-get)
    if(APT_GET_PROGRAM)
      # The main archive's entries; the security archive has a pool of its own.
      execute_process(
        COMMAND ${APT_GET_PROGRAM} indextargets --format "$(REPO_URI)" "Label: Debian" "Identifier: Packages"
        OUTPUT_VARIABLE aptMirrors OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
      if(NOT failed AND aptMirrors)
        string(REPLACE "\n" ";" mirrors "${aptMirrors}")
      endif()
    endif()
    list(APPEND mirrors "${DEBIAN_ARCHIVE}")
  endif()
  set(result)
  foreach(mirror IN LISTS mirrors)
    if(NOT mirror MATCHES "/$")
      string(APPEND mirror "/")
    endif()
    list(APPEND result "${mirror}")
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# pinnedTarball(<path in Debian's archive> <sha256> <out>): the path of the
# tarball with that digest in the cache folder, downloaded there when it is
# missing or another file has its name. Stops the configuration when no
# mirror serves it.
function(pinnedTarball archive sha256 out)
  string(TOLOWER "${sha256}" expected)
  pinnedSourceCacheDir(cacheDir)
  get_filename_component(fileName "${archive}" NAME)
  set(tarball "${cacheDir}/${fileName}")
  if(EXISTS "${tarball}")
    file(SHA256 "${tarball}" actual)
    if(actual STREQUAL expected)
      set(${out} "${tarball}" PARENT_SCOPE)
      return()
    endif()
    message(STATUS "Pinned source ${tarball} has SHA-256 ${actual}, not the pinned ${expected}: downloading it again")
  endif()

  debianMirrors(mirrors)
  set(attempts "")
  foreach(mirror IN LISTS mirrors)
    set(url "${mirror}${archive}")
    message(STATUS "Downloading pinned source ${url}")
    # Into a temporary name first, so that an interrupted download is never
    # taken for the tarball.
    file(DOWNLOAD "${url}" "${tarball}.part" STATUS status TLS_VERIFY ON)
    list(GET status 0 code)
    if(code)
      list(GET status 1 reason)
      string(APPEND attempts "\n  ${url}: ${reason}")
    else()
      file(SHA256 "${tarball}.part" actual)
      if(actual STREQUAL expected)
        file(RENAME "${tarball}.part" "${tarball}")
        set(${out} "${tarball}" PARENT_SCOPE)
        return()
      endif()
      string(APPEND attempts "\n  ${url}: SHA-256 ${actual}")
    endif()
    file(REMOVE "${tarball}.part")
  endforeach()
  message(FATAL_ERROR "Couldn't get pinned source ${fileName} with SHA-256 ${expected}:${attempts}\n"
                      "Without a network, put the tarball in a folder and configure with -DPINNED_SOURCES_CACHE=<folder>.")
endfunction()

function(pinned_source name)
  cmake_parse_arguments(ARG "" "ARCHIVE;SHA256;PACKAGE" "PATCHES" ${ARGN})
  if(NOT ARG_ARCHIVE OR NOT ARG_SHA256)
    message(FATAL_ERROR "pinned_source(${name}): ARCHIVE and SHA256 are required")
  endif()
  string(TOLOWER "${ARG_SHA256}" expected)
  pinnedTarball("${ARG_ARCHIVE}" "${expected}" tarball)

  # Unpacked and patched again whenever the pinned tarball or a patch changes.
  set(unpacked "${CMAKE_BINARY_DIR}/pinned/${name}-source")
  set(stamp "${unpacked}.sha256")
  set(unpackedAs "${expected}")
  foreach(patch IN LISTS ARG_PATCHES)
    file(SHA256 "${patch}" patchDigest)
    string(APPEND unpackedAs " ${patchDigest}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch}")
  endforeach()
  set(unpackedFrom "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" unpackedFrom)
  endif()
  if(NOT unpackedFrom STREQUAL unpackedAs)
    file(REMOVE_RECURSE "${unpacked}")
    file(REMOVE "${stamp}")
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${unpacked}")
  endif()
  # The tarball holds one top folder.
  file(GLOB topFolder LIST_DIRECTORIES true "${unpacked}/*")
  list(LENGTH topFolder count)
  if(NOT count EQUAL 1 OR NOT IS_DIRECTORY "${topFolder}")
    message(FATAL_ERROR "Pinned source ${tarball} does not hold exactly one top folder")
  endif()
  if(NOT unpackedFrom STREQUAL unpackedAs)
    if(ARG_PATCHES)
      find_program(PATCH_PROGRAM patch REQUIRED)
    endif()
    foreach(patch IN LISTS ARG_PATCHES)
      execute_process(COMMAND "${PATCH_PROGRAM}" -p1 --batch --forward --quiet -i "${patch}"
                      WORKING_DIRECTORY "${topFolder}" RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
      if(failed)
        file(REMOVE_RECURSE "${unpacked}")
        message(FATAL_ERROR "Patch ${patch} does not apply to the pinned source ${tarball}:\n${output}")
      endif()
    endforeach()
    # Written last, so that an interrupted unpacking is done again.
    file(WRITE "${stamp}" "${unpackedAs}")
  endif()

  set(PINNED_SOURCE_DIR "${topFolder}")
  add_subdirectory("${PROJECT_SOURCE_DIR}/cmake/pinned/${name}" "${CMAKE_BINARY_DIR}/pinned/${name}")
  if(ARG_PACKAGE)
    string(TOLOWER "${ARG_PACKAGE}" package)
    file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${package}-config.cmake"
         "# ${ARG_PACKAGE} is built from the pinned source in ${PINNED_SOURCE_DIR}.\n")
  endif()
endfunction()
