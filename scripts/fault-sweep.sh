#!/usr/bin/env bash
# The full fault sweeps, of which CI runs a sample: a first installation, a
# reinstallation, an upgrade and a failing run putting things back killed at
# every call that changes a file (and some of them killed again at every call
# of the next run's recovery), and what killed runs keep in their hidden
# folders cut at every length and changed at every byte, or the files kept
# beside the files they replaced emptied or given other modes, each followed
# by two runs; a read-only folder after a kill; and each payload member
# damaged in a copy of the installer, from its header to its trailer, each
# over three earlier states and followed by a sound run; and memory running
# out at every allocation of an extraction's reading thread. Each sweep runs in a
# sandbox of its own, one per core; each prints its numbers of cases and
# failures and every failing case.
#   scripts/fault-sweep.sh            # build out/test, then sweep
#   BUILD=out/debug-asan scripts/fault-sweep.sh   # an existing build tree instead
# Ends with status 1 when any case failed. The logs stay in out/fault-sweep.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/install-deps.sh

build=${BUILD:-out/test}
if [ -z "${BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON >/dev/null
fi
cmake --build "$build" --target faults_test installer_memory_test
binary=$build/tests/faults/faults_test

logs=out/fault-sweep
rm -rf "$logs"
mkdir -p "$logs"
# One gtest process per sweep: "Suite." lines name the suite, indented lines its tests.
"$binary" --gtest_list_tests |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' |
  grep -E '(KillSweep|JournalDamage|KeptFileChanged|UserActionAfterAKill|DamagedMember)\.' >"$logs/sweeps"
echo "fault-sweep.sh: $(wc -l <"$logs/sweeps") sweeps, $(nproc) at a time; logs in $logs"

status=0
# shellcheck disable=SC2016
xargs -P "$(nproc)" -I{} sh -c '
  log="$1/$(echo "$2" | tr "/" "_").log"
  FAULT_SWEEP=full "$0" --gtest_filter="$2" >"$log" 2>&1 || true
  grep -h "^\[ SWEEP" "$log" || echo "$2: no summary, see $log"
' "$binary" "$logs" {} <"$logs/sweeps" || status=1

# Memory running out at every allocation of an extraction's reading thread.
FAULT_SWEEP=full "$build/tests/installer/installer_memory_test" >"$logs/memory.log" 2>&1 || true
grep -h "^\[ SWEEP" "$logs/memory.log" || echo "installer_memory_test: no summary, see $logs/memory.log"

# GoogleTest marks a failed sweep "[  FAILED  ]"; the sweep itself has printed
# each of its failing cases as "[ FAILED   ] <sweep>: <case>: <problems>". A
# sweep that failed without such lines (it stopped, or its setting up failed)
# is named with its log.
failed_logs=$(grep -l '^\[  FAILED  \]' "$logs"/*.log || true)
if [ -n "$failed_logs" ]; then
  echo "fault-sweep.sh: failing cases:"
  while IFS= read -r log; do
    grep -h '^\[ FAILED   \]' "$log" ||
      echo "$(grep -h -m 1 '^\[  FAILED  \]' "$log" | sed 's/^\[  FAILED  \] //'): failed with no case named, see $log"
  done <<<"$failed_logs"
  status=1
fi
echo "fault-sweep.sh: done in $((SECONDS - started)) s"
exit "$status"
