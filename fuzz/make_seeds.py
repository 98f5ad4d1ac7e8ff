#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus, each seed named after the hazard it holds.

    fuzz/make_seeds.py [OUTDIR]     (default: fuzz/corpus beside this script)

OUTDIR/extraction and OUTDIR/reading hold ZIP images, OUTDIR/member gzip
streams and OUTDIR/containment entry names (a NUL byte, then a link target). The output
is deterministic, so the checked-in corpus can be remade and compared.
"""

import os
import struct
import sys
import zlib

S_IFREG, S_IFDIR, S_IFLNK = 0o100000, 0o040000, 0o120000
UNIX, MSDOS = 3, 0
STORED, DEFLATED = 0, 8
DATA_DESCRIPTOR = 0x0008


def deflate(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


class Entry:
    def __init__(self, name, content=b"", mode=0o644, kind=S_IFREG, method=DEFLATED, creator=UNIX,
                 attributes=None, descriptor=False, trailing=b"", local_flags=None, local_version=20,
                 extra=b"", disk=0, gap=b"", descriptor_values=None, local_values=None):
        self.name = name.encode() if isinstance(name, str) else name
        self.content = content.encode() if isinstance(content, str) else content
        self.method = method
        self.creator = creator
        self.attributes = (kind | mode) << 16 if attributes is None else attributes
        self.descriptor = descriptor
        self.trailing = trailing  # bytes after the data, counted in the compressed size
        self.local_flags = local_flags  # the local header's flags when they differ from the central record's
        self.local_version = local_version  # the local header's "version needed"
        self.extra = extra  # the extra field, in the local header and the central record alike
        self.disk = disk  # the central record's disk number start
        self.gap = gap  # bytes before the local header that belong to no entry
        self.descriptor_values = descriptor_values  # the data descriptor's CRC-32 and sizes when they differ
        self.local_values = local_values  # the local header's CRC-32 and sizes when they differ


def file(name, content="content\n", mode=0o644, method=DEFLATED):
    return Entry(name, content, mode, S_IFREG, method)


def directory(name, mode=0o755):
    return Entry(name, b"", mode, S_IFDIR, STORED)


def link(name, target):
    return Entry(name, target, 0o755, S_IFLNK, STORED)


def end_record(count, size, offset, comment=b"", disk=0):
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, count, count, size, offset, len(comment)) + comment


def make_zip(entries, comment=b"", prefix=b"", disk=0):
    """Local headers and data, the central directory, the end record."""
    out = bytearray(prefix)
    directory_records = bytearray()
    for entry in entries:
        out += entry.gap
        offset = len(out)
        data = (deflate(entry.content) if entry.method == DEFLATED else entry.content) + entry.trailing
        crc = zlib.crc32(entry.content)
        flags = DATA_DESCRIPTOR if entry.descriptor else 0
        local_flags = flags if entry.local_flags is None else entry.local_flags
        local = (0, 0, 0) if entry.descriptor else (crc, len(data), len(entry.content))
        if entry.local_values is not None:
            local = entry.local_values
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, entry.local_version, local_flags, entry.method, 0, 0x21,
                           *local, len(entry.name), len(entry.extra))
        out += entry.name + entry.extra + data
        if entry.descriptor:
            values = (crc, len(data), len(entry.content)) if entry.descriptor_values is None else entry.descriptor_values
            out += struct.pack("<IIII", 0x08074B50, *values)
        directory_records += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, entry.creator << 8 | 30, 20, flags,
                                         entry.method, 0, 0x21, crc, len(data), len(entry.content),
                                         len(entry.name), len(entry.extra), 0, entry.disk, 0, entry.attributes,
                                         offset)
        directory_records += entry.name + entry.extra
    directory_offset = len(out)
    out += directory_records
    out += end_record(len(entries), len(directory_records), directory_offset, comment, disk)
    return bytes(out)


def make_zip64(name, content, mode=0o644, extensible=b""):
    """One stored entry with ZIP64 records throughout: sizes, offset and end records; the ZIP64 end record
    followed by `extensible` as its extensible data."""
    name = name.encode()
    content = content.encode()
    crc = zlib.crc32(content)
    out = bytearray()
    out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, STORED, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                       len(name), 20)
    out += name + struct.pack("<HHQQ", 1, 16, len(content), len(content)) + content
    directory_offset = len(out)
    out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, UNIX << 8 | 45, 45, 0, STORED, 0, 0x21, crc,
                       0xFFFFFFFF, 0xFFFFFFFF, len(name), 28, 0, 0, 0, (S_IFREG | mode) << 16, 0xFFFFFFFF)
    out += name + struct.pack("<HHQQQ", 1, 24, len(content), len(content), 0)
    directory_size = len(out) - directory_offset
    end64 = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44 + len(extensible), UNIX << 8 | 45, 45, 0, 0, 1, 1,
                       directory_size, directory_offset) + extensible
    out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return bytes(out)


def gap_before_end_record(image, count):
    """The image with `count` bytes between its central directory and its end record."""
    return image[:-22] + b"\0" * count + image[-22:]


def zip64_end_record_disagreeing():
    """ZIP64 records whose end record, not saturated, repeats the count and size but gives another offset."""
    image = bytearray(make_zip64("big/file", "zip64 content", 0o640))
    directory_offset = image.find(b"PK\x01\x02")
    directory_size = image.find(b"PK\x06\x06") - directory_offset
    struct.pack_into("<HHII", image, len(image) - 22 + 8, 1, 1, directory_size, 0)
    return bytes(image)


def overlapping_entries():
    """Two central records sharing one local header and its data."""
    image = bytearray(make_zip([file("a", "same"), file("b", "same")]))
    directory_offset = struct.unpack_from("<I", image, len(image) - 6)[0]
    first_record_size = 46 + 1
    struct.pack_into("<I", image, directory_offset + first_record_size + 42, 0)
    return bytes(image)


FRAMEWORK = [
    directory("Core.framework/", 0o700),
    link("Core.framework/Core", "Versions/Current/Core"),
    link("Core.framework/Resources", "Versions/Current/Resources"),
    directory("Core.framework/Versions/", 0o700),
    link("Core.framework/Versions/Current", "A"),
    directory("Core.framework/Versions/A/", 0o700),
    file("Core.framework/Versions/A/Core", "binary", 0o700),
    directory("Core.framework/Versions/A/Resources/", 0o700),
    file("Core.framework/Versions/A/Resources/Info.plist", "plist", 0o600),
]

EXTRACTION = {
    "dot_dot_name.zip": make_zip([directory("a/"), file("a/../../outside.txt", "evil"), file("../beside.txt")]),
    "absolute_name.zip": make_zip([file("/tmp/absolute-name-seed.txt", "evil")]),
    "name_of_the_target_directory.zip": make_zip([directory("a/"), file("a/..", "evil")]),
    "chained_links.zip": make_zip([
        directory("dir/"), link("one", "two"), link("two", "dir"), link("dir/up", ".."),
        link("B", "."), directory("sub/"), link("sub/l", "../B/../outside"), file("one/up/through", "x"),
    ]),
    "link_then_file_through_it.zip": make_zip([
        directory("d/"), link("inside", "d"), file("inside/f", "through an inside link"),
        link("out", ".."), file("out/escaped", "evil"),
    ]),
    "link_in_a_directory_reached_through_a_link.zip": make_zip([
        link("B", "."), link("B/l", "../outside"), file("B/l/escaped", "evil"),
    ]),
    "fake_end_record_in_comment.zip": make_zip([file("f", "content")], comment=end_record(0, 0, 0)),
    "fake_end_record_inside_comment.zip": make_zip([file("f", "content")], comment=end_record(0, 0, 0) + b" note"),
    "overlapping_entries.zip": overlapping_entries(),
    "zip64.zip": make_zip64("big/file", "zip64 content", 0o640),
    "framework_aliases.zip": make_zip(FRAMEWORK),
    "valid_tree_with_modes.zip": make_zip([
        directory("bin/"), file("bin/tool", "#!/bin/sh\n", 0o755, STORED), file("bin/setuid", "x", 0o4755),
        directory("doc/", 0o700), file("doc/readme", "read me " * 40, 0o600), file("licence", "text", 0o444),
    ]),
    "valid_empty.zip": end_record(0, 0, 0),
    "valid_msdos_entries.zip": make_zip([
        Entry("dos/", b"", method=STORED, creator=MSDOS, attributes=0x10),
        Entry("dos/readonly.txt", b"read only", creator=MSDOS, attributes=0x21),
        Entry("other-creator", b"no bits", creator=6, attributes=0o100755 << 16),
    ]),
    "valid_data_descriptors.zip": make_zip([
        Entry("streamed", b"streamed text", descriptor=True),
        Entry("streamed-stored", b"stored text", method=STORED, descriptor=True),
    ]),
    "directory_gap_before_end_record.zip": gap_before_end_record(make_zip([file("f", "content")]), 64),
    "zip64_end_record_disagreeing.zip": zip64_end_record_disagreeing(),
    "local_header_flags_differ.zip": make_zip([
        file("first", "1"), Entry("utf8-in-the-local-header-only", b"flags", local_flags=0x0800),
    ]),
    "local_header_version_differs.zip": make_zip([Entry("f", b"version", local_version=45)]),
    "bytes_after_deflate_stream.zip": make_zip([Entry("f", b"deflated " * 8, trailing=b"hidden")]),
}


def central_record(name, content, offset, mode=0o644):
    """The central record of a stored Unix file whose local header is at offset."""
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, UNIX << 8 | 30, 20, 0, STORED, 0, 0x21,
                       zlib.crc32(content), len(content), len(content), len(name), 0, 0, 0, 0,
                       (S_IFREG | mode) << 16, offset) + name


def local_record(name, content):
    """The local header and data of a stored file."""
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, STORED, 0, 0x21, zlib.crc32(content), len(content),
                       len(content), len(name), 0) + name + content


def second_end_record_in_comment():
    """The end record's comment holds a second directory, naming another file at the first one's data, and
    a second end record, which ends the image: a reader searching backwards finds that one first."""
    image = make_zip([file("f", "content", method=STORED)])
    comment_start = len(image)
    record = central_record(b"g", b"content", 0)
    comment = record + end_record(1, len(record), comment_start)
    return image[:-2] + struct.pack("<H", len(comment)) + comment


def zip64_extensible_data():
    """A ZIP64 end record whose extensible data holds a second directory, naming another file."""
    return make_zip64("zip64-file", "zip64 content", extensible=central_record(b"hidden", b"zip64 content", 0))


def entry_inside_another():
    """A stored entry whose data is a whole local entry, which a second central record names; the second
    entry's own local header is left between them, belonging to no entry."""
    inner = b"inner content"
    image = bytearray(make_zip([file("a", local_record(b"b", inner), method=STORED), file("b", inner, method=STORED)]))
    directory_offset = struct.unpack_from("<I", image, len(image) - 6)[0]
    struct.pack_into("<I", image, directory_offset + 46 + 1 + 42, 30 + 1)
    return bytes(image)


