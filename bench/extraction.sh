#!/usr/bin/env bash
# Extraction benchmark: Install from memory against bsdtar -xf and unzip -q on
# the same archive, medians over RUNS runs (default 5).
#   bench/extraction.sh ARCHIVE.zip [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
archive=$(realpath "$1")
runs=${2:-5}

build=out/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target extraction-bench >/dev/null
"$build/bench/extraction-bench" "$archive" "$runs"
