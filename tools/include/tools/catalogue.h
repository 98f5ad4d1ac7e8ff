#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tools {

// One archive of the payload: its catalogue name ("resources/launcher-v2.zip")
// and the file holding its stored gzip member.
struct CatalogueEntry {
  std::string name;
  std::string memberPath;
};

// The symbol of a stored member, made from the catalogue name's last element:
// "_resources" followed by each run of letters and digits with its first
// letter capitalised ("launcher-v2-arm64.zip" -> "_resourcesLauncherV2Arm64Zip").
std::string MemberSymbol(std::string_view catalogueName);

// The assembly source that places the members in the read-only data with
// .incbin, for ELF and Mach-O objects alike; beside each member symbol a
// 64-bit "<symbol>Size" holds its length. It includes platform/slice.h: each
// launcher goes only into the slices its machines run, and an arm64 slice of a
// payload without an arm64 launcher fails to assemble when PAYLOAD_CHECKED is
// defined.
common::Result<std::string> GenerateAssembly(const std::vector<CatalogueEntry>& entries);

// The C++ source of the catalogue `_bindata` and one loader per member, with
// the assembly's slice conditions.
common::Result<std::string> GenerateCatalogue(const std::vector<CatalogueEntry>& entries);

}  // namespace tools
