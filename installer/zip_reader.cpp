#include "zip_reader.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

#include "common/format.h"
#include "common/inflate.h"
#include "common/little_endian.h"

namespace installer {
namespace {

// Field offsets within each record, as the format's tables give them.
namespace end_record {  // end of central directory record
constexpr std::uint32_t kSignature = 0x06054b50;
constexpr std::size_t kDisk = 4;              // 2 bytes: the number of this disk
constexpr std::size_t kDirectoryDisk = 6;     // 2 bytes: the disk the central directory starts on
constexpr std::size_t kEntryCountOnDisk = 8;  // 2 bytes: entries on this disk
constexpr std::size_t kEntryCount = 10;       // 2 bytes: entries in the whole directory
constexpr std::size_t kDirectorySize = 12;    // 4 bytes
constexpr std::size_t kDirectoryOffset = 16;  // 4 bytes
constexpr std::size_t kCommentLength = 20;    // 2 bytes
constexpr std::size_t kSize = 22;             // the comment follows
constexpr std::size_t kMaxCommentLength = 0xFFFF;
}  // namespace end_record

namespace zip64_locator {  // ZIP64 end of central directory locator, right before the end record
constexpr std::uint32_t kSignature = 0x07064b50;
constexpr std::size_t kEnd64Disk = 4;    // 4 bytes: the disk the ZIP64 end record is on
constexpr std::size_t kEnd64Offset = 8;  // 8 bytes: where the ZIP64 end record starts
constexpr std::size_t kDiskCount = 16;   // 4 bytes: how many disks the archive spans
constexpr std::size_t kSize = 20;
}  // namespace zip64_locator

namespace zip64_end {  // ZIP64 end of central directory record, right before its locator
constexpr std::uint32_t kSignature = 0x06064b50;
constexpr std::size_t kRecordSize = 4;        // 8 bytes: the record's size less these first 12 bytes
constexpr std::size_t kDisk = 16;             // 4 bytes
constexpr std::size_t kDirectoryDisk = 20;    // 4 bytes
constexpr std::size_t kEntryCountOnDisk = 24;  // 8 bytes
constexpr std::size_t kEntryCount = 32;       // 8 bytes
constexpr std::size_t kDirectorySize = 40;    // 8 bytes
constexpr std::size_t kDirectoryOffset = 48;  // 8 bytes
constexpr std::size_t kSize = 56;             // without its extensible data
constexpr std::size_t kLeadingFields = 12;    // signature and size, which the size does not count
}  // namespace zip64_end

namespace central {  // central directory file header
constexpr std::uint32_t kSignature = 0x02014b50;
constexpr std::size_t kCreatorSystem = 5;        // 1 byte: the upper byte of "version made by"
constexpr std::size_t kVersionNeeded = 6;        // 2 bytes
constexpr std::size_t kFlags = 8;                // 2 bytes
constexpr std::size_t kMethod = 10;              // 2 bytes
constexpr std::size_t kCrc32 = 16;               // 4 bytes
constexpr std::size_t kCompressedSize = 20;      // 4 bytes
constexpr std::size_t kSize = 24;                // 4 bytes: uncompressed
constexpr std::size_t kNameLength = 28;          // 2 bytes
constexpr std::size_t kExtraLength = 30;         // 2 bytes
constexpr std::size_t kCommentLength = 32;       // 2 bytes
constexpr std::size_t kDiskStart = 34;           // 2 bytes: the disk the entry starts on
constexpr std::size_t kExternalAttributes = 38;  // 4 bytes
constexpr std::size_t kLocalHeaderOffset = 42;   // 4 bytes
constexpr std::size_t kHeaderSize = 46;          // name, extra field and comment follow
}  // namespace central

namespace local {  // local file header
constexpr std::uint32_t kSignature = 0x04034b50;
constexpr std::size_t kVersionNeeded = 4;    // 2 bytes
constexpr std::size_t kFlags = 6;            // 2 bytes
constexpr std::size_t kMethod = 8;           // 2 bytes
constexpr std::size_t kCrc32 = 14;           // 4 bytes
constexpr std::size_t kCompressedSize = 18;  // 4 bytes
constexpr std::size_t kSize = 22;            // 4 bytes: uncompressed
constexpr std::size_t kNameLength = 26;      // 2 bytes
constexpr std::size_t kExtraLength = 28;     // 2 bytes
constexpr std::size_t kHeaderSize = 30;      // name and extra field follow, then the data
}  // namespace local

// An extra field is a run of blocks: a 2-byte id, a 2-byte length, the data.
constexpr std::size_t kExtraBlockHeaderSize = 4;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Extra fields that give an entry another name or comment than its record's
// own: a reader that applies them reads another archive than one that does
// not.
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
constexpr std::uint16_t kUnicodeCommentExtraId = 0x6375;
// A 16-bit count or a 32-bit size or offset with every bit set stands for a
// 64-bit value in the ZIP64 records.
constexpr std::uint16_t kSaturated16 = 0xFFFF;
constexpr std::uint32_t kSaturated32 = 0xFFFFFFFF;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;  // CRC-32 and sizes follow the data, not in the local header

namespace data_descriptor {  // after the data under kFlagDataDescriptor, its signature optional
constexpr std::uint32_t kSignature = 0x08074b50;
constexpr std::size_t kSize = 16;        // signature, CRC-32, 32-bit compressed size and size
constexpr std::size_t kZip64Size = 24;   // the same with 64-bit sizes, for an entry that needs them
constexpr std::size_t kSignatureSize = 4;
}  // namespace data_descriptor

// Little-endian fields; every caller has checked the bounds.
constexpr auto le16 = common::ReadLittleEndian16;
constexpr auto le32 = common::ReadLittleEndian32;
constexpr auto le64 = common::ReadLittleEndian64;

// Whether [offset, offset + length) lies within a range of the given size.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

template <typename T>
common::Result<T> failure(common::Error err) {
  return {{}, std::move(err)};
}

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

std::string hex16(std::uint16_t value) {
  char text[7];
  std::snprintf(text, sizeof text, "0x%04" PRIx16, value);
  return text;
}

// The image's bytes that reading the directory may look at: the whole image,
// or only its last bytes, addressed all the same by their offsets in the
// whole image. It remembers the lowest offset looked at.
class ImageTail {
 public:
  ImageTail(std::span<const std::uint8_t> bytes, std::uint64_t imageSize)
      : bytes_(bytes), size_(imageSize), begin_(imageSize - bytes.size()), lowest_(imageSize) {}

