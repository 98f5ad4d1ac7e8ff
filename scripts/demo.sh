#!/usr/bin/env bash
# Builds the installer and runs it into a scratch HOME, then shows what it did.
# The machine's own HOME is never used.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=out/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target launcher-installer
installer="$PWD/$build/launcher-installer"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/installer-demo-XXXXXX")
echo
echo "== $installer -v"
"$installer" -v

echo
echo "== HOME=$scratch $installer"
status=0
env -i HOME="$scratch" "$installer" || status=$?
echo "exit status: $status"

echo
echo "== what is under the scratch HOME"
(cd "$scratch" && find . -mindepth 1 -printf '%M %p%l\n' | sort -k2)
echo
echo "(scratch HOME kept at $scratch)"