def unicode_extra(identifier, crc, text):
    """A Unicode Path (0x7075) or Unicode Comment (0x6375) extra field: version 1, the CRC-32 of what it
    replaces, the UTF-8 text."""
    return struct.pack("<HHBI", identifier, 5 + len(text), 1, crc) + text


def zip64_sizes(size):
    """A ZIP64 extra field with both sizes, for an entry whose 32-bit sizes hold them already."""
    return struct.pack("<HHQQ", 1, 16, size, size)


VALID_TREE = [
    directory("bin/"),
    file("bin/tool", "#!/bin/sh\necho tool\n", 0o755, STORED),
    link("bin/current", "tool"),
    directory("share/"),
    directory("share/doc/", 0o700),
    file("share/doc/readme", "read me " * 40, 0o600),
    file("share/data", bytes(range(256)) * 4, 0o640),
    file("licence", "text", 0o444),
]

READING = {
    "valid_tree.zip": make_zip(VALID_TREE),
    "valid_framework_aliases.zip": make_zip(FRAMEWORK),
    "valid_data_descriptors.zip": make_zip([
        directory("streams/"),
        Entry("streams/deflated", b"streamed text " * 8, descriptor=True),
        Entry("streams/stored", b"stored text", method=STORED, descriptor=True),
    ]),
    "valid_one_file.zip": make_zip([file("file", "content\n")]),
    "valid_empty.zip": end_record(0, 0, 0),
    "archive_comment.zip": make_zip(VALID_TREE[:2], comment=b"built by hand"),
    "end_record_signature_in_comment.zip": make_zip(VALID_TREE[:2], comment=b"PK\x05\x06 in a comment"),
    "second_end_record_in_comment.zip": second_end_record_in_comment(),
    "gap_between_entries.zip": make_zip([file("a", "first"), Entry("b", b"second", gap=b"\0" * 16)]),
    "gap_holding_an_entry.zip": make_zip([
        file("a", "first"), Entry("b", b"second", gap=local_record(b"hidden", b"only a forward scan sees this")),
    ]),
    "prefix_before_first_entry.zip": make_zip([file("a", "first")], prefix=b"#!/bin/sh\nexit 0\n"),
    "overlapping_entries.zip": overlapping_entries(),
    "entry_inside_another_entrys_data.zip": entry_inside_another(),
    "zip64_not_needed.zip": make_zip64("zip64-file", "zip64 content"),
    "zip64_extensible_data.zip": zip64_extensible_data(),
    "zip64_fields_not_saturated.zip": make_zip([
        Entry("sized", b"stored", method=STORED, extra=zip64_sizes(6)),
    ]),
    "unicode_path_extra_field.zip": make_zip([
        file("a", "first"),
        Entry("b", b"renamed", extra=unicode_extra(0x7075, zlib.crc32(b"b"), b"other")),
    ]),
    "unicode_comment_extra_field.zip": make_zip([
        Entry("a", b"commented", extra=unicode_extra(0x6375, zlib.crc32(b""), b"a comment")),
    ]),
    "disk_number_of_an_entry.zip": make_zip([file("a", "first"), Entry("b", b"on disk 1", disk=1)]),
    "disk_number_of_the_end_record.zip": make_zip([file("a", "first")], disk=1),
    "data_descriptor_differing.zip": make_zip([
        Entry("streamed", b"streamed text", method=STORED, descriptor=True,
              descriptor_values=(zlib.crc32(b"other text"), 13, 13)),
    ]),
    "data_descriptor_sizes_differing.zip": make_zip([
        Entry("streamed", b"streamed text", descriptor=True, descriptor_values=(zlib.crc32(b"streamed text"), 1, 1)),
    ]),
    "local_sizes_under_flag_8.zip": make_zip([
        Entry("streamed", b"streamed text", method=STORED, descriptor=True,
              local_values=(zlib.crc32(b"streamed text"), 5, 5)),
    ]),
    "nul_in_names.zip": make_zip([
        directory(b"..\0/"), directory(b"..\0/..\0/"), directory(b"..\0/..\0/..\0/"),
        directory(b"..\0/..\0/..\0/LaunchAgents/"),
        file(b"..\0/..\0/..\0/LaunchAgents/agent.plist", "<plist/>"),
    ]),
    "control_character_in_name.zip": make_zip([file(b"notes\nCRITICAL a line of its own", "x")]),
    "delete_character_in_name.zip": make_zip([file(b"notes\x7f", "x")]),
    "nul_in_link_target.zip": make_zip([directory("d/"), link("l", b"d\0/../../x")]),
    "control_character_in_link_target.zip": make_zip([directory("d/"), link("l", b"d\x1b")]),
}