  std::uint64_t size() const { return size_; }
  std::uint64_t lowest() const { return lowest_; }
  // Whether the length bytes at offset lie in the image and the tail.
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset >= begin_ && fits(offset, length, size_);
  }
  // The bytes at offset, which the caller has made sure the image holds;
  // null when the tail does not.
  const std::uint8_t* at(std::uint64_t offset, std::uint64_t length) {
    if (!holds(offset, length)) return nullptr;
    lowest_ = std::min(lowest_, offset);
    return bytes_.data() + (offset - begin_);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t size_;
  std::uint64_t begin_;
  std::uint64_t lowest_;
};

// A tail that does not reach back as far as its directory needs: it is not
// the one the build recorded for this image.
common::Error shortTail(std::uint64_t offset) {
  return common::Errorf("the archive's recorded tail does not reach back to offset %d", offset);
}

// Walks an extra field block by block; a block that runs past the field, or
// bytes too few to make a block, make it damaged. From its ZIP64 block it
// takes the 64-bit values of the fields whose 32-bit value is saturated (given
// as non-null pointers), in the order size, compressed size, offset. That
// block must hold exactly those values, each too large for 32 bits, and a
// saturated field must have it: a reader that ignores ZIP64 fields, one that
// applies them whatever the 32-bit value, and one that reads them at fixed
// places then all read the same values. A block that renames the entry or
// gives it a comment is refused for the same reason.
common::Error readExtraField(std::span<const std::uint8_t> extra, std::string_view entryName,
                             const std::array<std::uint64_t*, 3>& saturated) {
  const auto damaged = [entryName] { return common::Errorf("damaged extra field of entry %q", entryName); };
  const auto refused = [entryName](std::string_view what) {
    return common::Errorf("refused archive: entry %q %s", entryName, what);
  };
  const std::size_t saturatedCount =
      static_cast<std::size_t>(std::count_if(saturated.begin(), saturated.end(), [](auto* p) { return p != nullptr; }));
  bool zip64Seen = false;
  while (!extra.empty()) {
    if (extra.size() < kExtraBlockHeaderSize) return damaged();
    const std::uint16_t id = le16(extra.data());
    const std::uint16_t length = le16(extra.data() + 2);
    extra = extra.subspan(kExtraBlockHeaderSize);
    if (length > extra.size()) return damaged();
    if (id == kUnicodePathExtraId) return refused("has a Unicode Path extra field (0x7075), which renames it");
    if (id == kUnicodeCommentExtraId) {
      return refused("has a Unicode Comment extra field (0x6375), which gives it a comment");
    }
    if (id == kZip64ExtraId) {
      if (zip64Seen) return refused("has two ZIP64 extra fields");
      zip64Seen = true;
      if (saturatedCount == 0) return refused("has a ZIP64 extra field, but no field of its record is saturated");
      std::span<const std::uint8_t> field = extra.first(length);
      for (std::uint64_t* value : saturated) {
        if (value == nullptr) continue;
        if (field.size() < 8) return common::Errorf("damaged ZIP64 field of entry %q", entryName);
        *value = le64(field.data());
        if (*value < kSaturated32) return refused("has a ZIP64 extra field with a value that 32 bits hold");
        field = field.subspan(8);
      }
      if (!field.empty()) return refused("has a ZIP64 extra field with values for fields that are not saturated");
    }
    extra = extra.subspan(length);
  }
  if (saturatedCount > 0 && !zip64Seen) return refused("has a saturated field but no ZIP64 extra field");
  return {};
}

// Where the central directory lies and how many records it holds.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;  // where the record after it begins, which is where it must end
  bool zip64 = false;       // that record is the ZIP64 end record
};

// The end record is the one whose comment ends exactly at the image's end. A
// comment may hold bytes that look like an end record; one whose own comment
// also ends there makes the image ambiguous, and that is refused too. So is
// any comment, and any other end record signature where readers look for
// one: a reader that searches from the front, or takes the first signature it
// meets, would read another directory.
common::Result<std::uint64_t> findEndRecord(ImageTail& image) {
  const std::uint64_t size = image.size();
  if (size < end_record::kSize) {
    return failure<std::uint64_t>(common::Error("not a ZIP archive (no end of central directory record)"));
  }
  const std::uint64_t last = size - end_record::kSize;
  const std::uint64_t lowest = last > end_record::kMaxCommentLength ? last - end_record::kMaxCommentLength : 0;
  std::uint64_t found = size;
  std::uint64_t other = size;  // the last other signature
  for (std::uint64_t at = last + 1; at-- > lowest;) {
    const std::uint8_t* const record = image.at(at, end_record::kSize);
    if (record == nullptr) return failure<std::uint64_t>(shortTail(at));
    if (le32(record) != end_record::kSignature) continue;
    if (le16(record + end_record::kCommentLength) != last - at) {
      other = at;
      continue;
    }
    if (found != size) {
      return failure<std::uint64_t>(
          common::Error("not a ZIP archive (more than one end of central directory record closes it)"));
    }
    found = at;
  }
  if (found == size) {
    return failure<std::uint64_t>(common::Error("not a ZIP archive (no end of central directory record)"));
  }
  if (found != last) {
    return failure<std::uint64_t>(common::Errorf("refused archive: it has a comment of %d bytes", last - found));
  }
  if (other != size) {
    return failure<std::uint64_t>(common::Errorf(
        "refused archive: an end of central directory signature stands at offset %d too, where readers look for "
        "the end record",
        other));
  }
  return {found, {}};
}

// An archive on more than one disk: the installer reads one image, and
// readers disagree on what the other disks would hold.
common::Error spansDisks(std::string_view record, std::uint64_t disk) {
  return common::Errorf("refused archive: the %s names disk %d; archives spanning disks are not supported", record,
                        disk);
}

// The ZIP64 end record that the locator at `locator` points to; it must end
// where the locator begins, carry no extensible data (which may hold
// anything, another directory included) and name no other disk than the
// first.
common::Error readZip64EndRecord(ImageTail& image, const std::uint8_t* locator, std::uint64_t locatorOffset,
                                 Directory& directory) {
  const common::Error damaged("damaged ZIP64 end of central directory record");
  if (const std::uint32_t disk = le32(locator + zip64_locator::kEnd64Disk); disk != 0) {
    return spansDisks("ZIP64 end of central directory locator", disk);
  }
  if (const std::uint32_t disks = le32(locator + zip64_locator::kDiskCount); disks > 1) {
    return common::Errorf("refused archive: the ZIP64 end of central directory locator counts %d disks; archives "
                          "spanning disks are not supported",
                          disks);
  }
  const std::uint64_t end64 = le64(locator + zip64_locator::kEnd64Offset);
  if (!fits(end64, zip64_end::kSize, locatorOffset)) return damaged;
  const std::uint8_t* const record = image.at(end64, zip64_end::kSize);
  if (record == nullptr) return shortTail(end64);
  if (le32(record) != zip64_end::kSignature) return damaged;
  if (le64(record + zip64_end::kRecordSize) != locatorOffset - end64 - zip64_end::kLeadingFields) return damaged;
  if (const std::uint64_t extensible = locatorOffset - end64 - zip64_end::kSize; extensible > 0) {
    return common::Errorf(
        "refused archive: the ZIP64 end of central directory record carries %d bytes of extensible data", extensible);
  }
  for (const std::size_t field : {zip64_end::kDisk, zip64_end::kDirectoryDisk}) {
    if (const std::uint32_t disk = le32(record + field); disk != 0) {
      return spansDisks("ZIP64 end of central directory record", disk);
    }
  }
  directory.count = le64(record + zip64_end::kEntryCount);
  if (le64(record + zip64_end::kEntryCountOnDisk) != directory.count) {
    return common::Error(
        "refused archive: the ZIP64 end of central directory record counts other entries on this disk than in "
        "all; archives spanning disks are not supported");
  }
  directory.size = le64(record + zip64_end::kDirectorySize);
  directory.offset = le64(record + zip64_end::kDirectoryOffset);
  directory.limit = end64;
  directory.zip64 = true;
  return {};
}

// The central directory as the end record describes it or, when a ZIP64
// locator stands right before that record, as the ZIP64 end record does. The
// two must then agree: each field of the end record either repeats the ZIP64
// one or is saturated, standing for it. Without a locator no field may be
// saturated, since older writers meant such a value as it stands and newer
// readers look for the ZIP64 one. Its size is the one bound on its records.
common::Result<Directory> readDirectory(ImageTail& image, std::uint64_t end) {
  const std::uint8_t* const record = image.at(end, end_record::kSize);
  Directory directory;
  directory.count = le16(record + end_record::kEntryCount);
  directory.size = le32(record + end_record::kDirectorySize);
  directory.offset = le32(record + end_record::kDirectoryOffset);
  directory.limit = end;
  const std::uint16_t disk = le16(record + end_record::kDisk);
  const std::uint16_t directoryDisk = le16(record + end_record::kDirectoryDisk);
  const std::uint16_t countOnDisk = le16(record + end_record::kEntryCountOnDisk);
  bool zip64 = false;
  if (end >= zip64_locator::kSize) {
    const std::uint64_t locatorOffset = end - zip64_locator::kSize;
    const std::uint8_t* const locator = image.at(locatorOffset, zip64_locator::kSize);
    if (locator == nullptr) return failure<Directory>(shortTail(locatorOffset));
    if (le32(locator) == zip64_locator::kSignature) {
      zip64 = true;
      Directory zip64Directory;
      if (auto err = readZip64EndRecord(image, locator, locatorOffset, zip64Directory)) {
        return failure<Directory>(std::move(err));
      }
      const struct {
        const char* field;
        std::uint64_t value;
        std::uint64_t saturated;
        std::uint64_t zip64Value;
      } fields[] = {{"entry count", directory.count, kSaturated16, zip64Directory.count},
                    {"size", directory.size, kSaturated32, zip64Directory.size},
                    {"offset", directory.offset, kSaturated32, zip64Directory.offset}};
      for (const auto& field : fields) {
        if (field.value != field.saturated && field.value != field.zip64Value) {
          return failure<Directory>(common::Errorf(
              "damaged archive: the end of central directory record and the ZIP64 one disagree on the central "
              "directory's %s (%d and %d)",
              field.field, field.value, field.zip64Value));
        }
      }
      directory = zip64Directory;
    }
  }
  // The disk fields: the first disk, or saturated beside a ZIP64 record that
  // names the first disk.
  for (const std::uint16_t value : {disk, directoryDisk}) {
    if (value != 0 && !(zip64 && value == kSaturated16)) {
      return failure<Directory>(spansDisks("end of central directory record", value));
    }
  }
  if (countOnDisk != le16(record + end_record::kEntryCount)) {
    return failure<Directory>(common::Error(
        "refused archive: the end of central directory record counts other entries on this disk than in all; "
        "archives spanning disks are not supported"));
  }
  if (!zip64) {
    const struct {
      const char* field;
      bool saturated;
    } fields[] = {{"entry count", directory.count == kSaturated16},
                  {"size", directory.size == kSaturated32},
                  {"offset", directory.offset == kSaturated32}};
    for (const auto& field : fields) {
      if (field.saturated) {
        return failure<Directory>(common::Errorf(
            "refused archive: the central directory's %s in the end of central directory record is saturated, but "
            "there is no ZIP64 end of central directory record",
            field.field));
      }
    }
  }
  if (!fits(directory.offset, directory.size, directory.limit)) {
    return failure<Directory>(common::Error("damaged archive: the central directory lies outside the image"));
  }
  // Each record takes at least its fixed part; a larger count is a lie, and
  // no memory is set aside for it.
  if (directory.count > directory.size / central::kHeaderSize) {
    return failure<Directory>(
        common::Errorf("damaged archive: the central directory cannot hold %d entries", directory.count));
  }
  // The records are read from here on: the tail must hold all of them.
  if (directory.size > 0 && image.at(directory.offset, directory.size) == nullptr) {
    return failure<Directory>(shortTail(directory.offset));
  }
  return {directory, {}};
}

// One central record at `at`, which must lie within the directory; `at`
// moves on to the next record.
common::Error readCentralRecord(ImageTail& image, std::uint64_t& at, std::uint64_t directoryEnd, std::uint64_t index,
                                ZipEntry& entry) {
  const auto damaged = [index] { return common::Errorf("damaged central directory record %d", index); };
  if (!fits(at, central::kHeaderSize, directoryEnd)) return damaged();
  const std::uint8_t* const record = image.at(at, central::kHeaderSize);
  if (le32(record) != central::kSignature) return damaged();
  const std::uint16_t nameLength = le16(record + central::kNameLength);
  const std::uint16_t extraLength = le16(record + central::kExtraLength);
  const std::uint16_t commentLength = le16(record + central::kCommentLength);
  const std::uint64_t variableLength = std::uint64_t{nameLength} + extraLength + commentLength;
  if (!fits(at + central::kHeaderSize, variableLength, directoryEnd)) return damaged();

  entry.creatorSystem = record[central::kCreatorSystem];
  entry.versionNeeded = le16(record + central::kVersionNeeded);
  entry.flags = le16(record + central::kFlags);
  entry.method = le16(record + central::kMethod);
  entry.crc32 = le32(record + central::kCrc32);
  entry.compressedSize = le32(record + central::kCompressedSize);
  entry.size = le32(record + central::kSize);
  entry.externalAttributes = le32(record + central::kExternalAttributes);
  entry.localHeaderOffset = le32(record + central::kLocalHeaderOffset);
  if (const std::uint16_t disk = le16(record + central::kDiskStart); disk != 0) {
    return common::Errorf("refused archive: entry %q starts on disk %d; archives spanning disks are not supported",
                          std::string_view(reinterpret_cast<const char*>(record + central::kHeaderSize), nameLength),
                          disk);
  }
  entry.name.assign(reinterpret_cast<const char*>(record + central::kHeaderSize), nameLength);
  const std::span<const std::uint8_t> extra(record + central::kHeaderSize + nameLength, extraLength);
  if (auto err = readExtraField(extra, entry.name,
                                {entry.size == kSaturated32 ? &entry.size : nullptr,
                                 entry.compressedSize == kSaturated32 ? &entry.compressedSize : nullptr,
                                 entry.localHeaderOffset == kSaturated32 ? &entry.localHeaderOffset : nullptr})) {
    return err;
  }
  at += central::kHeaderSize + variableLength;
  return {};
}

// Every entry takes at least its local header, its name (which that header
// repeats) and its data. Those extents may not overlap each other nor reach
// into the central directory: two records sharing data would extract one
// stored stream many times over. Each entry learns where its room ends, which
// OpenEntry holds its data to once the local extra field's length is known.
common::Error placeEntries(std::vector<ZipEntry>& entries, std::uint64_t directoryOffset) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
    return entries[a].localHeaderOffset < entries[b].localHeaderOffset;
  });
  // Bytes before the first entry belong to none: a reader that scans from
  // the front may find an entry there that the directory does not list.
  if (order.empty() && directoryOffset > 0) {
    return common::Errorf("refused archive: %d bytes before the central directory belong to no entry",
                          directoryOffset);
  }
  const std::uint64_t first = order.empty() ? 0 : entries[order.front()].localHeaderOffset;
  if (first > 0 && first < directoryOffset) {
    return common::Errorf("refused archive: %d bytes before the first local header belong to no entry", first);
  }
  std::uint64_t previousEnd = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    ZipEntry& entry = entries[order[i]];
    const std::uint64_t offset = entry.localHeaderOffset;
    const std::uint64_t headerLength = local::kHeaderSize + entry.name.size();
    if (!fits(offset, headerLength, directoryOffset) ||
        !fits(offset + headerLength, entry.compressedSize, directoryOffset)) {
      return common::Errorf("damaged archive: the data of entry %q does not lie before the central directory",
                            entry.name);
    }
    if (i > 0 && offset < previousEnd) {
      return common::Errorf("damaged archive: the data of entries %q and %q overlap", entries[order[i - 1]].name,
                            entry.name);
    }
    previousEnd = offset + headerLength + entry.compressedSize;
    entry.dataLimit = i + 1 < order.size() ? entries[order[i + 1]].localHeaderOffset : directoryOffset;
  }
  return {};
}

