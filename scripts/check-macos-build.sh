#!/usr/bin/env bash
# Checks the installer that a macOS cross-build linked: the x86_64 executable,
# or the universal file that llvm-lipo merged from the builds of its slices.
#   - it is a Mach-O executable whose slices `file` names (x86_64; or x86_64
#     and arm64), each built for the macos platform;
#   - each slice carries exactly the payload members its machines need, byte
#     for byte, each at its catalogue symbol with the size word beside it
#     holding its length: the x86_64 executable all three; in the universal
#     file the x86_64 slice the bootstrapper and the x86_64 launcher, the arm64
#     slice the bootstrapper and the arm64 launcher;
#   - each slice takes every symbol from libSystem, except the error box's one
#     symbol (dialog::Error), which only a Mac build provides, and needs no
#     other library: no call that macOS lacks has slipped in.
# Usage: scripts/check-macos-build.sh BUILD_DIR [EXECUTABLE]
#   The members are those BUILD_DIR packed; EXECUTABLE is
#   BUILD_DIR/launcher-installer unless given (the universal file, merged from
#   BUILD_DIR's slice and the other).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [EXECUTABLE]}
executable=${2:-$build/launcher-installer}
members=$build/resources/resources-payload
failures=0

where=  # which slice a failure is in, for a universal file
fail() {
  echo "check-macos-build: $executable$where: $*" >&2
  failures=$((failures + 1))
}

kind=$(file -b "$executable")
case $kind in
  "Mach-O 64-bit x86_64 executable"*)
    slices=(x86_64) ;;
  # (file breaks the slices' descriptions over lines, written as "\012- ")
  "Mach-O universal binary with 2 architectures: [x86_64:"*"Mach-O 64-bit x86_64 executable"*"] ["*"arm64:"*"Mach-O 64-bit arm64 executable"*)
    slices=(x86_64 arm64) ;;
  *)
    fail "file says \"$kind\", not a Mach-O 64-bit x86_64 executable"
    exit 1 ;;
esac
lipo=$(command -v llvm-lipo || command -v llvm-lipo-14 || true)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The members a slice carries, and those it must not: each launcher goes only
# into the slices its machines run.
membersOf() {
  case $1 in
    x86_64) if [ ${#slices[@]} -eq 1 ]; then
              echo "bootstrapper-v2.zip launcher-v2.zip launcher-v2-arm64.zip"
            else
              echo "bootstrapper-v2.zip launcher-v2.zip"
            fi ;;
    arm64) echo "bootstrapper-v2.zip launcher-v2-arm64.zip" ;;
  esac
}

# The catalogue's symbol of "resources/NAME.zip": its words capitalised, joined.
symbolOf() {
  echo "__resources$(sed -E 's/(^|[^[:alnum:]]+)([[:alnum:]])/\U\2/g' <<< "$1")"
}

