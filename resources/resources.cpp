#include "resources/resources.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <new>
#include <cstring>
#include <string>

#include "catalogue.h"
#include "common/format.h"
#include "common/inflate.h"
#include "common/little_endian.h"

namespace resources {
namespace {

using common::Bytes;

// gzip member layout (RFC 1952).
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTrailerSize = 8;
constexpr std::uint8_t kMagic1 = 0x1f;
constexpr std::uint8_t kMagic2 = 0x8b;
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;

// Deflate cannot expand data by more than this factor, so a trailer length
// beyond it is a lie that must not reserve memory.
constexpr std::size_t kMaxDeflateRatio = 1032;

// Skips a gzip member's header at data[pos]; on success pos is the start of
// the deflate data and the result is empty, otherwise it says what is wrong.
std::string skipHeader(std::span<const std::uint8_t> data, std::size_t& pos) {
  const std::size_t start = pos;
  auto need = [&](std::size_t n) { return data.size() - pos >= n; };
  if (!need(kHeaderSize)) return "unexpected end of data in the gzip header";
  if (data[pos] != kMagic1 || data[pos + 1] != kMagic2) return "invalid gzip header: wrong magic number";
  if (data[pos + 2] != kMethodDeflate) {
    return common::Format("invalid gzip header: compression method %d is not deflate", data[pos + 2]);
  }
  const std::uint8_t flags = data[pos + 3];
  if (flags & kFlagsReserved) return "invalid gzip header: reserved flag bits are set";
  pos += kHeaderSize;
  if (flags & kFlagExtra) {
    if (!need(2)) return "unexpected end of data in the gzip header";
    const std::size_t extraLength = common::ReadLittleEndian16(data.data() + pos);
    pos += 2;
    if (!need(extraLength)) return "unexpected end of data in the gzip header";
    pos += extraLength;
  }
  for (const std::uint8_t textFlag : {kFlagName, kFlagComment}) {
    if (!(flags & textFlag)) continue;
    const auto end = std::find(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end(), 0);
    if (end == data.end()) return "unexpected end of data in the gzip header";
    pos = static_cast<std::size_t>(end - data.begin()) + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (!need(2)) return "unexpected end of data in the gzip header";
    const std::uint32_t crc = crc32_gzip_refl(0, data.data() + start, pos - start);
    if (common::ReadLittleEndian16(data.data() + pos) != (crc & 0xffff)) return "gzip header checksum mismatch";
    pos += 2;
  }
  return "";
}

// The decompressed size to reserve first: the length in the stream's last
// trailer, which is exact for a single member, within what deflate can give.
std::size_t initialCapacity(std::span<const std::uint8_t> data) {
  if (data.size() < kHeaderSize + kTrailerSize) return 0;
  const std::size_t claimed = common::ReadLittleEndian32(data.data() + data.size() - 4);
  return std::min(claimed, data.size() * kMaxDeflateRatio);
}

}  // namespace

namespace {

// Input is handed to the decoder in slices: its counters are 32 bits wide,
// and the pages of each slice are let go once it has been read.
constexpr std::size_t kInputSlice = std::size_t{2} << 20;

// One raw deflate stream decoded: the bytes of the input it took, the bytes
// it gave, and their CRC-32, which the decoder computes as it goes.
struct Inflated {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  std::uint32_t crc = 0;
};

// Decodes the raw deflate stream at the front of data into out; returns what
// is wrong, or nothing.
std::string inflateMember(std::span<const std::uint8_t> data, common::ByteSink& out, Inflated& inflated,
                          bool releaseInput) {
  std::size_t fed = 0;
  std::size_t released = 0;
  common::RawInflater inflater([&]() -> std::span<const std::uint8_t> {
    if (fed == data.size()) return {};
    if (releaseInput) common::ReleaseReadPages(data.subspan(released, fed - released));
    released = fed;
    const std::span<const std::uint8_t> slice = data.subspan(fed, std::min(kInputSlice, data.size() - fed));
    fed += slice.size();
    return slice;
  });
  const common::RawInflater::Step step = inflater.ToEnd(out);
  inflated.produced = step.produced;
  if (step.inputEnded || step.damage != nullptr) return "corrupt or truncated deflate data";
  inflated.consumed = fed - inflater.Unused();
  inflated.crc = inflater.Crc();
  if (releaseInput) {
    common::ReleaseReadPages(data.subspan(released, inflated.consumed - std::min(released, inflated.consumed)));
  }
  return "";
}

// The archive's bytes on their way to the caller's sink, held against what
// the build recorded: the archive's size, and its tail byte for byte.
class RecordedTailCheck final : public common::ByteSink {
 public:
  RecordedTailCheck(common::ByteSink& sink, std::span<const std::uint8_t> tail, std::uint64_t size)
      : sink_(sink), tail_(tail), size_(size), tailStart_(size - tail.size()) {}

  std::span<std::uint8_t> Room() override {
    room_ = sink_.Room();
    return room_;
  }

  void Advance(std::size_t count) override {
    // The part of these bytes that lies in the tail, compared before the
    // sink may hand them on.
    const std::uint64_t end = produced_ + count;
    if (end > tailStart_ && produced_ < size_) {
      const std::uint64_t from = std::max(produced_, tailStart_);
      const std::uint64_t to = std::min(end, size_);
      if (std::memcmp(room_.data() + (from - produced_), tail_.data() + (from - tailStart_), to - from) != 0) {
        differs_ = true;
      }
    }
    produced_ = end;
    sink_.Advance(count);
  }

