#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.h"
#include "common/bytes.h"
#include "common/error.h"

// The embedded archive store: the payload's ZIP archives, each carried in the
// executable's read-only data as one gzip member under its catalogue name
// ("resources/launcher-v2.zip"), with the archive's tail as the build recorded
// it, so that the archive can be extracted while it is decoded. The store
// never logs; it returns errors.
namespace resources {

// One archive of the store, not yet decoded.
class Archive {
 public:
  Archive() = default;

  // The name as it was asked for.
  const std::string& Name() const { return name_; }
  // The archive's size and tail (its last bytes, from where reading its
  // central directory begins) as the build recorded them from the archive it
  // packed; an empty tail when it recorded none (a member handed over
  // unchecked).
  std::uint64_t RecordedSize() const { return size_; }
  std::span<const std::uint8_t> RecordedTail() const { return tail_; }

  // Decompresses the archive into sink, in order, verifying every member's
  // CRC-32 and length and, when a tail is recorded, that the archive has the
  // recorded size and ends in the recorded tail. Fails with "Asset NAME can't
  // read by error: Read \"CATALOGUE NAME\": REASON" when the member does not
  // decode whole; memory running out is thrown (std::bad_alloc), never taken
  // for damage. The member's pages are let go as they are read. Any thread
  // may call it, as often as it likes.
  common::Error Decode(common::ByteSink& sink) const;

 private:
  friend common::Result<Archive> OpenAsset(std::string_view name);
  friend common::Result<common::Bytes> Asset(std::string_view name);
  friend common::Error CheckAsset(std::string_view name);

  std::string name_;
  std::string_view catalogueName_;
  std::span<const std::uint8_t> member_;
  std::span<const std::uint8_t> tail_;
  std::uint64_t size_ = 0;
};

// The archive stored under name; a backslash in name counts as "/". Fails
// with "Asset NAME not found", NAME being the name as passed.
common::Result<Archive> OpenAsset(std::string_view name);

// The archive stored under name, decompressed into a fresh buffer that
// belongs to the caller: OpenAsset, then Decode into memory.
common::Result<common::Bytes> Asset(std::string_view name);

// Asset without keeping the archive: it is decompressed in full and verified
// through a small window, and only the outcome returned.
common::Error CheckAsset(std::string_view name);

// Every catalogue name once, in no fixed order.
std::vector<std::string> AssetNames();

}  // namespace resources
