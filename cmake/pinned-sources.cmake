# The libraries the installer links, built from pinned sources when the
# toolchain carries none of them (PINNED_LIBRARIES, on in the macOS
# cross-build). Each is the upstream tarball as Debian's archive carries it, in
# the version Debian 12 packages, so that the cross-build compiles the code the
# Linux build is tested with; Debian's own patches touch neither library's
# x86_64 code. The digests are the ones the packages' .dsc files list.
#
# Adding a library: one pinned_source() call here, and its recipe
# cmake/pinned/<name>/CMakeLists.txt, which builds a static library from
# PINNED_SOURCE_DIR and names it as the project links it.
include(${CMAKE_CURRENT_LIST_DIR}/PinnedSource.cmake)
enable_language(C)

# zlib: entry decompression in the ZIP reader.
pinned_source(zlib
  ARCHIVE pool/main/z/zlib/zlib_1.2.13.dfsg.orig.tar.bz2
  SHA256 71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
  PACKAGE ZLIB)

# libdeflate: the payload's gzip members.
pinned_source(libdeflate
  ARCHIVE pool/main/libd/libdeflate/libdeflate_1.14.orig.tar.gz
  SHA256 89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac)
