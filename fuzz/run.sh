#!/usr/bin/env bash
# Builds one fuzzer (the fuzz preset: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time with its seeds.
#
#   fuzz/run.sh TARGET SECONDS      TARGET: extraction, member, containment or reading
#
# The checked-in seeds (fuzz/corpus/TARGET) are only read; what the run finds
# goes to out/fuzz/corpus/TARGET and is read again by the next run. A crash, a
# sanitizer report or a failed check ends the run with status 1, prints the
# log's end and the reproducer, base64-encoded, and keeps the reproducer under
# out/fuzz/artifacts/TARGET/. To replay one: out/fuzz/fuzz/TARGET_fuzzer FILE
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh extraction|member|containment|reading SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
case $target in
  extraction | member | containment | reading) ;;
  *)
    echo "fuzz/run.sh: no fuzzer named $target (extraction, member, containment, reading)" >&2
    exit 2
    ;;
esac

build=out/fuzz
cmake --preset fuzz >/dev/null
cmake --build "$build" --target "${target}_fuzzer"

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
# The extraction and reading fuzzers make their sandboxes under TMPDIR; a
# crash leaves them.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
log=$scratch/log
touch "$scratch/started"

echo "Fuzzing $target for $seconds s"
status=0
TMPDIR=$scratch "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  tail -n 80 "$log"
  find "$artifacts" -type f -newer "$scratch/started" | while read -r reproducer; do
    echo "Reproducer $reproducer ($(wc -c <"$reproducer") bytes), base64:"
    base64 "$reproducer"
  done
  echo "fuzz/run.sh: the $target fuzzer failed (status $status)" >&2
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$log" || true
