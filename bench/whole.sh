#!/usr/bin/env bash
# The whole run, timed as a user would time it, on two sample payloads:
#   full-size     launcher archives of about 120 MB in 295 entries, a few of
#                 them large;
#   many-entries  the small sample launcher with 40,000 files of 0.2 to 6 KB
#                 beside its usual entries, about 42,000 entries in all: what
#                 each entry costs.
# For each payload, the installer built on it, run as an arm64 machine and as
# an x86_64 machine, beside the stock tools doing the same work on the very
# same gzip members:
#   - pigz -dc of each member the machine needs into files, then bsdtar -xf of
#     the launcher and of the bootstrapper (on arm64 all three members are
#     decompressed, as the installer must);
#   - the same with gzip -dc and unzip -q;
#   - the pigz + bsdtar pipeline followed by sync -f of what it wrote, which
#     is what the durable installer is held against: like for like;
# and the installer built with -DINSTALLER_DURABLE=OFF, which syncs nothing,
# as one more command of each machine in the same hyperfine run: the
# difference of the two installers' medians is what durability costs; and the
# installer built with -DPINNED_LIBRARIES=ON, ISA-L from its pinned source with
# its assembly, as each slice of the universal macOS executable links it,
# where the others link the system's ISA-L.
# hyperfine runs each command RUNS times (default 7); before every run its
# --prepare step empties a fresh HOME and the stock tools' output folder and
# calls sync, so every run writes a fresh tree on the same disk. Prints each
# median, the ratio of each run to the pigz + bsdtar pipeline of the same
# machine, and each command's peak RSS (GNU time's %M, one more run); like for
# like, the durable installer against pigz + bsdtar + sync and the one without
# syncing against pigz + bsdtar; the cost of durability; the pinned ISA-L's
# installer against the system ISA-L's; then the system calls
# of one more installer run as an x86_64 machine, counted by strace -f -C
# (-c's summary, with the calls themselves, each written file named by -y): in
# all and per entry (the launcher archive's entries and the bootstrapper's),
# and per entry leaving out the data writes (write and pwrite calls to the
# extracted files; the log's lines, one write each, are counted as calls), the
# syncs, and the 8 most frequent calls. Last, for the full-size payload, the
# floor of a run on this machine (bench/floor_bench.cpp: the work no installer
# can avoid, piece by piece, shared out over the cores) and how close each
# installer run comes to it. The many-entries payload has none: floor-bench
# writes each file through its whole path after a status query, more calls
# than the installer's own writing through directory descriptors, and on
# 40,000 small files that writing is the bulk of the run.
#   RUNS=7 bench/whole.sh
#   PAYLOAD=many-entries RUNS=7 bench/whole.sh   # one payload: full-size or many-entries
# The machine's cores are shared: run it while nothing else builds.
set -euo pipefail
cd "$(dirname "$0")/.."

case ${PAYLOAD:-} in
  "") payloads=(full-size many-entries) ;;
  full-size | many-entries) payloads=("$PAYLOAD") ;;
  *)
    echo "whole.sh: PAYLOAD is full-size or many-entries (both when unset), not \"$PAYLOAD\"" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh

runs=${RUNS:-7}
launcherOption=()
if command -v ccache >/dev/null; then
  launcherOption=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)  # four installer builds share their objects
fi
configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${launcherOption[@]}" "${@:2}" >/dev/null
}

build=out/bench
configure "$build"
cmake --build "$build" --target floor-bench "${payloads[@]/%/-payload}" >/dev/null

