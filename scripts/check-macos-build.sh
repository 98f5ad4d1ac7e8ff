#!/usr/bin/env bash
# Checks the installer that the x86_64 macOS cross-build linked:
#   - it is an x86_64 Mach-O executable for macOS;
#   - the payload's three members lie in it byte for byte, each at its
#     catalogue symbol, with the size word beside it holding its length;
#   - it takes every symbol from libSystem, except the error box's one symbol
#     (dialog::Error), which only a Mac build provides, and needs no other
#     library: no call that macOS lacks has slipped in.
# Usage: scripts/check-macos-build.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
executable=$build/launcher-installer
members=$build/resources/resources-payload
failures=0

fail() {
  echo "check-macos-build: $executable: $*" >&2
  failures=$((failures + 1))
}

kind=$(file -b "$executable")
if [[ $kind != "Mach-O 64-bit x86_64 executable"* ]]; then
  fail "file says \"$kind\", not a Mach-O 64-bit x86_64 executable"
  exit 1
fi

headers=$(llvm-objdump --macho --private-headers "$executable")
bytesAt() {  # prints COUNT bytes of the executable from file offset START
  dd if="$executable" iflag=skip_bytes,count_bytes skip="$1" count="$2" bs=1M status=none
}

platform=$(awk '$1 == "cmd" && $2 == "LC_BUILD_VERSION" {found = 1} found && $1 == "platform" {print $2; exit}' <<< "$headers")
[ "$platform" = macos ] || fail "built for platform \"$platform\", not macos"

# Where the read-only data lies in the file: symbols in __TEXT,__const are
# found at their address less the section's address plus its file offset.
read -r constAddr constOffset < <(awk '
  $1 == "sectname" {sect = $2} $1 == "segname" {seg = $2}
  sect == "__const" && seg == "__TEXT" && $1 == "addr" {addr = $2}
  sect == "__const" && seg == "__TEXT" && $1 == "offset" {print addr, $2; exit}' <<< "$headers")
symbols=$(llvm-nm --defined-only --extern-only "$executable")

symbolOffset() {  # prints the file offset of a defined symbol in __TEXT,__const
  local address
  address=$(awk -v name="$1" '$3 == name && ($2 == "S" || $2 == "s") {print $1}' <<< "$symbols")
  [ -n "$address" ] || return 1
  echo $((0x$address - constAddr + constOffset))
}

for archive in bootstrapper-v2.zip launcher-v2.zip launcher-v2-arm64.zip; do
  member=$members/$archive.gz
  # The catalogue's symbol of "resources/NAME.zip": its words capitalised, joined.
  symbol=__resources$(sed -E 's/(^|[^[:alnum:]]+)([[:alnum:]])/\U\2/g' <<< "$archive")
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
expectedFromStub='__ZN6dialog5ErrorERKNSt3__112basic_stringIcNS0_11char_traitsIcEENS0_9allocatorIcEEEES8_ (from dialog-darwin-not-built)'
fromStub=$(llvm-nm -m --undefined-only "$executable" | grep -v ' (from libSystem)$' | sed -E 's/^ *\(undefined\) (weak )?external //' || true)
[ "$fromStub" = "$expectedFromStub" ] ||
  fail "undefined symbols other than libSystem's are not exactly the error box's; they are:"$'\n'"$fromStub"
libraries=$(llvm-objdump --macho --dylibs-used "$executable" | tail -n +2 | awk '{print $1}' | sort | tr '\n' ' ')
[ "$libraries" = "/usr/lib/libSystem.B.dylib @rpath/dialog-darwin-not-built.dylib " ] ||
  fail "links the libraries $libraries, expected only libSystem and the error box's stub"

if [ "$failures" -ne 0 ]; then
  echo "check-macos-build: $failures check(s) failed" >&2
  exit 1
fi
echo "check-macos-build: $executable is an x86_64 macOS executable with the three payload members, needing only libSystem and the error box"
