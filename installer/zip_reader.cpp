#include "installer/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/format.h"

namespace installer {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kFlagEncrypted = 0x0001;

// Little-endian fields; every caller has checked the bounds.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// Whether [offset, offset + length) lies within a range of the given size.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

common::Result<ZipArchive> failure(common::Error err) { return {{}, std::move(err)}; }

// Reads the ZIP64 extended-information field of a central record: the 64-bit
// values of the fields whose 32-bit value is saturated, in that order.
common::Error readZip64Extra(std::span<const std::uint8_t> extra, ZipEntry& entry, bool needSize,
                             bool needCompressedSize, bool needOffset) {
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra.data());
    const std::uint16_t length = le16(extra.data() + 2);
    extra = extra.subspan(4);
    if (length > extra.size()) break;
    if (id == kZip64ExtraId) {
      std::span<const std::uint8_t> field = extra.first(length);
      for (auto [needed, value] : {std::pair{needSize, &entry.size},
                                   std::pair{needCompressedSize, &entry.compressedSize},
                                   std::pair{needOffset, &entry.localHeaderOffset}}) {
        if (!needed) continue;
        if (field.size() < 8) return common::Errorf("damaged ZIP64 field of entry %q", entry.name);
        *value = le64(field.data());
        field = field.subspan(8);
      }
      return {};
    }
    extra = extra.subspan(length);
  }
  // Without the field the saturated 32-bit values stand, as older writers meant them.
  return {};
}

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

// The verified content stream of one entry.
class EntryReader final : public Reader {
 public:
  EntryReader(const ZipEntry& entry, std::span<const std::uint8_t> data)
      : deflated_(entry.method == kMethodDeflated),
        recordedSize_(entry.size),
        recordedCrc_(entry.crc32),
        data_(data) {}

  ~EntryReader() override {
    if (inflating_) ::inflateEnd(&stream_);
  }
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  common::Error Start() {
    if (!deflated_) return {};
    stream_ = {};
    const int status = ::inflateInit2(&stream_, -MAX_WBITS);  // raw deflate, no zlib header
    if (status != Z_OK) return zlibError(status);
    inflating_ = true;
    return {};
  }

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
      crc_ = ::crc32_z(crc_, out.data(), count);
      if (count > 0) return {count, {}};
    }
    // The data has ended; it is verified once, and the read that finds the
    // end fails when it does not match.
    if (delivered_ != recordedSize_) {
      return fail(common::Errorf("entry data ends after %d of its recorded %d bytes", delivered_, recordedSize_));
    }
    if (crc_ != recordedCrc_) {
      return fail(common::Errorf("checksum error: the data's CRC-32 is %s, the recorded one %s", hex32(crc_),
                                 hex32(recordedCrc_)));
    }
    return {0, {}};
  }

 private:
  common::Result<std::size_t> fail(common::Error err) {
    err_ = std::move(err);
    return {0, err_};
  }

  static common::Error zlibError(int status, const char* message = nullptr) {
    return common::Errorf("invalid compressed data (%s)", message != nullptr ? message : ::zError(status));
  }

  common::Result<std::size_t> copyInto(std::span<std::uint8_t> out) {
    const std::size_t count = std::min(out.size(), data_.size());
    std::memcpy(out.data(), data_.data(), count);
    data_ = data_.subspan(count);
    if (data_.empty()) ended_ = true;
    return {count, {}};
  }

  common::Result<std::size_t> inflateInto(std::span<std::uint8_t> out) {
    out = out.first(std::min<std::size_t>(out.size(), UINT_MAX));
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && !data_.empty()) {
        // zlib counts input in 32 bits; larger entries are fed in slices.
        const std::size_t slice = std::min<std::size_t>(data_.size(), UINT_MAX);
        stream_.next_in = const_cast<Bytef*>(data_.data());
        stream_.avail_in = static_cast<uInt>(slice);
        data_ = data_.subspan(slice);
      }
      const int status = ::inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) return {0, zlibError(status, stream_.msg)};
      if (stream_.avail_out > 0 && stream_.avail_in == 0 && data_.empty()) {
        return {0, common::Error("compressed data ends early")};
      }
    }
    return {out.size() - stream_.avail_out, {}};
  }

  const bool deflated_;
  const std::uint64_t recordedSize_;
  const std::uint32_t recordedCrc_;
  std::span<const std::uint8_t> data_;  // input not yet consumed
  z_stream stream_{};
  bool inflating_ = false;
  bool ended_ = false;
  std::uint64_t delivered_ = 0;
  std::uint32_t crc_ = 0;
  common::Error err_;
};

}  // namespace

