#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Small ZIP archives for the tests, written byte by byte so that any field
// can be made wrong on purpose, and the byte patches that damage them in
// chosen ways.
namespace testsupport {

// Creator systems, the upper byte of "version made by".
constexpr std::uint8_t kMsDos = 0;
constexpr std::uint8_t kUnix = 3;
constexpr std::uint8_t kNtfs = 11;
constexpr std::uint8_t kVfat = 14;
constexpr std::uint8_t kMacOs = 19;

// Compression methods.
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// One entry, every field written as given.
struct ZipEntry {
  std::string name{};
  // Deflated when the method is kDeflated; under any other method written as
  // it is, whatever the method says.
  std::string content{};
  std::uint8_t creator = kUnix;
  std::uint32_t attributes = 0100644u << 16;  // external attributes: st_mode bits in the upper half for Unix
  std::uint16_t method = kDeflated;
  std::uint16_t flags = 0;           // general purpose bits; bit 0: encrypted
  std::optional<std::uint32_t> crc{};  // the content's CRC-32 unless given
  std::string trailingData{};          // bytes after the (deflated) content, counted in the compressed size
  std::string extra{};                 // the extra field, in the local header and the central record alike
  // Flag 8: the local header's CRC-32 and sizes are zero and a data
  // descriptor, with its signature, follows the data.
  bool dataDescriptor = false;
};

// Unix entries: a file with its permission bits, a directory, a symbolic link.
ZipEntry File(std::string name, std::string content = "content\n", std::uint32_t mode = 0644,
              std::uint16_t method = kDeflated);
ZipEntry Dir(std::string name, std::uint32_t mode = 0755);
ZipEntry Link(std::string name, std::string target);

// The bytes of an archive holding the entries in this order: local headers
// and data, central directory, end record; no comment, and ZIP64 end records
// only for 65,535 entries or more, as writers add them. Without entries it is
// the end record alone.
std::string MakeZip(const std::vector<ZipEntry>& entries);

// A one-entry archive with ZIP64 records throughout (sizes, offset and end
// records), stored: records it does not need.
std::string MakeZip64(const std::string& name, const std::string& content, std::uint32_t unixMode);

// Offsets of the named entry's central record and local header.
std::size_t CentralRecord(const std::string& image, std::string_view name);
std::size_t LocalHeader(const std::string& image, std::string_view name);
// An extra field block: id, length, data.
std::string ExtraBlock(std::uint16_t id, const std::string& data);
void Put16(std::string& image, std::size_t offset, std::uint16_t value);
void Put32(std::string& image, std::size_t offset, std::uint32_t value);
std::uint32_t Get32(const std::string& image, std::size_t offset);

// Field offsets within the records.
constexpr std::size_t kCentralVersionNeeded = 6;
constexpr std::size_t kCentralFlags = 8;
constexpr std::size_t kCentralMethod = 10;
constexpr std::size_t kCentralCrc = 16;
constexpr std::size_t kCentralCompressedSize = 20;
constexpr std::size_t kCentralSize = 24;
constexpr std::size_t kCentralNameLength = 28;
constexpr std::size_t kCentralExtraLength = 30;
constexpr std::size_t kCentralLocalOffset = 42;
constexpr std::size_t kLocalSignature = 0;
constexpr std::size_t kLocalVersionNeeded = 4;
constexpr std::size_t kLocalFlags = 6;
constexpr std::size_t kLocalMethod = 8;
constexpr std::size_t kLocalCrc = 14;
constexpr std::size_t kLocalCompressedSize = 18;
constexpr std::size_t kLocalSize = 22;
constexpr std::size_t kLocalNameLength = 26;
constexpr std::size_t kLocalExtraLength = 28;

// Marks the named entry as one whose CRC-32 and sizes follow its data, as a
// streaming writer does: the flag in both records, the local fields zeroed.
// No descriptor is written, so the reader refuses the entry once it has
// checked everything else: for the cases that fail before that.
void WithDataDescriptor(std::string& image, const std::string& name);

std::span<const std::uint8_t> Bytes(const std::string& image);

}  // namespace testsupport
