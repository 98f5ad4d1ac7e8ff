#!/usr/bin/env bash
# The aarch64 stage: the installer and the engine's tests cross-built for
# aarch64 Linux (the aarch64-linux preset: Debian's cross compilers, ISA-L
# from its pinned source with its aarch64 assembly) and run under
# qemu-aarch64-static, called directly, once for each of two processors whose
# features lead ISA-L's dispatchers to different code:
#   max         CRC and PMULL instructions: the 3crc_fold CRCs
#   cortex-a72  one of the cores ISA-L tunes for: the crc_ext CRCs
# Each time:
#   - the engine's suites under ctest: the ZIP reader (its hazard table
#     included) and the extraction with its worker threads, the member
#     decoder, the journal (its damage table: every byte cut and changed) and
#     the transaction, the records, the architecture;
#   - the extraction and member fuzzers' checked-in seeds, replayed by a plain
#     driver;
#   - a first installation and a reinstallation of the sample payload as an
#     arm64 machine into a scratch HOME, whose exit statuses, output, tree
#     (kinds, modes, bytes, link targets), records and log lines (times aside)
#     must be those of the x86_64 build's same two runs;
#   - which ISA-L functions those runs executed (the emulator's log of the code
#     it translates): the aarch64 decoder and the processor's CRC variants,
#     never the portable C ones.
# An x86_64 host orders memory more strictly than arm64 processors, and the
# emulator keeps the host's order: no reordering that a weaker processor may
# make shows here. The ThreadSanitizer tree looks for the data races that
# would let one matter.
# Usage: scripts/test-aarch64.sh [HOST_BUILD]
#   HOST_BUILD (out/test) is the native build whose host tools, sample payload
#   and installer it uses; what of it is missing is built.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/install-deps.sh

host=${1:-out/test}
if [ ! -f "$host/build.ninja" ]; then
  cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON >/dev/null
fi
cmake --build "$host" --target launcher-installer payload-pack make-sample-payload
host=$(cd "$host" && pwd)
payload=$host/resources/sample-payload

build=out/aarch64-linux
cmake --preset aarch64-linux -DHOST_TOOLS="$host/host-tools.cmake" -DPAYLOAD_DIR="$payload" >/dev/null
cmake --build --preset aarch64-linux

# The programs name their loader and libraries where this machine has them;
# a prefix would send every absolute path they open there first.
unset QEMU_LD_PREFIX
qemu=(qemu-aarch64-static)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/test-aarch64-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Two installations: runs an installer (under the emulator when QEMU_CPU
# is given) twice into the scratch HOME, as an arm64 machine, with nothing of
# this shell's environment but HOME, and keeps in OUT what a comparison reads:
# each run's exit status, output and log lines with their times taken off,
# the listing of the tree (kind, mode, path, link target) and the tree itself,
# the log moved out of it. The emulator logs the code it translates to
# OUT/translated.
installTwice() {  # installTwice OUT EXECUTABLE [QEMU_CPU]
  local out=$1 executable=$2 cpu=${3:-} home=$scratch/home run status lines
  local command=("$executable")
  [ -z "$cpu" ] || command=("${qemu[@]}" -cpu "$cpu" -d in_asm -D "$out/translated" "$executable")
  mkdir -p "$out" "$home"
  local log=$home/Library/Preferences/Orvessa/launcher-v2/logs/launcher-installer.log
  lines=0
  for run in first second; do
    status=0
    (umask 022 && cd "$scratch" &&
     env -i HOME="$home" INSTALLER_SYSCTL_PROC_TRANSLATED=01000000 "${command[@]}" \
       >"$out/$run.stdout" 2>"$out/$run.stderr") || status=$?
    echo "$status" >"$out/$run.status"
    tail -n +"$((lines + 1))" "$log" | sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} //' >"$out/$run.log"
    lines=$(wc -l <"$log")
  done
  mv "$log" "$out/installer.log"
  (cd "$home" && find . -printf '%y %#m %p -> %l\n' | LC_ALL=C sort) >"$out/listing"
  mv "$home" "$out/home"
}

failures=0
fail() {
  echo "test-aarch64: $*" >&2
  failures=$((failures + 1))
}

