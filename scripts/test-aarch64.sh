#!/usr/bin/env bash
# The aarch64 stage: the installer and the engine's tests cross-built for
# aarch64 Linux (the aarch64-linux preset: Debian's cross compilers, ISA-L
# from its pinned source with its aarch64 assembly, patched as the arm64
# macOS slice assembles it: cmake/pinned/isal/patches) and run under
# qemu-aarch64-static, called directly, in three passes:
#   max         a processor with CRC and PMULL instructions: ISA-L's aarch64
#               decoder and its 3crc_fold CRCs, which an arm64 Mac runs too
#   cortex-a72  one of the cores ISA-L tunes for: the decoder and the crc_ext
#               CRCs
#   portable    the build with ISA-L's portable C (aarch64-linux-portable,
#               PINNED_ISAL_ASSEMBLY off), which the assembly is held against
# Each time:
#   - the engine's suites under ctest: the ZIP reader (its hazard table
#     included) and the extraction with its worker threads, held whole and
#     arriving through its ring, and with memory running out on its reading
#     thread (a sample of the allocations), the member
#     decoder, the journal (its damage table: every byte cut and changed) and
#     the transaction, the records, the architecture;
#   - the extraction and member fuzzers' checked-in seeds, replayed by a plain
#     driver;
#   - a first installation and a reinstallation of the sample payload as an
#     arm64 machine into a scratch HOME, whose exit statuses, output, tree
#     (kinds, modes, bytes, link targets), records and log lines (times aside)
#     must be those of the x86_64 build's same two runs;
#   - which ISA-L variants those runs executed (the emulator's log of the code
#     it translates): exactly those named for the pass, so that a build that
#     falls back to the portable C, or a dispatcher that picks other code,
#     fails.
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
portable=out/aarch64-linux-portable
for preset in aarch64-linux aarch64-linux-portable; do
  cmake --preset $preset -DHOST_TOOLS="$host/host-tools.cmake" -DPAYLOAD_DIR="$payload" >/dev/null
  cmake --build --preset $preset
done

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
    [ -f "$log" ] || { mkdir -p "$(dirname "$log")" && : >"$log"; }  # a run that failed early writes none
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

# Whether the runs executed exactly the ISA-L variants named of the three
# functions the installer's decoding and checksums go through.
checkDispatch() {  # checkDispatch PASS TRANSLATED FUNCTION...
  local pass=$1 translated=$2 ran expected
  shift 2
  ran=$(grep -oE '^IN: (crc32_gzip_refl|crc32_iscsi|decode_huffman_code_block_stateless)_[A-Za-z0-9_]+' "$translated" |
        cut -c5- | grep -v '_dispatcher$' | LC_ALL=C sort -u | tr '\n' ' ')
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
  [ "$ran" = "$expected" ] || fail "$pass: the installation ran ISA-L's ${ran:-nothing}rather than $expected"
  echo "test-aarch64: $pass: ISA-L ran $ran"
}

# Each pass: its name, its build, the processor the emulator offers, and the
# ISA-L variants the installation must run.
passes=(
  "max $build max decode_huffman_code_block_stateless_aarch64 crc32_gzip_refl_3crc_fold crc32_iscsi_3crc_fold"
  "cortex-a72 $build cortex-a72 decode_huffman_code_block_stateless_aarch64 crc32_gzip_refl_crc_ext crc32_iscsi_crc_ext"
  "portable $portable max decode_huffman_code_block_stateless_base crc32_gzip_refl_base crc32_iscsi_base"
)
for pass in "${passes[@]}"; do
  read -r name tree cpu expected <<<"$pass"
  echo "test-aarch64: $name: the engine's suites"
  # Under the emulator a process's address-space limit is not enforced (it
  # would limit the emulator's own), so the case that needs one cannot fail
  # an allocation there.
  QEMU_CPU=$cpu ctest --test-dir "$tree" --output-on-failure -j 2 \
    -E '^BindataReadTest\.ContentTooLargeForMemoryIsAnError$' || fail "$name: the engine's suites failed"

  for target in extraction member; do
    mkdir -p "$scratch/replay-$target"
    if ! TMPDIR=$scratch/replay-$target "${qemu[@]}" -cpu "$cpu" "$tree/fuzz/${target}_replay" \
         "fuzz/corpus/$target" >"$scratch/replay-$target.log" 2>&1; then
      tail -n 20 "$scratch/replay-$target.log"
      fail "$name: a $target seed failed"
    else
      echo "test-aarch64: $name: $(tail -n 1 "$scratch/replay-$target.log") ($target)"
    fi
  done

  out=$scratch/aarch64-$name
  before=$failures
  installTwice "$out" "$PWD/$tree/launcher-installer" "$cpu"
  for run in first second; do
    for part in status stdout stderr log; do
      cmp -s "$scratch/x86_64/$run.$part" "$out/$run.$part" || {
        diff "$scratch/x86_64/$run.$part" "$out/$run.$part" | head -n 20
        fail "$name: the $run run's $part differs from the x86_64 build's"
      }
    done
  done
  cmp -s "$scratch/x86_64/listing" "$out/listing" || {
    diff "$scratch/x86_64/listing" "$out/listing" | head -n 20
    fail "$name: the installed tree's kinds, modes, names or link targets differ from the x86_64 build's"
  }
  diff -r --no-dereference "$scratch/x86_64/home" "$out/home" >"$scratch/tree.diff" || {
    head -n 20 "$scratch/tree.diff"
    fail "$name: the installed tree's bytes differ from the x86_64 build's"
  }
  if [ "$failures" -eq "$before" ]; then
    echo "test-aarch64: $name: the installation matches the x86_64 build's byte for byte" \
      "($(grep -c '^f' "$out/listing") files, $(grep -c '^l' "$out/listing") links," \
      "$(cat "$out/first.log" "$out/second.log" | wc -l) log lines)"
  fi
  # shellcheck disable=SC2086  # one function a word
  checkDispatch "$name" "$out/translated" $expected
  rm -rf "${out:?}/home"
done

if [ "$failures" -ne 0 ]; then
  echo "test-aarch64: $failures check(s) failed" >&2
  exit 1
fi
echo "test-aarch64: the aarch64 stage passed in $((SECONDS - started)) s"