// The verified content stream of one entry: stored data copied, deflated
// data decoded by common::RawInflater, which also computes the CRC-32 as it goes.
class EntryReader final : public common::Reader {
 public:
  // The entry's data are [dataOffset, dataOffset + compressedSize) of bytes,
  // within what lease holds.
  // A data descriptor of descriptorSize bytes follows them, when that is not
  // zero.
  EntryReader(const ZipEntry& entry, ImageBytes& bytes, ImageBytes::Lease lease, std::uint64_t dataOffset,
              std::size_t descriptorSize)
      : deflated_(entry.method == kMethodDeflated),
        recordedSize_(entry.size),
        recordedCrc_(entry.crc32),
        recordedCompressedSize_(entry.compressedSize),
        bytes_(bytes),
        lease_(std::move(lease)),
        next_(dataOffset),
        end_(dataOffset + entry.compressedSize),
        descriptorSize_(descriptorSize),
        name_(descriptorSize > 0 ? entry.name : std::string()) {}

  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (err_) return {0, err_};
    if (!ended_) {
      // Room for one byte past the recorded size, so that an entry that
      // delivers more than it declared is stopped on that byte, before any of
      // it reaches the caller.
      const std::uint64_t room = recordedSize_ - delivered_;
      const std::span<std::uint8_t> out = buffer.first(room < buffer.size() ? room + 1 : buffer.size());
      auto [count, err] = deflated_ ? inflateInto(out) : copyInto(out);
      if (err) return fail(std::move(err));
      if (count > room) {
        return fail(common::Errorf("entry data exceeds its recorded size of %d bytes", recordedSize_));
      }
      delivered_ += count;
      if (count > 0) return {count, {}};
    }
    // The data has ended; it is verified once, and the read that finds the
    // end fails when it does not match.
    if (delivered_ != recordedSize_) {
      return fail(common::Errorf("entry data ends after %d of its recorded %d bytes", delivered_, recordedSize_));
    }
    const std::uint32_t crc = deflated_ ? inflater_->Crc() : storedCrc_;
    if (crc != recordedCrc_) {
      return fail(common::Errorf("checksum error: the data's CRC-32 is %s, the recorded one %s", hex32(crc),
                                 hex32(recordedCrc_)));
    }
    if (descriptorSize_ > 0) {
      if (auto err = checkDescriptor()) return fail(std::move(err));
      descriptorSize_ = 0;
    }
    return {0, {}};
  }

 private:
  common::Result<std::size_t> fail(common::Error err) {
    err_ = std::move(err);
    return {0, err_};
  }

  common::Result<std::size_t> copyInto(std::span<std::uint8_t> out) {
    std::size_t count = 0;
    if (next_ < end_) {
      auto [data, err] = bytes_.Next(next_, std::min<std::uint64_t>(out.size(), end_ - next_));
      if (err) return {0, std::move(err)};
      std::memcpy(out.data(), data.data(), data.size());
      storedCrc_ = crc32_gzip_refl(storedCrc_, out.data(), data.size());
      count = data.size();
      next_ += count;
      lease_.Pass(next_);
    }
    if (next_ == end_) ended_ = true;
    return {count, {}};
  }

  // The entry's data, as the decoder asks for it; empty at their end or when
  // they cannot be had, with the error kept for inflateInto.
  std::span<const std::uint8_t> nextInput() {
    // What the decoder was given before is used up: its bytes are let go.
    lease_.Pass(next_);
    if (next_ == end_) return {};
    auto [data, err] = bytes_.Next(next_, std::min<std::uint64_t>(end_ - next_, UINT32_MAX));
    if (err) {
      inputErr_ = std::move(err);
      return {};
    }
    next_ += data.size();
    return data;
  }

  common::Result<std::size_t> inflateInto(std::span<std::uint8_t> out) {
    // Made by the thread that reads the data, when it first reads.
    if (!inflater_) inflater_ = std::make_unique<common::RawInflater>([this] { return nextInput(); });
    const common::RawInflater::Step step = inflater_->Into(out);
    if (inputErr_) return {0, std::exchange(inputErr_, {})};
    if (step.inputEnded) return {0, common::Error("compressed data ends early")};
    if (step.damage != nullptr) return {0, common::Errorf("invalid compressed data (%s)", step.damage)};
    if (inflater_->Ended()) {
      ended_ = true;
      // The stream must take up the whole compressed size: bytes after its
      // end are data that one reader ignores and another may not.
      const std::uint64_t left = inflater_->Unused() + (end_ - next_);
      if (left > 0) return {0, common::Errorf("compressed data has %d bytes after its end", left)};
    }
    return {step.produced, {}};
  }

  // The data descriptor must repeat the central record: a reader that takes
  // CRC-32 and sizes from it reads the same entry.
  common::Error checkDescriptor() {
    std::array<std::uint8_t, data_descriptor::kZip64Size> descriptor{};
    if (auto err = bytes_.Copy(end_, std::span(descriptor).first(descriptorSize_))) return err;
    const bool wide = descriptorSize_ > data_descriptor::kSize;
    const bool signed_ = descriptorSize_ == data_descriptor::kSize || descriptorSize_ == data_descriptor::kZip64Size;
    const std::uint8_t* at = descriptor.data();
    bool same = !signed_ || le32(at) == data_descriptor::kSignature;
    if (signed_) at += data_descriptor::kSignatureSize;
    same = same && le32(at) == recordedCrc_;
    const std::uint64_t compressedSize = wide ? le64(at + 4) : le32(at + 4);
    const std::uint64_t size = wide ? le64(at + 12) : le32(at + 8);
    same = same && compressedSize == recordedCompressedSize_ && size == recordedSize_;
    if (same) return {};
    return common::Errorf("refused archive: the data descriptor of entry %q differs from its central record", name_);
  }

  const bool deflated_;
  const std::uint64_t recordedSize_;
  const std::uint32_t recordedCrc_;
  const std::uint64_t recordedCompressedSize_;
  ImageBytes& bytes_;
  ImageBytes::Lease lease_;
  std::uint64_t next_;  // the first byte of the data not yet handed to the decoder or copied
  const std::uint64_t end_;
  std::unique_ptr<common::RawInflater> inflater_;
  common::Error inputErr_;  // why the data could not be had, for inflateInto
  bool ended_ = false;
  std::uint64_t delivered_ = 0;
  std::uint32_t storedCrc_ = 0;
  std::size_t descriptorSize_;
  const std::string name_;  // for the descriptor's error
  common::Error err_;
};

}  // namespace

