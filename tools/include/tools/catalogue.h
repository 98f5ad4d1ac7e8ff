#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tools {

// One archive of the payload: its catalogue name ("resources/launcher-v2.zip"),
// the file holding its stored gzip member and, when the build recorded one,
// the file holding its tail (see WriteTailFile); empty when none.
struct CatalogueEntry {
  std::string name;
  std::string memberPath;
  std::string tailPath;
};

// The symbol of a stored member, made from the catalogue name's last element:
// "_resources" followed by each run of letters and digits with its first
// letter capitalised ("launcher-v2-arm64.zip" -> "_resourcesLauncherV2Arm64Zip").
std::string MemberSymbol(std::string_view catalogueName);

// The assembly source that places the members in the read-only data with
// .incbin, for ELF and Mach-O objects alike; beside each member symbol a
// 64-bit "<symbol>Size" holds its length, and where a tail file is given,
// "<symbol>Tail" and "<symbol>TailSize" hold that file's bytes and length. It includes platform/slice.h: each
// launcher goes only into the slices its machines run, and an arm64 slice of a
// payload without an arm64 launcher fails to assemble when PAYLOAD_CHECKED is
// defined.
common::Result<std::string> GenerateAssembly(const std::vector<CatalogueEntry>& entries);

// The C++ source of the catalogue `_bindata`, one entry per member with its
// tail, with the assembly's slice conditions.
common::Result<std::string> GenerateCatalogue(const std::vector<CatalogueEntry>& entries);

// Writes the tail file of an archive the build packs: the archive's size (8
// bytes, little-endian), then its last bytes from where the installer's
// reading of its central directory begins. An empty file when the directory
// does not read (an archive embedded unchecked): the installer then decodes
// the archive whole before it extracts it.
common::Error WriteTailFile(const std::string& path, std::string_view archive);

}  // namespace tools
