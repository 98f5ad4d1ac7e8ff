#!/usr/bin/env bash
# Checks the installer that a macOS build linked, as a release needs it: the
# x86_64 executable, or the universal file that llvm-lipo merged from the
# builds of its slices. Runs on Linux, with the llvm package's tools.
#   - it is a Mach-O executable whose slices `file` names (x86_64; or x86_64
#     and arm64), each built for the macos platform and for macOS 11.0 or
#     later: LC_BUILD_VERSION's minimum is 11.0, the oldest macOS the README
#     promises;
#   - each slice links no dynamic library beyond the system ones that
#     docs/release.md lists (its table of libraries). A Zig cross-build leaves
#     the AppKit error box out, and links in its place a library that does not
#     exist, @rpath/dialog-darwin-not-built.dylib (libs/dialog): exactly that
#     placeholder is allowed there, and nowhere else;
#   - in a cross-build, each slice takes every symbol from libSystem except the
#     error box's one symbol (dialog::Error), which it takes from the
#     placeholder: no call that macOS lacks has slipped in;
#   - each slice carries exactly the payload members its machines need, each
#     at its catalogue symbol with the size word beside it: every archive of
#     the payload folder but the launcher of the other architecture (the
#     x86_64 executable carries all of them; in the universal file the x86_64
#     slice leaves out the arm64 launcher and the arm64 slice the x86_64 one);
#     and beside each member the build packs (every one but a NAME.zip.gz
#     handed over with PAYLOAD_CHECK off) its recorded tail, at the symbols
#     <member>Tail and <member>TailSize, and no other resources symbol;
#   - each member is one gzip member that decodes to the very bytes of the
#     payload folder's archive (or of what its NAME.zip.gz decodes to, which
#     it is byte for byte);
#   - each tail holds the size of what its member decodes to (8 bytes,
#     little-endian), then that archive's last bytes, reaching back far
#     enough that the archive's directory reads from them alone (an empty
#     tail, which the build writes for an archive whose directory does not
#     read, passes only with PAYLOAD_CHECK off).
# Usage: scripts/check-macos-build.sh BUILD_DIR [EXECUTABLE]
#   The payload folder is the one BUILD_DIR embedded (PAYLOAD_DIR in its
#   cache, else its generated sample payload); EXECUTABLE is
#   BUILD_DIR/launcher-installer unless given (the universal file, merged from
#   BUILD_DIR's slice and the other).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [EXECUTABLE]}
executable=${2:-$build/launcher-installer}
docs=$(dirname "$0")/../docs/release.md
minimumMacOS=11.0
placeholder=@rpath/dialog-darwin-not-built.dylib
failures=0

where=  # which slice a failure is in, for a universal file
fail() {
  echo "check-macos-build: $executable$where: $*" >&2
  failures=$((failures + 1))
}

cacheValue() {  # prints the value of a variable in BUILD_DIR's cache
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1
}
[ -f "$build/CMakeCache.txt" ] || { echo "check-macos-build: no CMakeCache.txt in $build" >&2; exit 1; }
payload=$(cacheValue PAYLOAD_DIR)
[ -n "$payload" ] || payload=$build/resources/sample-payload
payloadCheck=$(cacheValue PAYLOAD_CHECK)  # ON unless the cache sets it false
payloadChecked=true
case ${payloadCheck^^} in
  0|OFF|NO|N|FALSE|IGNORE|NOTFOUND|*-NOTFOUND) payloadChecked=false ;;
esac
crossBuild=false
[[ "$(cacheValue CMAKE_TOOLCHAIN_FILE)" == */cmake/zig-macos-*.cmake ]] && crossBuild=true

