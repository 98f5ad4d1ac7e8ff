#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/reader.h"
#include "image_bytes.h"

// The ZIP reader behind Install (internal). Its directory is read from the
// image held whole, or from the image's tail alone as the build recorded it;
// its entries from the image's bytes in place, held whole or arriving.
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
  // The longest local header: its fixed part, a name and an extra field of
  // the most their 16-bit lengths give.
  static constexpr std::uint64_t kLongestLocalHeader = 30 + 2 * std::uint64_t{0xFFFF};

  // Reads the central directory (ZIP64 records included): the end record is
  // the one whose comment ends exactly at the image's end; a ZIP64 end record,
  // read whenever its locator stands before the end record, must agree with
  // it; the directory must end exactly where the (ZIP64) end record begins and
  // its records must fill it; and no two entries' data, nor an entry's data
  // and the directory, may overlap.
  static common::Result<ZipArchive> Open(std::span<const std::uint8_t> image);

  // Open reading only the image's tail: its last bytes, from TailStart of the
  // whole image on. The same checks, the same outcome as Open on the image.
  static common::Result<ZipArchive> OpenTail(std::span<const std::uint8_t> tail, std::uint64_t imageSize);

  // In central-directory order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }
  std::uint64_t ImageSize() const { return imageSize_; }
  // The lowest offset that reading the directory looked at.
  std::uint64_t TailStart() const { return tailStart_; }
  // Whether the entries' local headers come in central-directory order, as
  // every writer puts them: then the image is read front to back.
  bool InOrder() const { return inOrder_; }

  // The part of the image that opening and reading an entry may look at:
  // from its local header to where its data must end, or as far as the
  // longest local header could reach, whichever is further.
  ImageRange ReadRange(const ZipEntry& entry) const;

  // The entry's content, stored (method 0) or deflated (method 8), read from
  // bytes, which hold this archive's image; the stream keeps lease, which
  // holds the entry's ReadRange, until it is destroyed. When it is opened
  // its local header must agree with the central record (signature, version
  // needed, flags, name, method and, without a data descriptor, CRC-32 and
  // both sizes), and its data must lie after that header, inside the image
  // and before the next entry or the central directory. The stream fails as
  // soon as it would deliver more than the recorded size, at its end unless
  // size and CRC-32 match the recorded ones, and when deflated data ends
  // before its compressed size does.
  // Where the entry's data begins: after its local header's own name and
  // extra field. For an entry that OpenEntry opens.
  common::Result<std::uint64_t> DataOffset(const ZipEntry& entry, ImageBytes& bytes) const;

  common::Result<std::unique_ptr<common::Reader>> OpenEntry(const ZipEntry& entry, ImageBytes& bytes,
                                                            ImageBytes::Lease lease) const;

 private:
  static common::Result<ZipArchive> read(std::span<const std::uint8_t> tail, std::uint64_t imageSize);

  std::uint64_t imageSize_ = 0;
  std::uint64_t directoryOffset_ = 0;
  std::uint64_t tailStart_ = 0;
  bool inOrder_ = true;
  std::vector<ZipEntry> entries_;
};

}  // namespace installer
