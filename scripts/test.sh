#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# the tests; then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the logger under ThreadSanitizer, and each
# fuzzer for a bounded time with its seeds. This is what CI runs. At the end,
# passed or not, it prints how long each stage took, as a table, with the
# machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# stage NAME: ends the stage before (its wall time goes into the table) and
# starts the next; stage with no name ends the last one.
stage_rows=()
stage_name=
stage_started=0
stage() {
  if [ -n "$stage_name" ]; then
    stage_rows+=("| $stage_name | $((SECONDS - stage_started)) |")
  fi
  stage_name=${1:-}
  stage_started=$SECONDS
}
print_stages() {
  local status=$?
  echo
  echo "| Stage | Seconds |"
  echo "|---|---:|"
  [ ${#stage_rows[@]} -eq 0 ] || printf '%s\n' "${stage_rows[@]}"
  if [ -n "$stage_name" ]; then
    echo "| $stage_name (failed) | $((SECONDS - stage_started)) |"
  fi
  echo "| all | $((SECONDS - started)) |"
  echo "Load average (1, 5, 15 min): $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(nproc) cores."
  return "$status"
}
trap print_stages EXIT

# Every tree compiles through ccache: paths under this clone are hashed as
# relative ones and the working directory not at all (the sanitizer trees
# carry debug information), so that a fresh clone, wherever it lies, finds
# what the last run compiled, and every installer variant what the first one
# did.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
ccache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

stage "install"
scripts/install-deps.sh

stage "release build"
build=out/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON "${ccache[@]}"
cmake --build "$build"

stage "release tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

stage "docs check"
# The README's and docs' paths, scripts, presets and build options are the
# tree's, and the README's exit statuses those of the installer just built.
scripts/check-docs.sh "$build"

# The same commit built twice, in two folders, without ccache: the two
# installers must be the same bytes.
stage "reproducibility check"
scripts/check-reproducible.sh "$build/resources/sample-payload"

# The installer cross-built for x86_64 macOS with Zig, everything but the AppKit
# error box, with the test tree's host tools and payload, then checked as a
# release needs it: a Mach-O executable for macOS 11 and later that carries
# the payload folder's archives and needs nothing macOS lacks.
stage "macOS x86_64 build and check"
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
  stage "macOS universal: $slice slice build"
  cmake --preset macos-universal-$slice -DHOST_TOOLS="$PWD/$build/host-tools.cmake" \
        -DPAYLOAD_DIR="$PWD/$build/resources/sample-payload" >/dev/null
  cmake --build --preset macos-universal-$slice
done
stage "macOS universal: merge and check"
mkdir -p out/macos-universal
"$(command -v llvm-lipo || command -v llvm-lipo-14)" -create -output out/macos-universal/launcher-installer \
  out/macos-universal-x86_64/launcher-installer out/macos-universal-arm64/launcher-installer
scripts/check-macos-build.sh out/macos-universal-arm64 out/macos-universal/launcher-installer
# No instruction of the arm64 slice's ISA-L, its assembly included, reads or
# writes x18, which macOS reserves; first, an object that writes it must fail.
printf '\t.text\n\tmov x18, x0\n' >out/macos-universal/x18-probe.S
"$(scripts/install-zig.sh)/bin/zig-cc" --target=aarch64-macos.11.0 -c out/macos-universal/x18-probe.S \
  -o out/macos-universal/x18-probe.o
if scripts/check-arm64-x18.sh out/macos-universal/x18-probe.o 2>/dev/null; then
  echo "scripts/check-arm64-x18.sh passed an object that writes x18" >&2
  exit 1
fi
scripts/check-arm64-x18.sh out/macos-universal-arm64/pinned/isal/libisal.a

# ISA-L built from its pinned source with its x86_64 assembly, as the x86_64
# macOS slice links it: the engine's suites that decode (the ZIP reader and the
# extraction, held whole and arriving, the member decoder) on a Linux build.
stage "pinned ISA-L build and suites"
cmake --preset linux-pinned -DPAYLOAD_DIR="$PWD/$build/resources/sample-payload" "${ccache[@]}" >/dev/null
cmake --build --preset linux-pinned
for suite in installer resources; do
  ctest --test-dir out/linux-pinned/tests/$suite --label-regex '^unit$' --output-on-failure -j "$(nproc)"
done

# The arm64 engine run, not only linked: an aarch64 Linux build under an
# emulator, its suites and its installation compared with this tree's.
stage "aarch64 build and run"
scripts/test-aarch64.sh "$build"

# Under ThreadSanitizer: the logger and its clean-up worker (the library's unit
# tests, and the whole-process log tests against an installer built with it),
# and the extraction with its worker threads and the ring its archive arrives
# through (the installer's unit tests): the tests labelled "tsan", which the
# debug-tsan test preset also selects.
stage "TSan build"
tsan=out/tsan
# It embeds the payload the test tree generated rather than generating its own.
cmake --preset debug-tsan -B "$tsan" -DPAYLOAD_DIR="$PWD/$build/resources/sample-payload" "${ccache[@]}" >/dev/null
cmake --build "$tsan" --target applog_test installerlog_test installer_test installer_arriving_test
stage "TSan tests"
ctest --test-dir "$tsan" --label-regex '^tsan$' --output-on-failure -j "$(nproc)"

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (tree
# out/debug-asan); the first report ends the process that makes it, and so
# fails its test.
stage "ASan build"
cmake --preset debug-asan "${ccache[@]}" >/dev/null
cmake --build --preset debug-asan
stage "ASan tests"
ctest --preset debug-asan -j "$(nproc)"

# The fuzzers, about a minute each with their checked-in seeds, which must be
# those the seed script makes.
stage "fuzz build and seeds check"
cmake --preset fuzz "${ccache[@]}" >/dev/null
cmake --build --preset fuzz
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"; print_stages' EXIT
python3 fuzz/make_seeds.py "$seeds"
diff -r "$seeds" fuzz/corpus
for target in extraction member containment reading; do
  stage "fuzzer: $target"
  fuzz/run.sh "$target" "${FUZZ_SECONDS:-60}"
done
stage

echo "scripts/test.sh: everything passed in $((SECONDS - started)) s"
