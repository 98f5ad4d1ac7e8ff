#!/usr/bin/env bash
# Fails on any arm64 instruction that reads or writes x18 (or w18, its low
# half) in the objects given: macOS reserves x18, the platform register, and
# may change it at any time, so code in the arm64 slice must leave it alone.
# CI runs it on the arm64 slice's ISA-L objects, the ones hand-written in
# assembly among them (libisal.a of the macos-universal-arm64 build), after
# it has shown that an object that writes x18 fails it.
# Usage: scripts/check-arm64-x18.sh OBJECT_OR_ARCHIVE...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 OBJECT_OR_ARCHIVE..." >&2; exit 2; }

status=0
for file in "$@"; do
  if ! listing=$(llvm-objdump --disassemble --no-show-raw-insn --triple=arm64-apple-macos "$file" 2>&1); then
    echo "check-arm64-x18: llvm-objdump cannot disassemble $file: $listing" >&2
    status=1
    continue
  fi
  # The instructions: "address: mnemonic operands", symbol names in <...>
  # (which may contain anything) taken off.
  instructions=$(sed -nE 's/^ *[0-9a-f]+:[[:space:]]+//p' <<<"$listing" | sed -E 's/<[^>]*>//g')
  count=$(grep -c . <<<"$instructions" || true)
  if [ "$count" -eq 0 ]; then
    echo "check-arm64-x18: $file holds no arm64 instruction" >&2
    status=1
    continue
  fi
  if offending=$(grep -nE '(^|[^[:alnum:]_])[xw]18([^[:alnum:]_]|$)' <<<"$instructions"); then
    echo "check-arm64-x18: $file: $(wc -l <<<"$offending") instructions read or write x18, which macOS reserves:" >&2
    head -n 20 <<<"$offending" >&2
    status=1
  else
    echo "check-arm64-x18: $file: none of its $count instructions reads or writes x18"
  fi
done
exit "$status"