namespace {

// What makes a local header describe another entry than its central record,
// so that one reader of the archive could be shown another entry than the
// next; empty when it describes the same one. header is its fixed part.
std::string localHeaderDiffers(const ZipEntry& entry, const std::uint8_t* header, std::string_view localName) {
  if (localName != entry.name) {
    return common::Format("its name %q differs from the central record's %q", localName, entry.name);
  }
  if (const std::uint16_t method = le16(header + local::kMethod); method != entry.method) {
    return common::Format("its compression method %d differs from the central record's %d", method, entry.method);
  }
  if (const std::uint16_t version = le16(header + local::kVersionNeeded); version != entry.versionNeeded) {
    return common::Format("its version needed to extract %d differs from the central record's %d", version,
                          entry.versionNeeded);
  }
  if (const std::uint16_t flags = le16(header + local::kFlags); flags != entry.flags) {
    return common::Format("its flags %s differ from the central record's %s", hex16(flags), hex16(entry.flags));
  }
  return "";
}

// What makes the local header's extra field, CRC-32 or sizes differ from
// the central record's; empty when nothing does.
std::string localValuesDiffer(const ZipEntry& entry, const std::uint8_t* header, std::span<const std::uint8_t> extra) {
  const std::uint32_t crc = le32(header + local::kCrc32);
  std::uint64_t compressedSize = le32(header + local::kCompressedSize);
  std::uint64_t size = le32(header + local::kSize);
  if (auto err = readExtraField(extra, entry.name,
                                {size == kSaturated32 ? &size : nullptr,
                                 compressedSize == kSaturated32 ? &compressedSize : nullptr, nullptr})) {
    return err.Text();
  }
  // With a data descriptor the local header may leave its CRC-32 and sizes
  // zero; any other value is one a reader of local headers would take.
  if ((entry.flags & kFlagDataDescriptor) != 0) {
    if (crc != 0 && crc != entry.crc32) {
      return common::Format("its CRC-32 %s is neither zero nor the central record's %s", hex32(crc),
                            hex32(entry.crc32));
    }
    if ((compressedSize != 0 || size != 0) && (compressedSize != entry.compressedSize || size != entry.size)) {
      return common::Format(
          "its sizes (%d compressed, %d uncompressed) are neither zero nor the central record's (%d, %d)",
          compressedSize, size, entry.compressedSize, entry.size);
    }
    return "";
  }
  if (crc != entry.crc32) {
    return common::Format("its CRC-32 %s differs from the central record's %s", hex32(crc), hex32(entry.crc32));
  }
  if (compressedSize != entry.compressedSize || size != entry.size) {
    return common::Format("its sizes (%d compressed, %d uncompressed) differ from the central record's (%d, %d)",
                          compressedSize, size, entry.compressedSize, entry.size);
  }
  return "";
}

}  // namespace

