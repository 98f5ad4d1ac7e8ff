#!/usr/bin/env bash
# The whole run, timed as a user would time it: the installer built on the
# full-size sample payload, run as an arm64 machine and as an x86_64 machine,
# beside the stock tools doing the same work on the very same gzip members:
#   - pigz -dc of each member the machine needs into files, then bsdtar -xf of
#     the launcher and of the bootstrapper (on arm64 all three members are
#     decompressed, as the installer must);
#   - the same with gzip -dc and unzip -q.
# hyperfine runs each command RUNS times (default 7); before every run its
# --prepare step empties a fresh HOME and the stock tools' output folder and
# calls sync, so every run writes a fresh tree on the same disk. Prints each
# median, the ratio of each installer run to the pigz + bsdtar pipeline of the
# same machine, and each command's peak RSS (GNU time's %M, one more run);
# then the floor of a run on this machine (bench/floor_bench.cpp: the work no
# installer can avoid, piece by piece, shared out over the cores) and how
# close each installer run comes to it.
#   RUNS=7 bench/whole.sh
# The machine's cores are shared: run it while nothing else builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

runs=${RUNS:-7}
build=out/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target full-size-payload >/dev/null
payload=$PWD/$build/bench/full-size-payload

whole=out/bench-whole
cmake -S . -B "$whole" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPAYLOAD_DIR="$payload" >/dev/null
cmake --build "$whole" --target launcher-installer floor-bench >/dev/null
installer=$PWD/$whole/launcher-installer
members=$PWD/$whole/resources/resources-payload  # the members exactly as the installer carries them

# Inside the build tree, so that every command writes to the same disk.
scratch=$(mktemp -d "$PWD/$whole/scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
home=$scratch/home
out=$scratch/out
prepare="rm -rf '$home' '$out' && mkdir -p '$home' '$out/launcher' '$out/bootstrapper' && sync"

installerArm64="env -i HOME='$home' INSTALLER_SYSCTL_PROC_TRANSLATED=01000000 '$installer'"
installerX86="env -i HOME='$home' '$installer'"

# decompress TOOL MEMBER...: each member into $out/NAME.zip
decompress() {
  local tool=$1 chain="" member
  shift
  for member in "$@"; do
    chain+="$tool -dc '$members/$member.zip.gz' > '$out/$member.zip' && "
  done
  printf '%s' "$chain"
}
bsdtarLauncher() { printf "bsdtar -xf '%s/%s.zip' -C '%s/launcher' && bsdtar -xf '%s/bootstrapper-v2.zip' -C '%s/bootstrapper'" "$out" "$1" "$out" "$out" "$out"; }
unzipLauncher() { printf "unzip -q '%s/%s.zip' -d '%s/launcher' && unzip -q '%s/bootstrapper-v2.zip' -d '%s/bootstrapper'" "$out" "$1" "$out" "$out" "$out"; }

stockPigzArm64="$(decompress pigz bootstrapper-v2 launcher-v2 launcher-v2-arm64)$(bsdtarLauncher launcher-v2-arm64)"
stockPigzX86="$(decompress pigz bootstrapper-v2 launcher-v2)$(bsdtarLauncher launcher-v2)"
stockGzipArm64="$(decompress gzip bootstrapper-v2 launcher-v2 launcher-v2-arm64)$(unzipLauncher launcher-v2-arm64)"
stockGzipX86="$(decompress gzip bootstrapper-v2 launcher-v2)$(unzipLauncher launcher-v2)"

names=(installer-arm64 pigz+bsdtar-arm64 gzip+unzip-arm64 installer-x86_64 pigz+bsdtar-x86_64 gzip+unzip-x86_64)
commands=("$installerArm64" "$stockPigzArm64" "$stockGzipArm64" "$installerX86" "$stockPigzX86" "$stockGzipX86")

arguments=()
for i in "${!names[@]}"; do
  arguments+=(-n "${names[$i]}" "${commands[$i]}")
done
hyperfine --style basic --runs "$runs" --prepare "$prepare" --export-csv "$scratch/times.csv" "${arguments[@]}" >&2

# Peak RSS of one more run of each command.
declare -A rss
for i in "${!names[@]}"; do
  bash -c "$prepare"
  rss[${names[$i]}]=$(/usr/bin/time -f %M bash -c "${commands[$i]}" 2>&1 >/dev/null | tail -1)
done

# The CSV's columns: command,mean,stddev,median,user,system,min,max.
declare -A median cpu
while IFS=, read -r name _ _ med user system _ _; do
  median[$name]=$med
  cpu[$name]=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
done < <(tail -n +2 "$scratch/times.csv")

printf '\n%-20s %10s %14s %10s %14s\n' command "median s" "CPU (u+s) s" "peak MB" "vs pigz+bsdtar"
for name in "${names[@]}"; do
  machine=${name##*-}
  ratio=$(awk -v a="${median[$name]}" -v b="${median[pigz+bsdtar-$machine]}" 'BEGIN { printf "%.2f x", a / b }')
  printf '%-20s %10.3f %14s %10.0f %14s\n' "$name" "${median[$name]}" "${cpu[$name]}" \
    "$(awk -v k="${rss[$name]}" 'BEGIN { print k / 1024 }')" "$ratio"
done

printf '\n'
"$PWD/$whole/bench/floor-bench" "$members" "$payload" "$scratch" "$runs" | tee "$scratch/floor.txt"
for machine in arm64 x86_64; do
  floor=$(awk -v m="$machine" '$1 == m && $2 == "floor" { print $4 }' "$scratch/floor.txt")
  awk -v m="$machine" -v run="${median[installer-$machine]}" -v floor="$floor" \
    'BEGIN { printf "installer-%s: %.3f s, %.2f x its floor of %.3f s\n", m, run, run / floor, floor }'
done
