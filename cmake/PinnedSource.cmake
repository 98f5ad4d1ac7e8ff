# pinned_source(<name> ARCHIVE <path in Debian's archive> SHA256 <digest>
#               [PACKAGE <find_package name>] [PATCHES <patch>...])
#
# Builds a library the installer links from one pinned upstream tarball, as
# Debian's archive carries it. The tarball is downloaded once into the cache
# folder and checked against its SHA-256 on every configure; a mismatch stops
# the build. It is unpacked into <build>/pinned/<name>-source, the PATCHES
# applied to it in order (patch -p1, from its top folder), and built by the
# recipe cmake/pinned/<name>/CMakeLists.txt, which reads the unpacked folder
# from PINNED_SOURCE_DIR and defines the target the project links. With
# PACKAGE, find_package(<PACKAGE>) is answered by that recipe instead of
# searching the system.
#
# The download comes from DEBIAN_MIRROR, or else from the Debian mirror that
# apt on this machine uses.

include(${CMAKE_CURRENT_LIST_DIR}/LauncherCache.cmake)

set(PINNED_SOURCES_CACHE "" CACHE PATH "Download cache of the pinned sources (empty: the project's cache folder)")
set(DEBIAN_MIRROR "" CACHE STRING "Debian mirror to download pinned sources from (empty: the one apt uses)")

function(pinnedSourceCacheDir out)
  if(PINNED_SOURCES_CACHE)
    set(${out} "${PINNED_SOURCES_CACHE}" PARENT_SCOPE)
  else()
    launcherCacheDir(cache)
    set(${out} "${cache}/sources" PARENT_SCOPE)
  endif()
endfunction()

function(debianMirror out)
  if(DEBIAN_MIRROR)
    set(${out} "${DEBIAN_MIRROR}" PARENT_SCOPE)
    return()
  endif()
  find_program(APT_GET_PROGRAM apt-get)
  if(APT_GET_PROGRAM)
    # The main archive's entry; the security archive has a pool of its own.
    execute_process(
      COMMAND ${APT_GET_PROGRAM} indextargets --format "$(REPO_URI)" "Label: Debian" "Identifier: Packages"
      OUTPUT_VARIABLE mirrors OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed AND mirrors)
      string(REPLACE "\n" ";" mirrors "${mirrors}")
      list(GET mirrors 0 mirror)
      set(${out} "${mirror}" PARENT_SCOPE)
      return()
    endif()
  endif()
  message(FATAL_ERROR "No Debian mirror to download the pinned sources from: apt has none configured; set DEBIAN_MIRROR")
endfunction()

function(pinned_source name)
  cmake_parse_arguments(ARG "" "ARCHIVE;SHA256;PACKAGE" "PATCHES" ${ARGN})
  if(NOT ARG_ARCHIVE OR NOT ARG_SHA256)
    message(FATAL_ERROR "pinned_source(${name}): ARCHIVE and SHA256 are required")
  endif()
  string(TOLOWER "${ARG_SHA256}" expected)

  pinnedSourceCacheDir(cacheDir)
  get_filename_component(fileName "${ARG_ARCHIVE}" NAME)
  set(tarball "${cacheDir}/${fileName}")
  if(EXISTS "${tarball}")
    file(SHA256 "${tarball}" actual)
    if(NOT actual STREQUAL expected)
      message(STATUS "Pinned source ${tarball} has SHA-256 ${actual}, not the pinned ${expected}: downloading it again")
      file(REMOVE "${tarball}")
    endif()
  endif()
  if(NOT EXISTS "${tarball}")
    debianMirror(mirror)
    if(NOT mirror MATCHES "/$")
      string(APPEND mirror "/")
    endif()
    set(url "${mirror}${ARG_ARCHIVE}")
    message(STATUS "Downloading pinned source ${url}")
    # Into a temporary name first, so that an interrupted download is never
    # taken for the tarball.
    file(DOWNLOAD "${url}" "${tarball}.part" STATUS status TLS_VERIFY ON)
    list(GET status 0 code)
    if(code)
      file(REMOVE "${tarball}.part")
      list(GET status 1 reason)
      message(FATAL_ERROR "Couldn't download pinned source ${name} from ${url} (${reason})")
    endif()
    file(SHA256 "${tarball}.part" actual)
    if(NOT actual STREQUAL expected)
      file(REMOVE "${tarball}.part")
      message(FATAL_ERROR "Pinned source ${name} from ${url} has SHA-256 ${actual}, expected ${expected}")
    endif()
    file(RENAME "${tarball}.part" "${tarball}")
  endif()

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
