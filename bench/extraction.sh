#!/usr/bin/env bash
# Extraction benchmark: Install from memory against bsdtar -xf and unzip -q on
# the same archive, medians over RUNS runs (default 5). Without an archive it
# uses the full-size sample launcher archive (~120 MB ZIP, ~300 MB of files),
# generated on first use.
#   bench/extraction.sh [ARCHIVE.zip [RUNS]]
# The machine's cores are shared: run it while nothing else builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=out/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target extraction-bench >/dev/null
if [ $# -ge 1 ]; then
  archive=$(realpath "$1")
else
  cmake --build "$build" --target full-size-payload >/dev/null
  archive=$PWD/$build/bench/full-size-payload/launcher-v2.zip
fi
runs=${2:-5}
"$build/bench/extraction-bench" "$archive" "$runs"