# The system libraries a release may link: the paths in the first cell of
# docs/release.md's table of libraries.
mapfile -t systemLibraries < <(sed -nE 's/^\| `(\/[^`]+)` \|.*/\1/p' "$docs")
if [ ${#systemLibraries[@]} -eq 0 ]; then
  echo "check-macos-build: $docs lists no system library (a table row starting with | \`/path\` |)" >&2
  exit 1
fi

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

# The payload folder's archives, as the build takes them: NAME.zip and
# NAME.zip.gz, links followed (resources/payload.cmake).
archives=()
for path in "$payload"/*.zip "$payload"/*.zip.gz; do
  [ -f "$path" ] && archives+=("$path")
done
[ ${#archives[@]} -gt 0 ] || { echo "check-macos-build: no payload archive in $payload" >&2; exit 1; }

# The role of a catalogue name, by the rule the installer sorts its catalogue
# with (cfg::ArchiveRoleOf): the stem, a version of [0-9._-], ".zip".
roleOf() {
  local bootstrapper='bootstrapper-v2[-0-9._]*\.zip$' launcher='launcher-v2[-0-9._]*\.zip$'
  local arm64='launcher-v2-arm64[-0-9._]*\.zip$'
  if [[ $1 =~ $bootstrapper ]]; then echo bootstrapper
  elif [[ $1 =~ $launcher ]]; then echo x86_64-launcher
  elif [[ $1 =~ $arm64 ]]; then echo arm64-launcher
  else echo none
  fi
}

# Whether the build records the archive $1's tail beside its member: it does
# for every member it packs, and embeds a NAME.zip.gz handed over with the
# payload check off as it is, without one.
hasTail() {
  [[ $1 != *.gz ]] || $payloadChecked
}

# The launcher role a slice leaves out: that of the machines it never runs on.
leftOutBy() {
  case $1 in
    x86_64) if [ ${#slices[@]} -eq 2 ]; then echo arm64-launcher; fi ;;
    arm64) echo x86_64-launcher ;;
  esac
}

# The catalogue's symbol of "resources/NAME.zip": its words capitalised, joined.
symbolOf() {
  echo "__resources$(sed -E 's/(^|[^[:alnum:]]+)([[:alnum:]])/\U\2/g' <<< "$1")"
}

# Decodes the file $1, which must be exactly one gzip member whose CRC-32 and
# length hold, into $2; prints what is wrong otherwise.
decodeMember() {
  python3 - "$1" "$2" <<'DECODE'
import sys, zlib
member = open(sys.argv[1], "rb").read()
decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
try:
    content = decoder.decompress(member) + decoder.flush()
except zlib.error as error:
    sys.exit(f"not one sound gzip member ({error})")
if not decoder.eof:
    sys.exit("the gzip member is cut short")
if decoder.unused_data:
    sys.exit(f"{len(decoder.unused_data)} bytes follow the first gzip member")
open(sys.argv[2], "wb").write(content)
DECODE
}

# Checks the tail file $1 against the archive $2 that its member decodes to:
# the archive's size (8 bytes, little-endian), then its last bytes, reaching
# back far enough that the archive's directory reads from them alone, as the
# installer reads it before it decodes the member; prints what is wrong
# otherwise.
checkTail() {
  python3 - "$1" "$2" <<'TAIL'
import io, sys, zipfile
tail = open(sys.argv[1], "rb").read()
archive = open(sys.argv[2], "rb").read()
if len(tail) < 8:
    sys.exit(f"{len(tail)} bytes, too few for the archive's size")
recorded = int.from_bytes(tail[:8], "little")
if recorded != len(archive):
    sys.exit(f"records an archive of {recorded} bytes, where the member decodes to {len(archive)}")
last = tail[8:]
if len(last) > len(archive) or archive[len(archive) - len(last):] != last:
    sys.exit(f"its {len(last)} bytes after the size are not the last {len(last)} bytes of the {len(archive)} bytes "
             "the member decodes to")

def directory(image):
    with zipfile.ZipFile(io.BytesIO(image)) as listing:
        return [(entry.filename, entry.header_offset, entry.CRC, entry.compress_size, entry.file_size)
                for entry in listing.infolist()]

# The bytes before the tail are zeros here: any of them that reading the
# directory needed breaks it, and zeros never form the signature that the
# search for the end record looks for.
try:
    fromTail = directory(bytes(len(archive) - len(last)) + last)
except Exception as error:
    sys.exit(f"the archive's directory does not read from its last {len(last)} bytes alone ({error})")
if fromTail != directory(archive):
    sys.exit(f"the directory read from its last {len(last)} bytes alone is not the archive's")
TAIL
}

checkSlice() {  # checks the thin executable $1, the slice $2
  local slice=$1 arch=$2
  local headers symbols constAddr constOffset

  headers=$(llvm-objdump --macho --private-headers "$slice")
  bytesAt() {  # prints COUNT bytes of the slice from file offset START
    dd if="$slice" iflag=skip_bytes,count_bytes skip="$1" count="$2" bs=1M status=none
  }

  # The platform and the oldest macOS: LC_BUILD_VERSION, and no older
  # LC_VERSION_MIN_MACOSX beside it.
  local platform minos
  platform=$(awk '$1 == "cmd" {inBuild = ($2 == "LC_BUILD_VERSION")} inBuild && $1 == "platform" {print $2; exit}' <<< "$headers")
  minos=$(awk '$1 == "cmd" {inBuild = ($2 == "LC_BUILD_VERSION")} inBuild && $1 == "minos" {print $2; exit}' <<< "$headers")
  [ "$platform" = macos ] || fail "built for platform \"$platform\", not macos"
  [ "$minos" = "$minimumMacOS" ] ||
    fail "LC_BUILD_VERSION gives macOS ${minos:-(none)} as the oldest it runs on, not $minimumMacOS"
  if grep -q 'cmd LC_VERSION_MIN_MACOSX' <<< "$headers"; then
    fail "carries an LC_VERSION_MIN_MACOSX command beside LC_BUILD_VERSION"
  fi

  # The dynamic libraries: the system ones docs/release.md lists, and in a
  # cross-build the error box's placeholder.
  local library libraries
  libraries=$(llvm-objdump --macho --dylibs-used "$slice" | tail -n +2 | awk '{print $1}')
  while IFS= read -r library; do
    [ -n "$library" ] || continue
    if [ "$library" = "$placeholder" ]; then
      $crossBuild || fail "links $placeholder, the cross-build's placeholder for the error box, in a build that is no cross-build"
    elif [[ " ${systemLibraries[*]} " != *" $library "* ]]; then
      fail "links $library, which is not among the system libraries docs/release.md lists (${systemLibraries[*]})"
    fi
  done <<< "$libraries"

  if $crossBuild; then
    # The error box's symbol comes from a stub of a library that does not exist
    # (libs/dialog/dialog_darwin_unbuilt.tbd); every other one from libSystem.
    local expectedFromStub fromStub
    expectedFromStub="__ZN6dialog5ErrorERKNSt3__112basic_stringIcNS0_11char_traitsIcEENS0_9allocatorIcEEEES8_ (from dialog-darwin-not-built)"
    fromStub=$(llvm-nm -m --undefined-only "$slice" | grep -v ' (from libSystem)$' | sed -E 's/^ *\(undefined\) (weak )?external //' || true)
    [ "$fromStub" = "$expectedFromStub" ] ||
      fail "undefined symbols other than libSystem's are not exactly the error box's; they are:"$'\n'"$fromStub"
  fi

  # Where the read-only data lies in the file: symbols in __TEXT,__const are
  # found at their address less the section's address plus its file offset.
  read -r constAddr constOffset < <(awk '
    $1 == "sectname" {sect = $2} $1 == "segname" {seg = $2}
    sect == "__const" && seg == "__TEXT" && $1 == "addr" {addr = $2}
    sect == "__const" && seg == "__TEXT" && $1 == "offset" {print addr, $2; exit}' <<< "$headers")
  symbols=$(llvm-nm -m --defined-only --extern-only "$slice")

  symbolOffset() {  # prints the file offset of a defined symbol in __TEXT,__const
    local address
    address=$(awk -v name="$1" '$NF == name && $2 == "(__TEXT,__const)" {print $1}' <<< "$symbols")
    [ -n "$address" ] || return 1
    echo $((0x$address - constAddr + constOffset))
  }

  # Exactly the members its machines need, each with its size word and, where
  # the build recorded one, its tail and the tail's size word: the catalogue
  # symbols it defines against the payload folder's archives less the other
  # launcher.
  local leftOut archive fileName name symbol expected carried
  leftOut=$(leftOutBy "$arch")
  expected=$(for archive in "${archives[@]}"; do
               name=$(basename "$archive" .gz)
               [ "$(roleOf "$name")" != "$leftOut" ] || continue
               symbol=$(symbolOf "$name")
               echo "$symbol"
               echo "${symbol}Size"
               if hasTail "$archive"; then
                 echo "${symbol}Tail"
                 echo "${symbol}TailSize"
               fi
             done | sort)
  carried=$(awk '$NF ~ /^__resources/ {print $NF}' <<< "$symbols" | sort)
  if [ "$carried" != "$expected" ]; then
    local missing extra
    missing=$(comm -13 <(echo "$carried") <(echo "$expected") | paste -sd ' ')
    extra=$(comm -23 <(echo "$carried") <(echo "$expected") | paste -sd ' ')
    fail "does not carry exactly the payload symbols its machines need (${expected//$'\n'/ }): it lacks ${missing:-none} and has besides ${extra:-none}"
  fi

  local start size sizeWord decoded reason tailStart tailSize tailSizeWord
  for archive in "${archives[@]}"; do
    fileName=$(basename "$archive")
    name=${fileName%.gz}
    [ "$(roleOf "$name")" != "$leftOut" ] || continue
    symbol=$(symbolOf "$name")
    if ! start=$(symbolOffset "$symbol") || ! sizeWord=$(symbolOffset "${symbol}Size"); then
      fail "no symbol $symbol or ${symbol}Size in __TEXT,__const for resources/$name"
      continue
    fi
    size=$(bytesAt "$sizeWord" 8 | od -An -t u8 | tr -d ' ')
    bytesAt "$start" "$size" > "$work/member"
    if ! reason=$(decodeMember "$work/member" "$work/decoded" 2>&1); then
      fail "the $size bytes at $symbol (resources/$name): $reason"
      continue
    fi
    decoded=$archive
    if [ "$fileName" != "$name" ]; then
      # A member handed over as NAME.zip.gz is embedded byte for byte.
      cmp -s "$work/member" "$archive" || fail "the member at $symbol differs from $archive"
      decodeMember "$archive" "$work/expected" >/dev/null 2>&1 || true
      decoded=$work/expected
    fi
    cmp -s "$work/decoded" "$decoded" ||
      fail "the member at $symbol does not decode to the bytes of $archive"

    hasTail "$archive" || continue
    if ! tailStart=$(symbolOffset "${symbol}Tail") || ! tailSizeWord=$(symbolOffset "${symbol}TailSize"); then
      fail "no symbol ${symbol}Tail or ${symbol}TailSize in __TEXT,__const for the tail of resources/$name"
      continue
    fi
    tailSize=$(bytesAt "$tailSizeWord" 8 | od -An -t u8 | tr -d ' ')
    if [ "$tailSize" -eq 0 ] && ! $payloadChecked; then
      continue  # an archive packed unchecked whose directory does not read: decoded whole first
    fi
    bytesAt "$tailStart" "$tailSize" > "$work/tail"
    reason=$(checkTail "$work/tail" "$work/decoded" 2>&1) ||
      fail "the tail of resources/$name at ${symbol}Tail ($tailSize bytes): $reason"
  done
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
links="only the system libraries docs/release.md lists"
$crossBuild && links="only libSystem and, as a cross-build, the placeholder $placeholder where the error box would be"
tails="each with its recorded tail"
for archive in "${archives[@]}"; do
  hasTail "$archive" || tails="each with its recorded tail but those handed over unchecked as NAME.zip.gz"
done
if [ ${#slices[@]} -eq 1 ]; then
  echo "check-macos-build: $executable is an x86_64 executable for macOS $minimumMacOS and later, carrying every archive of $payload byte for byte once decoded, $tails, and linking $links"
else
  echo "check-macos-build: $executable is a universal executable for macOS $minimumMacOS and later whose x86_64 and arm64 slices each carry the archives of $payload their machines need, byte for byte once decoded, $tails, and link $links"
fi
