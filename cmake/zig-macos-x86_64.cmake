# Toolchain for the x86_64 macOS cross-build (cmake/zig-macos.cmake): the
# whole executable by default, or its x86_64 slice when
# CMAKE_OSX_ARCHITECTURES is "x86_64;arm64".
set(zigSlice x86_64)
set(zigArch x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