def gzip_member(content, flags=0, extra=b"", name=b"", comment=b"", level=9):
    """One gzip member as the build writes them (modification time 0, OS 255), optional fields as asked."""
    header = bytearray(struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, flags, 0, 2, 255))
    if flags & 0x04:
        header += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        header += name + b"\0"
    if flags & 0x10:
        header += comment + b"\0"
    if flags & 0x02:
        header += struct.pack("<H", zlib.crc32(bytes(header)) & 0xFFFF)
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    data = compressor.compress(content) + compressor.flush()
    return bytes(header) + data + struct.pack("<II", zlib.crc32(content), len(content))


TEXT = b"The launcher and its bootstrapper, compressed once more.\n" * 20

MEMBER = {
    "single_member.gz": gzip_member(TEXT),
    "two_members.gz": gzip_member(TEXT[:300]) + gzip_member(TEXT[300:]),
    "every_header_field.gz": gzip_member(TEXT, flags=0x1E, extra=b"XY\x02\x00ab", name=b"launcher-v2.zip",
                                         comment=b"a comment"),
    "stored_blocks.gz": gzip_member(TEXT, level=0),
    "empty_content.gz": gzip_member(b""),
    "zip_archive.gz": gzip_member(make_zip(FRAMEWORK)),
}

CONTAINMENT = {
    "framework_alias": b"Core.framework/Versions/Current\0A",
    "framework_resources_alias": b"Core.framework/Resources\0Versions/Current/Resources",
    "link_to_the_top_directory": b"a/top\0..",
    "dot_dot_name": b"a/../../x",
    "absolute_name": b"/etc/hosts",
    "name_of_the_target_directory": b"a/..",
    "absolute_target": b"l\0/etc",
    "climb_after_a_name": b"l\0a/../a/f",
    "target_leading_out": b"a/up\0../../x",
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    for folder, seeds in (("extraction", EXTRACTION), ("member", MEMBER), ("containment", CONTAINMENT),
                          ("reading", READING)):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        for name, content in seeds.items():
            with open(os.path.join(root, folder, name), "wb") as out:
                out.write(content)


if __name__ == "__main__":
    main()
