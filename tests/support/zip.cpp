/*
 * Builds ZIP images in memory field by field, and finds and overwrites single fields in them.
 * MakeZip writes local records to the image and central records to a second buffer in one pass,
 * then joins the two and adds the end records. MakeZip64 writes a one-entry image that keeps its
 * sizes and offset in ZIP64 fields. The finders return record offsets, to which a caller adds a
 * field's position; patching never changes the image's length, so offsets found earlier stay
 * valid.
 */
#include "testsupport/zip.h"

#include <zlib.h>

#include <stdexcept>

namespace testsupport {
namespace {

// ZIP stores numbers low byte first, whatever the host's order. The wider versions build on this
// one, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void append16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void append32(std::string& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value));
  append16(out, static_cast<std::uint16_t>(value >> 16));
}
void append64(std::string& out, std::uint64_t value) {
  append32(out, static_cast<std::uint32_t>(value));
  append32(out, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t crc32Of(const std::string& content) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

// Raw deflate data, as ZIP entries hold it.
std::string deflated(const std::string& content) {
  z_stream stream{};
  // Negative window bits make zlib leave out its own header and checksum, which a ZIP entry does
  // not have.
  if (::deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(::deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = ::deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  ::deflateEnd(&stream);
  // Checked only after deflateEnd, so that zlib's state is released on failure too.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// All entries carry one time: 2023-06-01 00:00:00.
constexpr std::uint16_t kDosTime = 0;
// The year counts from 1980: 43 is 2023, and the whole value is 0x56C1.
constexpr std::uint16_t kDosDate = (43 << 9) | (6 << 5) | 1;
constexpr std::uint16_t kVersionMadeBy = 30;  // 3.0, beside the creator system
constexpr std::uint16_t kVersionNeeded = 20;

// Returns the offset of the first matching record, not of the name in it. The signature's bytes
// may also turn up inside entry data, so a hit counts only if the name matches too.
std::size_t findRecord(const std::string& image, std::string_view signature, std::size_t nameOffset,
                       std::size_t lengthOffset, std::string_view name) {
  for (std::size_t at = image.find(signature); at != std::string::npos; at = image.find(signature, at + 1)) {
    if (at + nameOffset > image.size()) break;
    const auto length = static_cast<std::size_t>(static_cast<std::uint8_t>(image[at + lengthOffset]) |
                                                 static_cast<std::uint8_t>(image[at + lengthOffset + 1]) << 8);
    // compare stops at the image's end, so a recorded length running past it could still match a
    // shorter name; comparing the lengths rules that out.
    if (image.compare(at + nameOffset, length, name) == 0 && length == name.size()) return at;
  }
  throw std::runtime_error("no record for " + std::string(name));
}

}  // namespace

// The Unix mode goes in the upper 16 bits of the external attributes, together with the file type:
// mode 0644 gives 0100644 << 16, or 0x81A40000.
ZipEntry File(std::string name, std::string content, std::uint32_t mode, std::uint16_t method) {
  return {.name = std::move(name), .content = std::move(content), .attributes = (0100000u | mode) << 16,
          .method = method};
}

ZipEntry Dir(std::string name, std::uint32_t mode) {
  return {.name = std::move(name), .attributes = (0040000u | mode) << 16, .method = kStored};
}

ZipEntry Link(std::string name, std::string target) {
  return {.name = std::move(name), .content = std::move(target), .attributes = 0120755u << 16};
}

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    // A given CRC replaces the computed one in every record, so an entry can carry a checksum that
    // its content does not have.
    const std::uint32_t crc = entry.crc.value_or(crc32Of(entry.content));
    // Trailing data counts towards the compressed size, but not towards the size or the computed
    // CRC, which cover the content alone.
    const std::string data = (entry.method == kDeflated ? deflated(entry.content) : entry.content) + entry.trailingData;
    const auto size = static_cast<std::uint32_t>(entry.content.size());
    const auto compressedSize = static_cast<std::uint32_t>(data.size());
    const auto nameLength = static_cast<std::uint16_t>(entry.name.size());
    const std::uint16_t flags = entry.flags | (entry.dataDescriptor ? 0x0008 : 0);

    // The fields both records hold, from "version needed" to the extra
    // field's length.
    auto appendShared = [&](std::string& record, bool local) {
      // With a data descriptor, the local header has zeros for the CRC and sizes, and the real
      // values follow the data; the central record keeps them in either case.
      const bool deferred = local && entry.dataDescriptor;
      append16(record, kVersionNeeded);
      append16(record, flags);
      append16(record, entry.method);
      append16(record, kDosTime);
      append16(record, kDosDate);
      append32(record, deferred ? 0 : crc);
      append32(record, deferred ? 0 : compressedSize);
      append32(record, deferred ? 0 : size);
      append16(record, nameLength);
      append16(record, static_cast<std::uint16_t>(entry.extra.size()));
    };

    append32(out, 0x04034b50);
    appendShared(out, true);
    out += entry.name;
    out += entry.extra;
    out += data;
    if (entry.dataDescriptor) {
      append32(out, 0x08074b50);
      append32(out, crc);
      append32(out, compressedSize);
      append32(out, size);
    }

    append32(directory, 0x02014b50);
    append16(directory, static_cast<std::uint16_t>(entry.creator << 8 | kVersionMadeBy));
    appendShared(directory, false);
    append16(directory, 0);  // comment
    append16(directory, 0);  // disk
    append16(directory, 0);  // internal attributes
    append32(directory, entry.attributes);
    append32(directory, offset);
    directory += entry.name;
    directory += entry.extra;
  }
  const auto directoryOffset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // A count that 16 bits do not hold is the ZIP64 end record's.
  const bool zip64 = entries.size() >= 0xFFFF;
  if (zip64) {
    const std::uint64_t end64Offset = out.size();
    append32(out, 0x06064b50);  // ZIP64 end record
    // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    append64(out, 44);
    append16(out, kUnix << 8 | 45);
    append16(out, 45);
    append32(out, 0);  // disk
    append32(out, 0);  // disk with the directory
    append64(out, entries.size());
    append64(out, entries.size());
    append64(out, directory.size());
    append64(out, directoryOffset);
    append32(out, 0x07064b50);  // its locator
    append32(out, 0);
    append64(out, end64Offset);
    append32(out, 1);
  }
  const auto count = static_cast<std::uint16_t>(zip64 ? 0xFFFF : entries.size());
  append32(out, 0x06054b50);
  append16(out, 0);  // disk
  append16(out, 0);  // disk with the directory
  append16(out, count);
  append16(out, count);
  append32(out, static_cast<std::uint32_t>(directory.size()));
  append32(out, directoryOffset);
  append16(out, 0);  // comment
  return out;
}

std::string MakeZip64(const std::string& name, const std::string& content, std::uint32_t unixMode) {
  const std::uint32_t crc = crc32Of(content);
  const auto nameLength = static_cast<std::uint16_t>(name.size());
  std::string out;
  append32(out, 0x04034b50);  // local header
  append16(out, 45);
  append16(out, 0);
  append16(out, kStored);
  append32(out, 0);  // time, date
  append32(out, crc);
  // The saturated value sends a reader to the ZIP64 extra field for the sizes, however small they
  // are.
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, nameLength);
  // A 4-byte block header plus two 8-byte sizes.
  append16(out, 20);
  out += name;
  append16(out, 0x0001);
  append16(out, 16);
  append64(out, content.size());
  append64(out, content.size());
  out += content;

  const std::uint64_t directoryOffset = out.size();
  append32(out, 0x02014b50);  // central record
  append16(out, kUnix << 8 | 45);
  append16(out, 45);
  append16(out, 0);
  append16(out, kStored);
  append32(out, 0);
  append32(out, crc);
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, nameLength);
  // The 20 bytes of the local block plus 8 for the local header's offset, which is saturated in
  // this record too.
  append16(out, 28);
  append16(out, 0);  // comment
  append16(out, 0);  // disk
  append16(out, 0);  // internal attributes
  append32(out, (0100000u | unixMode) << 16);
  append32(out, 0xFFFFFFFF);
  out += name;
  append16(out, 0x0001);
  append16(out, 24);
  append64(out, content.size());
  append64(out, content.size());
  append64(out, 0);  // local header offset
  const std::uint64_t directorySize = out.size() - directoryOffset;

  const std::uint64_t end64Offset = out.size();
  append32(out, 0x06064b50);  // ZIP64 end record
  append64(out, 44);
  append16(out, kUnix << 8 | 45);
  append16(out, 45);
  append32(out, 0);
  append32(out, 0);
  append64(out, 1);
  append64(out, 1);
  append64(out, directorySize);
  append64(out, directoryOffset);
  append32(out, 0x07064b50);  // its locator
  append32(out, 0);
  append64(out, end64Offset);
  append32(out, 1);
  append32(out, 0x06054b50);  // end record, every field saturated
  append16(out, 0);
  append16(out, 0);
  append16(out, 0xFFFF);
  append16(out, 0xFFFF);
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, 0);
  return out;
}