# Inside the build folder, so that every command writes to the same disk.
scratch=$(mktemp -d "$PWD/out/bench-whole.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
home=$scratch/home
out=$scratch/out
prepare="rm -rf '$home' '$out' && mkdir -p '$home' '$out/launcher' '$out/bootstrapper' && sync"

# decompress MEMBERS TOOL MEMBER...: each member into $out/NAME.zip
decompress() {
  local members=$1 tool=$2 chain="" member
  shift 2
  for member in "$@"; do
    chain+="$tool -dc '$members/$member.zip.gz' > '$out/$member.zip' && "
  done
  printf '%s' "$chain"
}
bsdtarLauncher() { printf "bsdtar -xf '%s/%s.zip' -C '%s/launcher' && bsdtar -xf '%s/bootstrapper-v2.zip' -C '%s/bootstrapper'" "$out" "$1" "$out" "$out" "$out"; }
unzipLauncher() { printf "unzip -q '%s/%s.zip' -d '%s/launcher' && unzip -q '%s/bootstrapper-v2.zip' -d '%s/bootstrapper'" "$out" "$1" "$out" "$out" "$out"; }

# syscalls TRACE ROOT ENTRIES: the table of the calls in strace's -C output
# TRACE, whose data writes are those to files under ROOT other than the
# installer's hidden files and the beta_branch record.
syscalls() {
  awk -v root="$2/" -v entries="$3" '
    # The calls, each on the line that starts it (a call another thread
    # interrupts ends on a "resumed" line of its own).
    match($0, /^[0-9]+ +(write|pwrite64|writev|pwritev2?)\([0-9]+</) {
      path = substr($0, RLENGTH + 1)
      path = substr(path, 1, index(path, ">") - 1)
      if (index(path, root) == 1 && index(path, "/.launcher-installer-") == 0 && path != root "beta_branch") dataWrites++
      next
    }
    # The summary: "% time  seconds  usecs/call  calls  [errors]  syscall",
    # its rows between two dashed lines.
    /^% time/ { summary = 1; next }
    summary && /^-/ { if (++rules == 2) summary = 0; next }
    summary { calls[$NF] = $4; total += $4; kinds++ }
    END {
      printf "%-32s %10s %10s\n", "system calls", "calls", "per entry"
      printf "%-32s %10d %10.2f\n", "all", total, total / entries
      printf "%-32s %10d %10.2f\n", "all but the data writes", total - dataWrites, (total - dataWrites) / entries
      printf "%-32s %10d %10.2f\n", "data writes", dataWrites, dataWrites / entries
      syncs = 0
      for (name in calls) if (name == "fsync" || name == "fdatasync" || name == "syncfs") syncs += calls[name]
      printf "%-32s %10d %10.2f\n", "syncs (fsync, fdatasync, syncfs)", syncs, syncs / entries
      for (shown = 0; shown < 8 && shown < kinds; shown++) {
        top = ""
        for (name in calls) if (top == "" || calls[name] > calls[top]) top = name
        printf "  %-30s %10d %10.2f\n", top, calls[top], calls[top] / entries
        delete calls[top]
      }
    }' "$1"
}

for payloadName in "${payloads[@]}"; do
  payload=$PWD/$build/bench/$payloadName-payload
  durable=out/bench-whole-$payloadName
  notDurable=out/bench-whole-$payloadName-not-durable
  pinned=out/bench-whole-$payloadName-pinned
  configure "$durable" -DPAYLOAD_DIR="$payload" -DINSTALLER_DURABLE=ON
  configure "$notDurable" -DPAYLOAD_DIR="$payload" -DINSTALLER_DURABLE=OFF
  cmake --build "$durable" --target launcher-installer >/dev/null
  configure "$pinned" -DPAYLOAD_DIR="$payload" -DINSTALLER_DURABLE=ON -DPINNED_LIBRARIES=ON
  cmake --build "$notDurable" --target launcher-installer >/dev/null
  cmake --build "$pinned" --target launcher-installer >/dev/null
  installer=$PWD/$durable/launcher-installer
  installerNotDurable=$PWD/$notDurable/launcher-installer
  installerPinned=$PWD/$pinned/launcher-installer
  members=$PWD/$durable/resources/resources-payload  # the members exactly as the installer carries them
  results=$scratch/$payloadName
  mkdir -p "$results"

  names=() commands=()
  for machine in arm64 x86_64; do
    if [ "$machine" = arm64 ]; then
      machineEnv="INSTALLER_SYSCTL_PROC_TRANSLATED=01000000 "
      needed=(bootstrapper-v2 launcher-v2 launcher-v2-arm64)
      launcher=launcher-v2-arm64
    else
      machineEnv=""
      needed=(bootstrapper-v2 launcher-v2)
      launcher=launcher-v2
    fi
    stock="$(decompress "$members" pigz "${needed[@]}")$(bsdtarLauncher "$launcher")"
    names+=("installer-$machine" "installer-not-durable-$machine" "installer-pinned-$machine" "pigz+bsdtar-$machine"
      "pigz+bsdtar+sync-$machine" "gzip+unzip-$machine")
    commands+=(
      "env -i HOME='$home' $machineEnv'$installer'"
      "env -i HOME='$home' $machineEnv'$installerNotDurable'"
      "env -i HOME='$home' $machineEnv'$installerPinned'"
      "$stock"
      "$stock && sync -f '$out'"
      "$(decompress "$members" gzip "${needed[@]}")$(unzipLauncher "$launcher")"
    )
  done

  printf '\n=== %s payload ===\n' "$payloadName"
  arguments=()
  for i in "${!names[@]}"; do
    arguments+=(-n "${names[$i]}" "${commands[$i]}")
  done
  hyperfine --style basic --runs "$runs" --prepare "$prepare" --export-csv "$results/times.csv" "${arguments[@]}" >&2

  # Peak RSS of one more run of each command.
  declare -A rss=()
  for i in "${!names[@]}"; do
    bash -c "$prepare"
    rss[${names[$i]}]=$(/usr/bin/time -f %M bash -c "${commands[$i]}" 2>&1 >/dev/null | tail -1)
  done

  # The CSV's columns: command,mean,stddev,median,user,system,min,max.
  declare -A median=() cpu=()
  while IFS=, read -r name _ _ med user system _ _; do
    median[$name]=$med
    cpu[$name]=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  done < <(tail -n +2 "$results/times.csv")

  printf '\n%s payload, medians of %d:\n' "$payloadName" "$runs"
  printf '%-30s %10s %14s %10s %14s\n' command "median s" "CPU (u+s) s" "peak MB" "vs pigz+bsdtar"
  for name in "${names[@]}"; do
    machine=${name##*-}
    ratio=$(awk -v a="${median[$name]}" -v b="${median[pigz+bsdtar-$machine]}" 'BEGIN { printf "%.2f x", a / b }')
    printf '%-30s %10.3f %14s %10.0f %14s\n' "$name" "${median[$name]}" "${cpu[$name]}" \
      "$(awk -v k="${rss[$name]}" 'BEGIN { print k / 1024 }')" "$ratio"
  done

  printf '\nlike for like, %s payload:\n' "$payloadName"
  for machine in arm64 x86_64; do
    awk -v m="$machine" -v a="${median[installer-$machine]}" -v b="${median[pigz+bsdtar+sync-$machine]}" \
      -v c="${median[installer-not-durable-$machine]}" -v d="${median[pigz+bsdtar-$machine]}" \
      'BEGIN { printf "  %-6s durable %.3f s against pigz+bsdtar+sync %.3f s: %.2f x; without syncing %.3f s against pigz+bsdtar %.3f s: %.2f x\n", m, a, b, a / b, c, d, c / d }'
  done

  printf '\ncost of durability, %s payload (median of installer - median of installer-not-durable):\n' "$payloadName"
  for machine in arm64 x86_64; do
    awk -v m="$machine" -v a="${median[installer-$machine]}" -v b="${median[installer-not-durable-$machine]}" \
      'BEGIN { printf "  %-6s %.3f s - %.3f s = %+.3f s (%+.0f%%)\n", m, a, b, a - b, 100 * (a - b) / b }'
  done

  printf '\npinned ISA-L with its assembly against the system ISA-L, %s payload (durable installers):\n' "$payloadName"
  for machine in arm64 x86_64; do
    awk -v m="$machine" -v a="${median[installer-pinned-$machine]}" -v b="${median[installer-$machine]}" \
      'BEGIN { printf "  %-6s %.3f s against %.3f s: %.2f x\n", m, a, b, a / b }'
  done

  # System calls of one run as an x86_64 machine.
  bash -c "$prepare"
  env -i HOME="$home" "$(command -v strace)" -f -C -y -s 0 -o "$results/strace.txt" "$installer"
  launcherEntries=$(unzip -Z1 "$payload/launcher-v2.zip" | wc -l)
  bootstrapperEntries=$(unzip -Z1 "$payload/bootstrapper-v2.zip" | wc -l)
  entries=$((launcherEntries + bootstrapperEntries))
  printf '\nsystem calls of one installer run as x86_64, %s payload (strace -f -C): %d entries (launcher %d, bootstrapper %d)\n' \
    "$payloadName" "$entries" "$launcherEntries" "$bootstrapperEntries"
  syscalls "$results/strace.txt" "$home/Library/Application Support/Orvessa" "$entries"

  printf '\n'
  if [ "$payloadName" != full-size ]; then
    printf 'floor: not measured for the %s payload (see the header of bench/whole.sh)\n' "$payloadName"
    continue
  fi
  "$PWD/$build/bench/floor-bench" "$members" "$payload" "$results" "$runs" | tee "$results/floor.txt"
  for machine in arm64 x86_64; do
    floor=$(awk -v m="$machine" '$1 == m && $2 == "floor" { print $4 }' "$results/floor.txt")
    awk -v m="$machine" -v run="${median[installer-$machine]}" -v floor="$floor" \
      'BEGIN { printf "installer-%s: %.3f s, %.2f x its floor of %.3f s\n", m, run, run / floor, floor }'
  done
done