  std::string Problem() const {
    if (produced_ != size_) {
      return common::Format("the archive is %d bytes long, the build recorded %d", produced_, size_);
    }
    if (differs_) return common::Format("the archive's last %d bytes differ from those the build recorded", tail_.size());
    return "";
  }

 private:
  common::ByteSink& sink_;
  const std::span<const std::uint8_t> tail_;
  const std::uint64_t size_;
  const std::uint64_t tailStart_;
  std::span<std::uint8_t> room_;
  std::uint64_t produced_ = 0;
  bool differs_ = false;
};

}  // namespace

common::Error decodeMembers(std::span<const std::uint8_t> data, std::string_view name, common::ByteSink& out,
                            bool releaseInput) {
  // Memory running out is thrown on, never returned: it tells nothing of the
  // member, and only a member whose bytes do not decode is damaged.
  auto fail = [name](std::string_view reason) { return common::Errorf("Read %q: %v", name, reason); };
  std::size_t pos = 0;
  for (int member = 1;; ++member) {
    if (std::string problem = skipHeader(data, pos); !problem.empty()) {
      if (member == 1) return fail(problem);
      return fail(
          common::Format("data after gzip member %d is not a further gzip member (%s)", member - 1, problem));
    }
    Inflated inflated;
    if (std::string problem = inflateMember(data.subspan(pos), out, inflated, releaseInput); !problem.empty()) {
      return fail(problem);
    }
    pos += inflated.consumed;
    if (data.size() - pos < kTrailerSize) return fail("unexpected end of data before the gzip trailer");
    if (inflated.crc != common::ReadLittleEndian32(data.data() + pos)) {
      return fail("CRC-32 in the gzip trailer does not match the data");
    }
    if (static_cast<std::uint32_t>(inflated.produced) != common::ReadLittleEndian32(data.data() + pos + 4)) {
      return fail("length in the gzip trailer does not match the data");
    }
    pos += kTrailerSize;
    if (pos == data.size()) return {};
  }
}

common::Result<Bytes> bindataRead(std::span<const std::uint8_t> data, std::string_view name) {
  // A buffer of a hundred megabytes may not be had; that is a load failure
  // like any other, not the end of the process.
  try {
    // The whole content is decompressed straight from the member into one
    // buffer sized from the trailer; the buffer grows only when that length
    // was wrong or further members follow.
    common::GrowingSink kept(initialCapacity(data));
    if (common::Error err = decodeMembers(data, name, kept, false)) return {{}, std::move(err)};
    return {kept.Take(), {}};
  } catch (const std::bad_alloc&) {
    return {{}, common::Errorf("Read %q: %v", name, "out of memory for the decompressed data")};
  }
}

StoredArchive Stored(std::span<const std::uint8_t> member, std::span<const std::uint8_t> tailFile) {
  if (tailFile.size() <= 8) return {member, {}, 0};
  return {member, tailFile.subspan(8), common::ReadLittleEndian64(tailFile.data())};
}

common::Error decodeRecorded(const StoredArchive& stored, std::string_view name, common::ByteSink& sink,
                             bool releaseInput) {
  if (stored.tail.empty()) return decodeMembers(stored.member, name, sink, releaseInput);
  RecordedTailCheck checked(sink, stored.tail, stored.size);
  if (common::Error err = decodeMembers(stored.member, name, checked, releaseInput)) return err;
  if (const std::string problem = checked.Problem(); !problem.empty()) {
    return common::Errorf("Read %q: %v", name, problem);
  }
  return {};
}

common::Error Archive::Decode(common::ByteSink& sink) const {
  if (common::Error err = decodeRecorded({member_, tail_, size_}, catalogueName_, sink, true)) {
    return common::Errorf("Asset %s can't read by error: %v", name_, err);
  }
  return {};
}

common::Result<Archive> OpenAsset(std::string_view name) {
  std::string catalogueName(name);
  std::replace(catalogueName.begin(), catalogueName.end(), '\\', '/');
  const auto stored = _bindata.find(catalogueName);
  if (stored == _bindata.end()) return {{}, common::Errorf("Asset %s not found", name)};
  Archive archive;
  archive.name_ = std::string(name);
  archive.catalogueName_ = stored->first;
  archive.member_ = stored->second.member;
  archive.tail_ = stored->second.tail;
  archive.size_ = stored->second.size;
  return {std::move(archive), {}};
}

common::Result<Bytes> Asset(std::string_view name) {
  auto [archive, err] = OpenAsset(name);
  if (err) return {{}, std::move(err)};
  try {
    common::GrowingSink kept(archive.RecordedTail().empty() ? initialCapacity(archive.member_)
                                                            : static_cast<std::size_t>(archive.RecordedSize()));
    if (common::Error decodeErr = archive.Decode(kept)) return {{}, std::move(decodeErr)};
    return {kept.Take(), {}};
  } catch (const std::bad_alloc&) {
    return {{}, common::Errorf("Asset %s can't read by error: Read %q: %v", name, archive.catalogueName_,
                               "out of memory for the decompressed data")};
  }
}

common::Error CheckAsset(std::string_view name) {
  auto [archive, err] = OpenAsset(name);
  if (err) return err;
  try {
    common::DiscardingSink dropped;
    return archive.Decode(dropped);
  } catch (const std::bad_alloc&) {
    return common::Errorf("Asset %s can't read by error: Read %q: %v", name, archive.catalogueName_,
                          "out of memory for the decompressed data");
  }
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  names.reserve(_bindata.size());
  for (const auto& [name, stored] : _bindata) names.emplace_back(name);
  return names;
}

}  // namespace resources