// The name follows the 46 fixed bytes of a central record; a local header has 30.
std::size_t CentralRecord(const std::string& image, std::string_view name) {
  return findRecord(image, std::string_view("PK\x01\x02", 4), 46, kCentralNameLength, name);
}

std::size_t LocalHeader(const std::string& image, std::string_view name) {
  return findRecord(image, std::string_view("PK\x03\x04", 4), 30, kLocalNameLength, name);
}

std::string ExtraBlock(std::uint16_t id, const std::string& data) {
  std::string block;
  append16(block, id);
  append16(block, static_cast<std::uint16_t>(data.size()));
  return block + data;
}

void Put16(std::string& image, std::size_t offset, std::uint16_t value) {
  image[offset] = static_cast<char>(value & 0xFF);
  image[offset + 1] = static_cast<char>(value >> 8);
}

void Put32(std::string& image, std::size_t offset, std::uint32_t value) {
  Put16(image, offset, static_cast<std::uint16_t>(value));
  Put16(image, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// Goes from the highest byte down. The cast to an unsigned byte keeps values from 0x80 up from
// spreading their sign into the bits above.
std::uint32_t Get32(const std::string& image, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(image[offset + i]);
  return value;
}

// Replaces both flag words outright, dropping other bits, and clears the CRC and sizes in the
// local header alone; the central record still holds them. No descriptor is inserted. If either
// record is not found, this throws before changing anything.
void WithDataDescriptor(std::string& image, const std::string& name) {
  const std::size_t central = CentralRecord(image, name);
  const std::size_t local = LocalHeader(image, name);
  Put16(image, central + kCentralFlags, 0x0008);
  Put16(image, local + kLocalFlags, 0x0008);
  for (const std::size_t field : {kLocalCrc, kLocalCompressedSize, kLocalSize}) Put32(image, local + field, 0);
}

// The span borrows the image's memory, so it is usable only while the image lives and is not
// resized.
std::span<const std::uint8_t> Bytes(const std::string& image) {
  return {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()};
}

}  // namespace testsupport
