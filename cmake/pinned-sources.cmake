# The libraries the installer links, built from pinned sources when the
# toolchain carries none of them (PINNED_LIBRARIES, on in the macOS
# cross-build). Each is the upstream tarball as Debian's archive carries it, in
# the version Debian 12 packages, so that the cross-build compiles the code the
# Linux build is tested with; Debian's own patches touch no x86_64 code (ISA-L:
# one patch, for s390x). The digests are the ones the packages' .dsc files list.
#
# Adding a library: one pinned_source() call here, and its recipe
# cmake/pinned/<name>/CMakeLists.txt, which builds a static library from
# PINNED_SOURCE_DIR and names it as the project links it.
include(${CMAKE_CURRENT_LIST_DIR}/PinnedSource.cmake)
enable_language(C)

# ISA-L: the payload's gzip members and the ZIP entries.
pinned_source(isal
  ARCHIVE pool/main/libi/libisal/libisal_2.30.0.orig.tar.xz
  SHA256 f363f1be3d657d5676cef5253ee2233e60116e2fa9c9de86881185bf81e0e4b8
  PACKAGE ISAL)