common::Result<ZipArchive> ZipArchive::Open(std::span<const std::uint8_t> image) {
  const std::uint8_t* const bytes = image.data();
  const std::uint64_t size = image.size();
  const common::Error notZip("not a ZIP archive (no end of central directory record)");
  if (size < kEndSize) return failure(notZip);

  // The end record closes the archive, followed only by its comment.
  std::uint64_t end = size;
  const std::uint64_t lowest = size - kEndSize > kMaxCommentSize ? size - kEndSize - kMaxCommentSize : 0;
  for (std::uint64_t at = size - kEndSize + 1; at-- > lowest;) {
    if (le32(bytes + at) == kEndSignature && fits(at + kEndSize, le16(bytes + at + 20), size)) {
      end = at;
      break;
    }
  }
  if (end == size) return failure(notZip);

  std::uint64_t count = le16(bytes + end + 10);
  std::uint64_t directorySize = le32(bytes + end + 12);
  std::uint64_t directoryOffset = le32(bytes + end + 16);
  std::uint64_t directoryLimit = end;  // the central directory lies before its end record
  if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
    const std::uint64_t locator = end >= kEnd64LocatorSize ? end - kEnd64LocatorSize : 0;
    if (end >= kEnd64LocatorSize && le32(bytes + locator) == kEnd64LocatorSignature) {
      const std::uint64_t end64 = le64(bytes + locator + 8);
      if (!fits(end64, kEnd64Size, locator) || le32(bytes + end64) != kEnd64Signature) {
        return failure(common::Error("damaged ZIP64 end of central directory record"));
      }
      count = le64(bytes + end64 + 32);
      directorySize = le64(bytes + end64 + 40);
      directoryOffset = le64(bytes + end64 + 48);
      directoryLimit = end64;
    }
  }
  if (!fits(directoryOffset, directorySize, directoryLimit)) {
    return failure(common::Error("damaged archive: the central directory lies outside the image"));
  }
  // Each record takes at least its fixed part; a larger count is a lie, and
  // no memory is set aside for it.
  if (count > (directoryLimit - directoryOffset) / kCentralHeaderSize) {
    return failure(common::Errorf("damaged archive: the central directory cannot hold %d entries", count));
  }

  ZipArchive archive;
  archive.image_ = image;
  archive.entries_.reserve(count);
  std::uint64_t at = directoryOffset;
  for (std::uint64_t index = 0; index < count; ++index) {
    if (!fits(at, kCentralHeaderSize, directoryLimit) || le32(bytes + at) != kCentralHeaderSignature) {
      return failure(common::Errorf("damaged central directory record %d", index));
    }
    const std::uint8_t* record = bytes + at;
    const std::uint16_t nameLength = le16(record + 28);
    const std::uint16_t extraLength = le16(record + 30);
    const std::uint16_t commentLength = le16(record + 32);
    const std::uint64_t variableLength = std::uint64_t{nameLength} + extraLength + commentLength;
    if (!fits(at + kCentralHeaderSize, variableLength, directoryLimit)) {
      return failure(common::Errorf("damaged central directory record %d", index));
    }

    ZipEntry entry;
    entry.creatorSystem = record[5];
    entry.flags = le16(record + 8);
    entry.method = le16(record + 10);
    entry.crc32 = le32(record + 16);
    entry.compressedSize = le32(record + 20);
    entry.size = le32(record + 24);
    entry.externalAttributes = le32(record + 38);
    entry.localHeaderOffset = le32(record + 42);
    entry.name.assign(reinterpret_cast<const char*>(record + kCentralHeaderSize), nameLength);
    const bool needSize = entry.size == 0xFFFFFFFF;
    const bool needCompressedSize = entry.compressedSize == 0xFFFFFFFF;
    const bool needOffset = entry.localHeaderOffset == 0xFFFFFFFF;
    if (needSize || needCompressedSize || needOffset) {
      const std::span<const std::uint8_t> extra(record + kCentralHeaderSize + nameLength, extraLength);
      if (auto err = readZip64Extra(extra, entry, needSize, needCompressedSize, needOffset)) return failure(err);
    }
    archive.entries_.push_back(std::move(entry));
    at += kCentralHeaderSize + variableLength;
  }
  return {std::move(archive), {}};
}

common::Result<std::unique_ptr<Reader>> ZipArchive::OpenEntry(const ZipEntry& entry) const {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return {nullptr, common::Errorf("unsupported compression method %d", entry.method)};
  }
  if ((entry.flags & kFlagEncrypted) != 0) return {nullptr, common::Error("encrypted entries are not supported")};

  const std::uint8_t* const bytes = image_.data();
  const std::uint64_t offset = entry.localHeaderOffset;
  if (!fits(offset, kLocalHeaderSize, image_.size()) || le32(bytes + offset) != kLocalHeaderSignature) {
    return {nullptr, common::Errorf("damaged local header at offset %d", offset)};
  }
  // The data follows the local header's own name and extra field, whose
  // lengths may differ from the central record's; its size is the central
  // record's, which also holds when a data descriptor follows the data.
  const std::uint64_t dataOffset =
      offset + kLocalHeaderSize + le16(bytes + offset + 26) + std::uint64_t{le16(bytes + offset + 28)};
  if (!fits(dataOffset, entry.compressedSize, image_.size())) {
    return {nullptr, common::Errorf("damaged local header at offset %d: the data runs past the image", offset)};
  }

  auto reader = std::make_unique<EntryReader>(entry, image_.subspan(dataOffset, entry.compressedSize));
  if (auto err = reader->Start()) return {nullptr, std::move(err)};
  return {std::move(reader), {}};
}

}  // namespace installer