static_assert(ZipArchive::kLongestLocalHeader == local::kHeaderSize + 2 * std::uint64_t{0xFFFF});

common::Result<ZipArchive> ZipArchive::read(std::span<const std::uint8_t> tail, std::uint64_t imageSize) {
  ImageTail image(tail, imageSize);
  auto [end, endErr] = findEndRecord(image);
  if (endErr) return failure<ZipArchive>(std::move(endErr));
  auto [directory, directoryErr] = readDirectory(image, end);
  if (directoryErr) return failure<ZipArchive>(std::move(directoryErr));

  ZipArchive archive;
  archive.imageSize_ = image.size();
  archive.directoryOffset_ = directory.offset;
  archive.entries_.resize(directory.count);
  const std::uint64_t directoryEnd = directory.offset + directory.size;
  std::uint64_t at = directory.offset;
  for (std::uint64_t index = 0; index < directory.count; ++index) {
    if (auto err = readCentralRecord(image, at, directoryEnd, index, archive.entries_[index])) {
      return failure<ZipArchive>(std::move(err));
    }
  }
  if (at != directoryEnd) {
    return failure<ZipArchive>(common::Errorf(
        "damaged archive: the central directory has %d bytes after its %d records", directoryEnd - at, directory.count));
  }
  // Bytes between the directory and the record after it belong to nothing a
  // reader agrees on: another reader may take them for records.
  if (directoryEnd != directory.limit) {
    return failure<ZipArchive>(common::Errorf(
        "damaged archive: %d bytes lie between the central directory and the %s", directory.limit - directoryEnd,
        directory.zip64 ? "ZIP64 end of central directory record" : "end of central directory record"));
  }
  // ZIP64 records where 16 and 32 bits hold every value are read one way by
  // a reader that applies them and another by one that does not.
  const bool needsZip64 =
      directory.count >= kSaturated16 || directory.size >= kSaturated32 || directory.offset >= kSaturated32 ||
      std::any_of(archive.entries_.begin(), archive.entries_.end(), [](const ZipEntry& entry) {
        return entry.size >= kSaturated32 || entry.compressedSize >= kSaturated32 ||
               entry.localHeaderOffset >= kSaturated32;
      });
  if (directory.zip64 && !needsZip64) {
    return failure<ZipArchive>(common::Error(
        "refused archive: it has a ZIP64 end of central directory record, but fewer than 65535 entries and no size "
        "or offset that 32 bits do not hold"));
  }
  if (auto err = placeEntries(archive.entries_, directory.offset)) return failure<ZipArchive>(std::move(err));
  for (std::size_t i = 1; i < archive.entries_.size(); ++i) {
    if (archive.entries_[i].localHeaderOffset < archive.entries_[i - 1].localHeaderOffset) archive.inOrder_ = false;
  }
  archive.tailStart_ = image.lowest();
  return {std::move(archive), {}};
}

