#!/usr/bin/env python3
"""Drops the local absolute symbols from a 64-bit Mach-O object file, in place.

The assemblers write one for every constant an assembly source defines with
equ or set (nasm for the pinned ISA-L's x86_64 code, some 1,700 of them; Zig's
clang for its aarch64 code), and Zig's linker refuses any absolute symbol. No
link needs a local one: the assembler has already put the constants' values
into the code. Every other symbol stays, each relocation
renumbered to its symbol's new place; a relocation that names a dropped
symbol, or an absolute symbol that is global, stops with an error.
Usage: macho-drop-absolute-symbols.py OBJECT
"""
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_SEGMENT_64, LC_SYMTAB, LC_DYSYMTAB = 0x19, 0x2, 0xB
N_STAB, N_TYPE, N_EXT, N_ABS = 0xE0, 0x0E, 0x01, 0x02
R_EXTERN = 1 << 27


def main(path):
    data = bytearray(open(path, "rb").read())
    magic, _, _, _, ncmds = struct.unpack_from("<5I", data, 0)
    if magic != MH_MAGIC_64:
        sys.exit(f"{path}: not a 64-bit little-endian Mach-O file")
    sections, symtab, dysymtab = [], None, None
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, offset)
        if cmd == LC_SEGMENT_64:
            nsects = struct.unpack_from("<I", data, offset + 64)[0]
            sections += [offset + 72 + 80 * i for i in range(nsects)]
        elif cmd == LC_SYMTAB:
            symtab = offset
        elif cmd == LC_DYSYMTAB:
            dysymtab = offset
        offset += size
    if symtab is None:
        return
    symoff, nsyms = struct.unpack_from("<2I", data, symtab + 8)
    entries = [bytes(data[symoff + 16 * i:symoff + 16 * (i + 1)]) for i in range(nsyms)]

    def absolute(entry):
        kind = entry[4]
        return not kind & N_STAB and kind & N_TYPE == N_ABS

    for entry in entries:
        if absolute(entry) and entry[4] & N_EXT:
            sys.exit(f"{path}: a global absolute symbol, which Zig's linker refuses and no local can stand for")
    kept = [i for i, entry in enumerate(entries) if not absolute(entry)]
    if len(kept) == nsyms:
        return
    newIndex = {old: new for new, old in enumerate(kept)}

    for section in sections:
        reloff, nreloc = struct.unpack_from("<2I", data, section + 56)
        for r in range(nreloc):
            at = reloff + 8 * r + 4
            info = struct.unpack_from("<I", data, at)[0]
            if info & R_EXTERN:
                old = info & 0xFFFFFF
                if old not in newIndex:
                    sys.exit(f"{path}: a relocation names the absolute symbol {old}")
                struct.pack_into("<I", data, at, (info & ~0xFFFFFF) | newIndex[old])

    table = b"".join(entries[i] for i in kept)
    data[symoff:symoff + 16 * nsyms] = table + bytes(16 * nsyms - len(table))
    struct.pack_into("<I", data, symtab + 12, len(kept))
    if dysymtab is not None:
        # The local, defined external and undefined symbols' ranges, each
        # moved back by the dropped symbols before it.
        fields = list(struct.unpack_from("<6I", data, dysymtab + 8))
        dropped = lambda below: sum(1 for i in range(below) if i not in newIndex)
        for first in (0, 2, 4):
            start, count = fields[first], fields[first + 1]
            fields[first], fields[first + 1] = start - dropped(start), count - (dropped(start + count) - dropped(start))
        struct.pack_into("<6I", data, dysymtab + 8, *fields)
    open(path, "wb").write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
