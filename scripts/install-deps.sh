#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those missing.
# Safe to run again: with everything present it changes nothing.
set -euo pipefail

packages=(
  # toolchain and build; libFuzzer and the sanitizer runtimes for clang; nasm, which
  # assembles the pinned ISA-L's x86_64 code, and patch, which applies its patches
  cmake ninja-build g++ clang libclang-rt-14-dev ccache nasm patch
  # libraries: the payload's gzip members and the ZIP entries (ISA-L's igzip),
  # ZIP checking and test fixtures (libzip, zlib), the payload's compression
  # (libdeflate), tests, benchmarks
  libisal-dev libzip-dev zlib1g-dev libdeflate-dev libgtest-dev libgmock-dev libbenchmark-dev
  # the error box's Objective-C++ source is compiled against GNUstep's AppKit headers,
  # and run with GNUstep's X11 back end on a virtual display, where xdotool finds and
  # dismisses it and ImageMagick's import photographs it
  gobjc++ libgnustep-gui-dev gnustep-back0.29-cairo xvfb xdotool x11-utils imagemagick
  # tools used by tests and benchmarks: object-file check, reference extractors and compressors
  file libarchive-tools unzip zip gzip pigz
  # the whole-run benchmark: whole-process timing, peak memory and system-call counts
  hyperfine time strace
  # the fuzzers' seed script
  python3
  # symbol listing of the Mach-O object made from the payload's assembly and of the
  # macOS cross-build's executable; the install_name_tool CMake wants for a macOS target;
  # llvm-lipo, which merges the universal executable's slices and takes them apart
  llvm
  # the aarch64 stage: Debian's cross compilers, the emulator that runs what they build,
  # and GoogleTest's source, built there for aarch64
  g++-aarch64-linux-gnu qemu-user-static googletest
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
