/*
 * Builds a ZIP archive in memory for the tests. Each pass of the loop appends an entry's local
 * header, name and raw content to the output, and its central directory record to a second string,
 * which goes out after the last entry. Nothing checks the fields, so contradictory entries are
 * written too.
 */
#include "zip_writer.h"

#include <zlib.h>

namespace testsupport {
namespace {

void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

// The low half goes first, which makes the result little-endian: 0x04034b50 becomes the bytes 50
// 4b 03 04.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    // Taken before the local header is appended, since the directory must point at its first byte.
    // An entry "a" with content "x" takes 30 + 1 + 1 bytes, so the next offset is 32.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = entry.crc.value_or(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size()))));
    const auto size = static_cast<std::uint32_t>(entry.content.size());
    const auto nameLength = static_cast<std::uint32_t>(entry.name.size());
    constexpr std::uint32_t kDosTime = 0;
    // Years count from 1980, so this is 1 June 2023.
    constexpr std::uint32_t kDosDate = (43 << 9) | (6 << 5) | 1;

    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, nameLength);
    put16(out, 0);
    out += entry.name;
    out += entry.content;

    put32(directory, 0x02014b50);
    put16(directory, (std::uint32_t{entry.creator} << 8) | 30);
    put16(directory, 20);
    put16(directory, entry.flags);
    put16(directory, entry.method);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, nameLength);
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, entry.unixMode << 16);
    put32(directory, offset);
    directory += entry.name;
  }
  const auto directoryOffset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directoryOffset);
  put16(out, 0);
  return out;
}

}  // namespace testsupport
