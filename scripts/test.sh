#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# the tests. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=out/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# The logger and its clean-up worker under ThreadSanitizer: the library's unit
# tests, and the whole-process log tests against an installer built with it.
tsan=out/tsan
# It embeds the payload the test tree generated rather than generating its own.
cmake --preset debug-tsan -B "$tsan" -DPAYLOAD_DIR="$PWD/$build/resources/sample-payload" >/dev/null
cmake --build "$tsan" --target applog_test installerlog_test
"$tsan/tests/applog/applog_test" --gtest_brief=1
"$tsan/tests/log/installerlog_test" --gtest_brief=1
