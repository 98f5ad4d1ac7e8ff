#!/usr/bin/env bash
# Benchmarks of the embedded payload on a full-size sample payload (two
# launcher archives of about 120 MB and a bootstrapper of about 4.7 MB):
#   1. the build step that embeds it: check, compress, assemble and link,
#      timed from the ZIP files to the linked executable (median of REPEATS);
#   2. decompressing the launcher member through Asset, side by side in one
#      run with `gzip -dc` and `pigz -dc` on the same member (median of ROUNDS).
# The machine's cores are shared: run it while nothing else builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=out/bench
repeats=${REPEATS:-3}
rounds=${ROUNDS:-11}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
# The payload is the build's input, so generating it is not part of the timing.
cmake --build "$build" --target full-size-payload
cmake --build "$build" --target payload-bench >/dev/null

times=()
for ((i = 0; i < repeats; i++)); do
  touch "$build"/bench/full-size-payload/*.zip
  start=$(date +%s.%N)
  cmake --build "$build" --target payload-bench >/dev/null
  end=$(date +%s.%N)
  times+=("$(awk -v start="$start" -v end="$end" 'BEGIN { printf "%.2f", end - start }')")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
printf 'embedding the full-size payload (%s ZIP bytes): median %.1f s of %d builds (%s)\n' \
  "$(cat "$build"/bench/full-size-payload/*.zip | wc -c)" "$median" "$repeats" "${times[*]}"

"$build/bench/payload-bench" --rounds "$rounds"
