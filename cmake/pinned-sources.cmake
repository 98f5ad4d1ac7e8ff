# The libraries the installer links, built from pinned sources when the
# toolchain carries none of them (PINNED_LIBRARIES, on in the macOS and the
# aarch64 Linux cross-builds). Each is the upstream tarball as Debian's archive
# carries it, in the version Debian 12 packages, so that the cross-build
# compiles the code the Linux build is tested with; Debian's own patches touch
# no x86_64 or aarch64 code (ISA-L: one patch, for s390x; libdeflate: one, for
# 32-bit ARM; zlib: minizip's build). The digests are the ones the packages'
# .dsc files list.
#
# Adding a library: one pinned_source() call here, and its recipe
# cmake/pinned/<name>/CMakeLists.txt, which builds a static library from
# PINNED_SOURCE_DIR and names it as the project links it.
include(${CMAKE_CURRENT_LIST_DIR}/PinnedSource.cmake)
enable_language(C)

# ISA-L: the payload's gzip members and the ZIP entries.
option(PINNED_ISAL_ASSEMBLY "Build ISA-L with its assembly, x86_64 or aarch64 (off: its portable C alone)" ON)
if(PINNED_ISAL_ASSEMBLY AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  # The x86_64 assembly is nasm's; 2.15 knows every instruction it uses,
  # AVX-512 with VPCLMULQDQ and GFNI included. It is enabled here, in the top
  # folder's scope, after the C compiler's assembly that the payload's folders
  # enable: enabled the other way round, CMake loses the rules of one.
  find_program(NASM_PROGRAM nasm)
  if(NOT NASM_PROGRAM)
    message(FATAL_ERROR "ISA-L's x86_64 assembly needs nasm 2.15 or later (Debian: apt-get install nasm; macOS: "
                        "brew install nasm); -DPINNED_ISAL_ASSEMBLY=OFF builds its portable C instead")
  endif()
  execute_process(COMMAND "${NASM_PROGRAM}" -v OUTPUT_VARIABLE nasmVersion OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "[0-9]+\\.[0-9]+(\\.[0-9]+)?" nasmVersion "${nasmVersion}")
  if(nasmVersion VERSION_LESS 2.15)
    message(FATAL_ERROR "${NASM_PROGRAM} is nasm ${nasmVersion}; ISA-L's x86_64 assembly needs 2.15 or later")
  endif()
  set(CMAKE_ASM_NASM_COMPILER "${NASM_PROGRAM}")
  if(APPLE)
    set(CMAKE_ASM_NASM_OBJECT_FORMAT macho64)
  else()
    set(CMAKE_ASM_NASM_OBJECT_FORMAT elf64)
  endif()
  enable_language(ASM)
  enable_language(ASM_NASM)
endif()
# Its aarch64 assembly is patched to assemble for Mach-O too (each patch says
# what it changes and why); aarch64 Linux builds the same patched sources.
file(GLOB isalPatches "${CMAKE_CURRENT_LIST_DIR}/pinned/isal/patches/*.patch")
list(SORT isalPatches)
pinned_source(isal
  ARCHIVE pool/main/libi/libisal/libisal_2.30.0.orig.tar.xz
  SHA256 f363f1be3d657d5676cef5253ee2233e60116e2fa9c9de86881185bf81e0e4b8
  PACKAGE ISAL
  PATCHES ${isalPatches})

# What the tests link, for a cross-build that builds them (the aarch64 Linux
# build, whose tests run under an emulator): zlib and libdeflate from their
# pinned sources, GoogleTest from the source Debian's googletest package
# installs.
if(BUILD_TESTING)
  pinned_source(zlib
    ARCHIVE pool/main/z/zlib/zlib_1.2.13.dfsg.orig.tar.bz2
    SHA256 71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
    PACKAGE ZLIB)
  pinned_source(libdeflate
    ARCHIVE pool/main/libd/libdeflate/libdeflate_1.14.orig.tar.gz
    SHA256 89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/pinned/googletest ${CMAKE_BINARY_DIR}/pinned/googletest)
endif()
