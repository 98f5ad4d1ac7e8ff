# Toolchain for the arm64 macOS cross-build (cmake/zig-macos.cmake): the arm64
# slice of the executable.
set(zigSlice arm64)
set(zigArch aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