common::Result<ZipArchive> ZipArchive::Open(std::span<const std::uint8_t> image) { return read(image, image.size()); }

common::Result<ZipArchive> ZipArchive::OpenTail(std::span<const std::uint8_t> tail, std::uint64_t imageSize) {
  if (tail.size() > imageSize) return failure<ZipArchive>(common::Error("the archive's tail is longer than the archive"));
  return read(tail, imageSize);
}

ImageRange ZipArchive::ReadRange(const ZipEntry& entry) const {
  const std::uint64_t offset = entry.localHeaderOffset;
  const std::uint64_t headerReach = imageSize_ - offset < kLongestLocalHeader ? imageSize_ : offset + kLongestLocalHeader;
  return {offset, std::max(entry.dataLimit, headerReach)};
}

common::Result<std::uint64_t> ZipArchive::DataOffset(const ZipEntry& entry, ImageBytes& bytes) const {
  std::array<std::uint8_t, local::kHeaderSize> header;
  if (!fits(entry.localHeaderOffset, local::kHeaderSize, imageSize_)) {
    return {0, common::Errorf("damaged local header at offset %d", entry.localHeaderOffset)};
  }
  if (auto err = bytes.Copy(entry.localHeaderOffset, header)) return {0, std::move(err)};
  return {entry.localHeaderOffset + local::kHeaderSize + le16(header.data() + local::kNameLength) +
              le16(header.data() + local::kExtraLength),
          {}};
}

