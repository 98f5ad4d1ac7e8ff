# What the toolchains of the macOS cross-builds share (zig-macos-x86_64.cmake
# and zig-macos-arm64.cmake, which set zigSlice and zigArch first): Zig 0.11's
# clang, installed by scripts/install-zig.sh. Zig carries the macOS C library
# headers, the link stubs of libSystem and libc++, which it builds for the
# target on first use. It carries no Apple framework (AppKit, Foundation) and
# no other library, so the AppKit error box is left out of the build
# (libs/dialog) and the libraries the installer links are built from pinned
# sources (cmake/pinned-sources.cmake).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${zigSlice})
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS version the build runs on")

# CMAKE_OSX_ARCHITECTURES names the executable's slices, as on a Mac
# ("x86_64;arm64" for a universal executable; unset, the default x86_64 by the
# rule of cmake/Architectures.cmake). Zig compiles for one architecture at a
# time, so a build compiles one slice of them, and llvm-lipo merges the
# slices' builds into one file (scripts/test.sh). The whole set stays in
# EXECUTABLE_ARCHITECTURES, for what each slice carries
# (platform/CMakeLists.txt); CMake's -arch options name this slice alone.
# The set is read from the cache: CMake reads this file more than once, and
# from the second time on the variable is this slice.
include(${CMAKE_CURRENT_LIST_DIR}/Architectures.cmake)
executable_architectures("$CACHE{CMAKE_OSX_ARCHITECTURES}" TRUE EXECUTABLE_ARCHITECTURES architecturesProblem)
if(architecturesProblem)
  message(FATAL_ERROR "CMAKE_OSX_ARCHITECTURES=\"$CACHE{CMAKE_OSX_ARCHITECTURES}\" ${architecturesProblem}")
endif()
if(NOT zigSlice IN_LIST EXECUTABLE_ARCHITECTURES)
  message(FATAL_ERROR "This toolchain compiles the ${zigSlice} slice, which is not among the executable's slices, "
                      "\"${EXECUTABLE_ARCHITECTURES}\" by CMAKE_OSX_ARCHITECTURES=\"$CACHE{CMAKE_OSX_ARCHITECTURES}\" "
                      "(unset means x86_64)")
endif()
set(CMAKE_OSX_ARCHITECTURES ${zigSlice})

# The same default folder as scripts/install-zig.sh.
include(${CMAKE_CURRENT_LIST_DIR}/LauncherCache.cmake)
launcherCacheDir(launcherCache)
set(ZIG_DIR "${launcherCache}/zig-0.11.0" CACHE PATH "Folder of the Zig 0.11.0 toolchain (scripts/install-zig.sh prints it)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_DIR)
if(NOT EXISTS "${ZIG_DIR}/bin/zig-c++")
  message(FATAL_ERROR "No Zig toolchain in ${ZIG_DIR}: run scripts/install-zig.sh, or set ZIG_DIR to its folder")
endif()

# Zig takes the oldest macOS version from the target, not from
# -mmacosx-version-min.
set(zigTarget ${zigArch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})
set(CMAKE_C_COMPILER "${ZIG_DIR}/bin/zig-cc")
set(CMAKE_CXX_COMPILER "${ZIG_DIR}/bin/zig-c++")
set(CMAKE_ASM_COMPILER "${ZIG_DIR}/bin/zig-cc")
set(CMAKE_AR "${ZIG_DIR}/bin/zig-ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${ZIG_DIR}/bin/zig-ranlib" CACHE FILEPATH "Archive index maker")
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_COMPILER_TARGET ${zigTarget})
endforeach()

# Zig builds libc++ for the target on first use, once per optimisation level:
# CMake's checks of the compiler build with the release flags, so that a
# release build needs only the one.
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)

# Zig caches no object compiled with a dependency file, which Ninja asks for,
# so ccache, where installed, keeps them between builds. It hashes paths under
# the source folder as relative ones, so that a fresh clone (CI's) finds them.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

# Zig's linker refuses absolute symbols, which the assemblers write for the
# constants an assembly source defines with equ or set (the pinned ISA-L's
# x86_64 code for nasm, its aarch64 code for Zig's clang): each such object
# loses its local ones, which no link needs, once assembled.
find_program(PYTHON3_PROGRAM python3 REQUIRED)
set(dropAbsoluteSymbols "${PYTHON3_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/macho-drop-absolute-symbols.py <OBJECT>")
set(CMAKE_ASM_NASM_COMPILE_OBJECT
    "<CMAKE_ASM_NASM_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -f macho64 -o <OBJECT> <SOURCE>" "${dropAbsoluteSymbols}")
set(CMAKE_ASM_COMPILE_OBJECT "<CMAKE_ASM_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -o <OBJECT> -c <SOURCE>"
    "${dropAbsoluteSymbols}")

# CMake wants an install_name_tool for any Darwin target, though this build
# installs nothing; Zig has none, LLVM's serves.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14 REQUIRED)

# Headers and libraries of the build machine must never be taken for the
# target's; its programs (the host tools) are.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(TOOLCHAIN_WITHOUT_APPLE_FRAMEWORKS TRUE)
