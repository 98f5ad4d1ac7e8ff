#!/usr/bin/env bash
# Builds the installer twice from the commit checked out, each from a copy of
# its own in a folder of another name and depth, with the same payload, and
# fails unless the two executables are the same bytes: a release engineer
# who builds the same commit anywhere gets the same file. Nothing compiles
# through ccache here, which would hand the second build the first one's
# objects and hide a path that an object keeps. On a difference it names the
# first ELF section whose bytes differ (readelf), and shows the first bytes
# that do.
#   scripts/check-reproducible.sh PAYLOAD_DIR     # two builds, then the comparison
#   scripts/check-reproducible.sh --compare A B   # the comparison of two executables alone
set -euo pipefail
cd "$(dirname "$0")/.."

# compare A B: status 0 when the files are equal; otherwise prints where they
# first differ and returns 1.
compare() {
  local a=$1 b=$2
  if cmp -s "$a" "$b"; then
    echo "check-reproducible.sh: $a and $b are the same $(stat -c %s "$a") bytes ($(sha256sum <"$a" | cut -c1-16)...)"
    return 0
  fi
  echo "check-reproducible.sh: $a and $b differ ($(stat -c %s "$a") and $(stat -c %s "$b") bytes)" >&2
  # Sections with bytes in the file, in the order they lie there:
  # name offset size, the numbers in hex.
  sections() {
    readelf -S -W "$1" | sed -nE 's/^ *\[ *[0-9]+\] +([^ ]+) +([A-Z_0-9]+) +[0-9a-f]+ +([0-9a-f]+) +([0-9a-f]+) .*/\1 \2 \3 \4/p' |
      awk '$1 != "" && $2 != "NOBITS" && $2 != "NULL" {print $1, $3, $4}'
  }
  # The build ID is a digest of the rest, so it differs whenever anything
  # does: it is looked at last.
  local name offsetA sizeA offsetB sizeB
  while read -r name offsetA sizeA; do
    read -r offsetB sizeB < <(sections "$b" | awk -v name="$name" '$1 == name {print $2, $3; exit}') || true
    if [ -z "${offsetB:-}" ]; then
      echo "check-reproducible.sh: first differing section: $name, which only $a has" >&2
      return 1
    fi
    if [ "$sizeA" != "$sizeB" ]; then
      echo "check-reproducible.sh: first differing section: $name, of 0x$sizeA bytes in $a and 0x$sizeB in $b" >&2
      return 1
    fi
    if ! cmp -s -i "$((16#$offsetA)):$((16#$offsetB))" -n "$((16#$sizeA))" "$a" "$b"; then
      echo "check-reproducible.sh: first differing section: $name; its first differing bytes (offset in the section, octal bytes):" >&2
      cmp -l -i "$((16#$offsetA)):$((16#$offsetB))" -n "$((16#$sizeA))" "$a" "$b" | head -n 5 |
        awk '{printf "  0x%x: %s %s\n", $1 - 1, $2, $3}' >&2 || true
      return 1
    fi
    offsetB=
  done < <(sections "$a" | awk '$1 != ".note.gnu.build-id"'; sections "$a" | awk '$1 == ".note.gnu.build-id"')
  echo "check-reproducible.sh: every section is the same; they differ in the ELF header, the program headers or the section table" >&2
  return 1
}

if [ "${1:-}" = --compare ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --compare A B" >&2; exit 2; }
  compare "$2" "$3"
  exit
fi
[ $# -eq 1 ] || { echo "usage: $0 PAYLOAD_DIR | --compare A B" >&2; exit 2; }
payload=$(realpath "$1")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Two copies whose paths differ in name and in length.
copies=("$scratch/a" "$scratch/second-copy/of/the/source")
for copy in "${copies[@]}"; do
  mkdir -p "$copy"
  git archive HEAD | tar -x -C "$copy"
done
jobs=$(( ($(nproc) + 1) / 2 ))
pids=()
for copy in "${copies[@]}"; do
  ( cmake -S "$copy" -B "$copy/out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
          -DPAYLOAD_DIR="$payload" >"$copy.log" 2>&1 &&
    cmake --build "$copy/out" --target launcher-installer -j "$jobs" >>"$copy.log" 2>&1 ) &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    tail -n 30 "${copies[$i]}.log" >&2
    echo "check-reproducible.sh: the build in ${copies[$i]} failed" >&2
    exit 1
  fi
done
compare "${copies[0]}/out/launcher-installer" "${copies[1]}/out/launcher-installer"
