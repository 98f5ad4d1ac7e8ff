# Which slices the installer's executable has: the rule, and the line
# configure prints. The top-level CMakeLists.txt applies it to
# CMAKE_OSX_ARCHITECTURES before any target is made; the Zig toolchains
# (cmake/zig-macos.cmake) apply it to the whole set before they pick their one
# slice from it.

# The product's default on Apple platforms: an empty CMAKE_OSX_ARCHITECTURES
# would build for the build machine, so that a build on an Apple-silicon Mac
# would make an executable with the arm64 slice alone, which no Intel Mac can
# run.
set(INSTALLER_DEFAULT_ARCHITECTURES x86_64)

# executable_architectures(<requested> <applePlatform> <outVar> <problemVar>):
# the slices for CMAKE_OSX_ARCHITECTURES as given (<requested>, "" when unset
# or empty), on an Apple platform or not. On Apple platforms "" means the
# default, x86_64. Elsewhere the value is kept as it is: a build there compiles
# for the build machine, and only says which slice it stands in for (""
# the x86_64 executable, "arm64" the arm64 slice, "x86_64;arm64" the x86_64
# slice of a universal one; platform/CMakeLists.txt). <problemVar> is "" or
# what is wrong with the value, <outVar> then "".
function(executable_architectures requested applePlatform outVar problemVar)
  set(architectures "${requested}")
  if(applePlatform AND architectures STREQUAL "")
    set(architectures ${INSTALLER_DEFAULT_ARCHITECTURES})
  endif()
  set(problem "")
  set(seen)
  foreach(architecture IN LISTS architectures)
    if(NOT architecture MATCHES "^(x86_64|arm64)$")
      set(problem "names \"${architecture}\"; the installer is built for x86_64, arm64 or both")
      break()
    elseif(architecture IN_LIST seen)
      set(problem "names ${architecture} twice")
      break()
    endif()
    list(APPEND seen ${architecture})
  endforeach()
  if(problem)
    set(architectures "")
  endif()
  set(${outVar} "${architectures}" PARENT_SCOPE)
  set(${problemVar} "${problem}" PARENT_SCOPE)
endfunction()

# slice_definitions(<architectures> <applePlatform> <outVar>): the
# definitions that tell platform/slice.h what a compile cannot know.
# PLATFORM_WITH_ARM64_SLICE: the executable has an arm64 slice, so that an
# x86_64 slice leaves the arm64 launcher out. PLATFORM_STANDIN_ARM64_SLICE:
# on a system that is no Apple platform, where every compile is for the build
# machine, CMAKE_OSX_ARCHITECTURES=arm64 makes a build that stands in for the
# arm64 slice.
function(slice_definitions architectures applePlatform outVar)
  set(definitions)
  if(arm64 IN_LIST architectures)
    list(APPEND definitions PLATFORM_WITH_ARM64_SLICE)
  endif()
  if(NOT applePlatform AND architectures STREQUAL "arm64")
    list(APPEND definitions PLATFORM_STANDIN_ARM64_SLICE)
  endif()
  set(${outVar} "${definitions}" PARENT_SCOPE)
endfunction()

# describe_executable_architectures(<requested> <architectures> <applePlatform>
#                                   <compiledSlice> <outVar>):
# the line configure prints about the slices; <compiledSlice> is the one slice
# a build compiles when a toolchain builds one per build (the Zig
# cross-build), "" otherwise.
function(describe_executable_architectures requested architectures applePlatform compiledSlice outVar)
  list(JOIN architectures " and " names)
  list(LENGTH architectures count)
  if(NOT applePlatform)
    if(architectures STREQUAL "arm64")
      set(text "no Apple platform: this build stands in for the arm64 slice")
    elseif(count EQUAL 2)
      set(text "no Apple platform: this build stands in for the x86_64 slice of a universal executable")
    else()
      set(text "no Apple platform: this build stands in for the x86_64 executable")
    endif()
  else()
    if(count EQUAL 2)
      set(text "${names} (a universal executable)")
    else()
      set(text "${names} only")
    endif()
    if(requested STREQUAL "")
      string(APPEND text ", the default (CMAKE_OSX_ARCHITECTURES is unset)")
    endif()
    if(compiledSlice AND count EQUAL 2)
      string(APPEND text "; this build compiles the ${compiledSlice} slice, which llvm-lipo merges with the other")
    endif()
  endif()
  set(${outVar} "The installer's slices: ${text}" PARENT_SCOPE)
endfunction()

# apply_executable_architectures(): in the top-level directory, after
# project(). Sets EXECUTABLE_ARCHITECTURES to the whole set of slices and, on
# an Apple platform whose compiler builds them all, CMAKE_OSX_ARCHITECTURES
# too (a normal variable over the user's cache entry, which stays as it was
# given), then prints which slices are built. A Zig toolchain has already set
# both: EXECUTABLE_ARCHITECTURES to the set, CMAKE_OSX_ARCHITECTURES to its
# one slice.
macro(apply_executable_architectures)
  if(DEFINED EXECUTABLE_ARCHITECTURES)
    describe_executable_architectures("$CACHE{CMAKE_OSX_ARCHITECTURES}" "${EXECUTABLE_ARCHITECTURES}" "${APPLE}"
                                      "${CMAKE_OSX_ARCHITECTURES}" _architecturesText)
  else()
    executable_architectures("${CMAKE_OSX_ARCHITECTURES}" "${APPLE}" EXECUTABLE_ARCHITECTURES _architecturesProblem)
    if(_architecturesProblem)
      message(FATAL_ERROR "CMAKE_OSX_ARCHITECTURES=\"${CMAKE_OSX_ARCHITECTURES}\" ${_architecturesProblem}")
    endif()
    describe_executable_architectures("${CMAKE_OSX_ARCHITECTURES}" "${EXECUTABLE_ARCHITECTURES}" "${APPLE}" ""
                                      _architecturesText)
    if(APPLE)
      set(CMAKE_OSX_ARCHITECTURES "${EXECUTABLE_ARCHITECTURES}")
    endif()
  endif()
  message(STATUS "${_architecturesText}")
endmacro()