common::Result<std::unique_ptr<common::Reader>> ZipArchive::OpenEntry(const ZipEntry& entry, ImageBytes& bytes,
                                                                     ImageBytes::Lease lease) const {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return {nullptr, common::Errorf("unsupported compression method %d", entry.method)};
  }
  if ((entry.flags & kFlagEncrypted) != 0) return {nullptr, common::Error("encrypted entries are not supported")};

  const std::uint64_t offset = entry.localHeaderOffset;
  auto damaged = [offset](std::string_view what) {
    return common::Result<std::unique_ptr<common::Reader>>{
        nullptr, common::Errorf("damaged local header at offset %d: %s", offset, what)};
  };
  std::array<std::uint8_t, local::kHeaderSize> header;
  if (!fits(offset, local::kHeaderSize, imageSize_)) {
    return {nullptr, common::Errorf("damaged local header at offset %d", offset)};
  }
  if (auto err = bytes.Copy(offset, header)) return {nullptr, std::move(err)};
  if (le32(header.data()) != local::kSignature) {
    return {nullptr, common::Errorf("damaged local header at offset %d", offset)};
  }
  // The data follows the local header's own name and extra field; its size
  // is the central record's, which also holds when a data descriptor follows
  // the data.
  const std::uint16_t nameLength = le16(header.data() + local::kNameLength);
  const std::uint16_t extraLength = le16(header.data() + local::kExtraLength);
  const std::uint64_t dataOffset = offset + local::kHeaderSize + nameLength + extraLength;
  if (!fits(dataOffset, entry.compressedSize, imageSize_)) return damaged("the data runs past the image");
  std::vector<std::uint8_t> variable(std::size_t{nameLength} + extraLength);
  if (auto err = bytes.Copy(offset + local::kHeaderSize, variable)) return {nullptr, std::move(err)};

  const std::string_view localName(reinterpret_cast<const char*>(variable.data()), nameLength);
  const std::span<const std::uint8_t> extra(variable.data() + nameLength, extraLength);
  if (const std::string differs = localHeaderDiffers(entry, header.data(), localName); !differs.empty()) {
    return damaged(differs);
  }
  if (dataOffset + entry.compressedSize > entry.dataLimit) {
    return damaged(entry.dataLimit == directoryOffset_ ? "the data runs into the central directory"
                                                       : "the data runs into the next entry");
  }
  if (const std::string differs = localValuesDiffer(entry, header.data(), extra); !differs.empty()) {
    return damaged(differs);
  }
  // Every byte up to the next entry or the directory is the entry's: bytes
  // between entries can hold an entry that only a reader scanning local
  // headers sees.
  const std::uint64_t after = entry.dataLimit - (dataOffset + entry.compressedSize);
  std::size_t descriptorSize = 0;
  if ((entry.flags & kFlagDataDescriptor) != 0) {
    const bool wide = entry.size >= kSaturated32 || entry.compressedSize >= kSaturated32;
    const std::size_t full = wide ? data_descriptor::kZip64Size : data_descriptor::kSize;
    if (after != full && after != full - data_descriptor::kSignatureSize) {
      return {nullptr, common::Errorf("refused archive: the %d bytes after the data of entry %q make no data "
                                      "descriptor",
                                      after, entry.name)};
    }
    descriptorSize = static_cast<std::size_t>(after);
  } else if (after > 0) {
    return {nullptr,
            common::Errorf("refused archive: the %d bytes after the data of entry %q belong to no entry", after,
                           entry.name)};
  }
  return {std::make_unique<EntryReader>(entry, bytes, std::move(lease), dataOffset, descriptorSize), {}};
}

}  // namespace installer