# The x86_64 build's runs, once; both install.
installTwice "$scratch/x86_64" "$host/launcher-installer"
for run in first second; do
  [ "$(cat "$scratch/x86_64/$run.status")" = 0 ] || fail "the x86_64 build's $run run failed"
done

# Whether the runs executed the ISA-L functions named, and none of the
# portable C ones.
checkDispatch() {  # checkDispatch CPU TRANSLATED FUNCTION...
  local cpu=$1 translated=$2 function executed
  shift 2
  executed=$(grep -oE '^IN: [A-Za-z0-9_]+' "$translated" | cut -c5- | LC_ALL=C sort -u)
  for function in "$@"; do
    grep -qx "$function" <<<"$executed" || fail "$cpu: the installation never ran $function"
  done
  local portable
  portable=$(grep -E '^(crc32_(gzip_refl|iscsi)|decode_huffman_code_block_stateless)_base$' <<<"$executed" || true)
  [ -z "$portable" ] || fail "$cpu: the installation ran the portable C" $portable
  echo "test-aarch64: $cpu: ISA-L ran" \
    $(grep -E '^(crc32_(gzip_refl|iscsi)|decode_huffman_code_block_stateless)_' <<<"$executed" | grep -v _dispatcher)
}

for cpu in max cortex-a72; do
  case $cpu in
    max) crc=3crc_fold ;;
    cortex-a72) crc=crc_ext ;;
  esac
  echo "test-aarch64: $cpu: the engine's suites"
  # Under the emulator a process's address-space limit is not enforced (it
  # would limit the emulator's own), so the case that needs one cannot fail
  # an allocation there.
  QEMU_CPU=$cpu ctest --test-dir "$build" --output-on-failure -j 2 \
    -E '^BindataReadTest\.ContentTooLargeForMemoryIsAnError$' || fail "$cpu: the engine's suites failed"

  for target in extraction member; do
    mkdir -p "$scratch/replay-$target"
    if ! TMPDIR=$scratch/replay-$target "${qemu[@]}" -cpu "$cpu" "$build/fuzz/${target}_replay" \
         "fuzz/corpus/$target" >"$scratch/replay-$target.log" 2>&1; then
      tail -n 20 "$scratch/replay-$target.log"
      fail "$cpu: a $target seed failed"
    else
      echo "test-aarch64: $cpu: $(tail -n 1 "$scratch/replay-$target.log") ($target)"
    fi
  done

  out=$scratch/aarch64-$cpu
  before=$failures
  installTwice "$out" "$PWD/$build/launcher-installer" "$cpu"
  for run in first second; do
    for part in status stdout stderr log; do
      cmp -s "$scratch/x86_64/$run.$part" "$out/$run.$part" || {
        diff "$scratch/x86_64/$run.$part" "$out/$run.$part" | head -n 20
        fail "$cpu: the $run run's $part differs from the x86_64 build's"
      }
    done
  done
  cmp -s "$scratch/x86_64/listing" "$out/listing" || {
    diff "$scratch/x86_64/listing" "$out/listing" | head -n 20
    fail "$cpu: the installed tree's kinds, modes, names or link targets differ from the x86_64 build's"
  }
  diff -r --no-dereference "$scratch/x86_64/home" "$out/home" >"$scratch/tree.diff" || {
    head -n 20 "$scratch/tree.diff"
    fail "$cpu: the installed tree's bytes differ from the x86_64 build's"
  }
  if [ "$failures" -eq "$before" ]; then
    echo "test-aarch64: $cpu: the installation matches the x86_64 build's byte for byte" \
      "($(grep -c '^f' "$out/listing") files, $(grep -c '^l' "$out/listing") links," \
      "$(cat "$out/first.log" "$out/second.log" | wc -l) log lines)"
  fi
  checkDispatch "$cpu" "$out/translated" decode_huffman_code_block_stateless_aarch64 \
    crc32_gzip_refl_$crc crc32_iscsi_$crc
  rm -rf "$out/home"
done

if [ "$failures" -ne 0 ]; then
  echo "test-aarch64: $failures check(s) failed" >&2
  exit 1
fi
echo "test-aarch64: the aarch64 stage passed in $((SECONDS - started)) s"
