# Toolchain for the arm64 macOS cross-build (cmake/zig-macos.cmake): the arm64
# slice of the executable, which CMAKE_OSX_ARCHITECTURES must name ("arm64",
# or "x86_64;arm64" for the universal executable).
set(zigSlice arm64)
set(zigArch aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