checkSlice() {  # checks the thin executable $1, the slice $2
  local slice=$1 arch=$2
  local headers symbols constAddr constOffset archive member symbol size start sizeWord stored

  headers=$(llvm-objdump --macho --private-headers "$slice")
  bytesAt() {  # prints COUNT bytes of the slice from file offset START
    dd if="$slice" iflag=skip_bytes,count_bytes skip="$1" count="$2" bs=1M status=none
  }

  local platform
  platform=$(awk '$1 == "cmd" && $2 == "LC_BUILD_VERSION" {found = 1} found && $1 == "platform" {print $2; exit}' <<< "$headers")
  [ "$platform" = macos ] || fail "built for platform \"$platform\", not macos"

  # Where the read-only data lies in the file: symbols in __TEXT,__const are
  # found at their address less the section's address plus its file offset.
  read -r constAddr constOffset < <(awk '
    $1 == "sectname" {sect = $2} $1 == "segname" {seg = $2}
    sect == "__const" && seg == "__TEXT" && $1 == "addr" {addr = $2}
    sect == "__const" && seg == "__TEXT" && $1 == "offset" {print addr, $2; exit}' <<< "$headers")
  symbols=$(llvm-nm --defined-only --extern-only "$slice")

  symbolOffset() {  # prints the file offset of a defined symbol in __TEXT,__const
    local address
    address=$(awk -v name="$1" '$3 == name && ($2 == "S" || $2 == "s") {print $1}' <<< "$symbols")
    [ -n "$address" ] || return 1
    echo $((0x$address - constAddr + constOffset))
  }

  local carried
  carried=$(membersOf "$arch")
  for archive in bootstrapper-v2.zip launcher-v2.zip launcher-v2-arm64.zip; do
    symbol=$(symbolOf "$archive")
    if [[ " $carried " != *" $archive "* ]]; then
      if awk -v name="$symbol" '$3 == name || $3 == name "Size" {found = 1} END {exit !found}' <<< "$symbols"; then
        fail "carries resources/$archive ($symbol), which no machine that runs it installs"
      fi
      continue
    fi
    member=$members/$archive.gz
    if [ ! -f "$member" ]; then
      fail "no payload member $member to compare with"
      continue
    fi
    size=$(stat -c %s "$member")
    if ! start=$(symbolOffset "$symbol"); then
      fail "no symbol $symbol in __TEXT,__const for resources/$archive"
      continue
    fi
    if ! cmp -s <(bytesAt "$start" "$size") "$member"; then
      fail "the $size bytes at $symbol differ from the payload member $member"
    fi
    if ! sizeWord=$(symbolOffset "${symbol}Size"); then
      fail "no symbol ${symbol}Size in __TEXT,__const for resources/$archive"
      continue
    fi
    stored=$(bytesAt "$sizeWord" 8 | od -An -t u8 | tr -d ' ')
    [ "$stored" = "$size" ] || fail "${symbol}Size holds $stored, the member has $size bytes"
  done

  # A cross-build leaves the error box out; its symbol comes from a stub of a
  # library that does not exist (libs/dialog/dialog_darwin_unbuilt.tbd).
  local expectedFromStub fromStub libraries
  expectedFromStub='__ZN6dialog5ErrorERKNSt3__112basic_stringIcNS0_11char_traitsIcEENS0_9allocatorIcEEEES8_ (from dialog-darwin-not-built)'
  fromStub=$(llvm-nm -m --undefined-only "$slice" | grep -v ' (from libSystem)$' | sed -E 's/^ *\(undefined\) (weak )?external //' || true)
  [ "$fromStub" = "$expectedFromStub" ] ||
    fail "undefined symbols other than libSystem's are not exactly the error box's; they are:"$'\n'"$fromStub"
  libraries=$(llvm-objdump --macho --dylibs-used "$slice" | tail -n +2 | awk '{print $1}' | sort | tr '\n' ' ')
  [ "$libraries" = "/usr/lib/libSystem.B.dylib @rpath/dialog-darwin-not-built.dylib " ] ||
    fail "links the libraries $libraries, expected only libSystem and the error box's stub"
}

for arch in "${slices[@]}"; do
  if [ ${#slices[@]} -eq 1 ]; then
    checkSlice "$executable" "$arch"
    continue
  fi
  where=" ($arch slice)"
  if [ -z "$lipo" ]; then
    fail "no llvm-lipo to take the slice out with"
    continue
  fi
  "$lipo" "$executable" -thin "$arch" -output "$work/$arch"
  checkSlice "$work/$arch" "$arch"
done
where=

if [ "$failures" -ne 0 ]; then
  echo "check-macos-build: $failures check(s) failed" >&2
  exit 1
fi
if [ ${#slices[@]} -eq 1 ]; then
  echo "check-macos-build: $executable is an x86_64 macOS executable with the three payload members, needing only libSystem and the error box"
else
  echo "check-macos-build: $executable is a universal macOS executable whose x86_64 and arm64 slices each carry the bootstrapper and their own launcher, needing only libSystem and the error box"
fi
