# Toolchain for the aarch64 Linux build (the aarch64-linux preset): Debian's
# cross compilers (g++-aarch64-linux-gnu) and the target's C library under
# /usr/aarch64-linux-gnu. Its programs run on this machine under
# qemu-aarch64-static, called directly (no binfmt registration);
# scripts/test-aarch64.sh runs the installer and the engine's tests so. It
# carries none of the libraries the project links, which it builds from
# pinned sources (PINNED_LIBRARIES, cmake/pinned-sources.cmake), and takes its
# host tools from a native build (HOST_TOOLS).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(aarch64Sysroot /usr/aarch64-linux-gnu)

find_program(CMAKE_C_COMPILER aarch64-linux-gnu-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})

# The programs name the target's dynamic loader and libraries where this
# machine has them (an RPATH, which the libraries' own dependencies are found
# by too), so that the emulator needs no -L: with it, every absolute path the
# program opens is looked up under that folder first, "/" included, and the
# installer's walk from "/" would make its folders there.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${aarch64Sysroot}/lib/ld-linux-aarch64.so.1 -Wl,-rpath,${aarch64Sysroot}/lib -Wl,--disable-new-dtags")
find_program(QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
# Test cases are listed when CTest runs, under the emulator, rather than at
# every link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# ccache, where installed, hashes paths under the source folder as relative
# ones, so that the build with ISA-L's portable C (aarch64-linux-portable)
# and a fresh clone (CI's) find what this one compiled.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

# Headers and libraries of the build machine must never be taken for the
# target's; its programs (the host tools) are.
set(CMAKE_FIND_ROOT_PATH ${aarch64Sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
