#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/reader.h"

// The ZIP reader behind Install (internal). It works on an image held by the
// caller, in place: nothing is copied but the central directory's fields.
namespace installer {

// One central-directory record.
struct ZipEntry {
  // What extraction uses.
  std::string name;  // the stored bytes, unchanged
  std::uint8_t creatorSystem = 0;  // upper byte of "version made by"
  std::uint32_t externalAttributes = 0;

  // Where and how the content is stored, for ZipArchive::OpenEntry.
  std::uint16_t versionNeeded = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t localHeaderOffset = 0;
  // Where the next entry's local header or the central directory begins: the
  // entry's data must end by then.
  std::uint64_t dataLimit = 0;
};

class ZipArchive {
 public:
  // Reads the central directory (ZIP64 records included): the end record is
  // the one whose comment ends exactly at the image's end; a ZIP64 end record,
  // read whenever its locator stands before the end record, must agree with
  // it; the directory must end exactly where the (ZIP64) end record begins and
  // its records must fill it; and no two entries' data, nor an entry's data
  // and the directory, may overlap. The image must outlive the archive and
  // every stream opened from it.
  static common::Result<ZipArchive> Open(std::span<const std::uint8_t> image);

  // In central-directory order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  // The entry's content, stored (method 0) or deflated (method 8). When it is
  // opened its local header must agree with the central record (signature,
  // version needed, flags, name, method and, without a data descriptor,
  // CRC-32 and both sizes), and its data must lie after that header, inside
  // the image and before the next entry or the central directory. The stream
  // fails as soon as it would deliver more than the recorded size, at its end
  // unless size and CRC-32 match the recorded ones, and when deflated data
  // ends before its compressed size does.
  common::Result<std::unique_ptr<common::Reader>> OpenEntry(const ZipEntry& entry) const;

 private:
  std::span<const std::uint8_t> image_;
  std::uint64_t directoryOffset_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace installer
