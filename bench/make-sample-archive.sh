#!/usr/bin/env bash
# Builds a throwaway full-size archive of the launcher archive's form (Unix
# creator, modes in the external attributes, every directory listed before its
# content, symbolic links stored as links) for the extraction benchmark.
#   bench/make-sample-archive.sh OUTPUT.zip [MEGABYTES]   (default 300 MB of files)
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "$1")
megabytes=${2:-300}

build=out/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target bench-sample-tree >/dev/null

tree=$(mktemp -d "${TMPDIR:-/tmp}/sample-tree-XXXXXX")
trap 'rm -rf "$tree"' EXIT
"$build/bench/bench-sample-tree" "$tree" "$megabytes"
rm -f "$output"
(cd "$tree" && zip -q -r -y "$output" "Orvessa Launcher.app" LICENSE .patch)
ls -l "$output"
