#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One entry of a hand-made ZIP archive. The content is written as it is,
// whatever the method says, so that any field can be made wrong on purpose.
struct ZipEntry {
  ZipEntry(std::string entryName, std::string entryContent, std::uint32_t mode)
      : name(std::move(entryName)), content(std::move(entryContent)), unixMode(mode) {}

  std::string name;
  std::string content;
  std::uint32_t unixMode = 0100644;  // type and permission bits, upper 16 bits of the attributes
  std::uint8_t creator = 3;          // Unix
  std::uint16_t method = 0;          // stored
  std::uint16_t flags = 0;           // bit 0: encrypted
  std::optional<std::uint32_t> crc;  // the content's CRC-32 unless given
};

inline ZipEntry Directory(std::string name, std::uint32_t mode = 0755) { return {std::move(name), "", 040000 | mode}; }
inline ZipEntry File(std::string name, std::string content = "content\n", std::uint32_t mode = 0644) {
  return {std::move(name), std::move(content), 0100000 | mode};
}
inline ZipEntry Symlink(std::string name, std::string target) { return {std::move(name), std::move(target), 0120755}; }

// The bytes of a ZIP archive holding the entries in this order: local
// headers and data, central directory, end record; no extra fields, comment,
// data descriptors or ZIP64 records.
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace testsupport
