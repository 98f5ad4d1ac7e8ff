#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# the tests; then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the logger under ThreadSanitizer, and each
# fuzzer for a bounded time with its seeds. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/install-deps.sh
# The README's and docs' paths, scripts and presets exist.
scripts/check-docs.sh

build=out/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The installer cross-built for x86_64 macOS with Zig, everything but the AppKit
# error box, with the test tree's host tools and payload, then checked as a
# Mach-O executable that carries the payload and needs nothing macOS lacks.
scripts/install-zig.sh >/dev/null
cmake --preset macos-x86_64 -DHOST_TOOLS="$PWD/$build/host-tools.cmake" \
      -DPAYLOAD_DIR="$PWD/$build/resources/sample-payload" >/dev/null
cmake --build --preset macos-x86_64
scripts/check-macos-build.sh out/macos-x86_64

# The universal executable, as CMAKE_OSX_ARCHITECTURES="x86_64;arm64" makes it
# on a Mac: Zig compiles one slice per build (aarch64-macos for the arm64 one),
# each with the members only its machines need, and llvm-lipo merges them;
# then every slice is checked.
for slice in x86_64 arm64; do
  cmake --preset macos-universal-$slice -DHOST_TOOLS="$PWD/$build/host-tools.cmake" \
        -DPAYLOAD_DIR="$PWD/$build/resources/sample-payload" >/dev/null
  cmake --build --preset macos-universal-$slice
done
mkdir -p out/macos-universal
"$(command -v llvm-lipo || command -v llvm-lipo-14)" -create -output out/macos-universal/launcher-installer \
  out/macos-universal-x86_64/launcher-installer out/macos-universal-arm64/launcher-installer
scripts/check-macos-build.sh out/macos-universal-arm64 out/macos-universal/launcher-installer
scripts/test-aarch64.sh "$build"  # the aarch64 build under an emulator, its installation compared with this tree's

# Under ThreadSanitizer: the logger and its clean-up worker (the library's unit
# tests, and the whole-process log tests against an installer built with it),
# and the extraction with its worker threads (the installer's unit tests): the
# tests labelled "tsan", which the debug-tsan test preset also selects.
tsan=out/tsan
# It embeds the payload the test tree generated rather than generating its own.
cmake --preset debug-tsan -B "$tsan" -DPAYLOAD_DIR="$PWD/$build/resources/sample-payload" >/dev/null
cmake --build "$tsan" --target applog_test installerlog_test installer_test
ctest --test-dir "$tsan" --label-regex '^tsan$' --output-on-failure -j "$(nproc)"

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (tree
# out/debug-asan); the first report ends the process that makes it, and so
# fails its test.
cmake --preset debug-asan >/dev/null
cmake --build --preset debug-asan
ctest --preset debug-asan -j "$(nproc)"

# The fuzzers, about a minute each with their checked-in seeds, which must be
# those the seed script makes.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
python3 fuzz/make_seeds.py "$seeds"
diff -r "$seeds" fuzz/corpus
for target in extraction member containment; do
  fuzz/run.sh "$target" "${FUZZ_SECONDS:-60}"
done

echo "scripts/test.sh: everything passed in $((SECONDS - started)) s"
