#include "resources/resources.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "catalogue.h"
#include "common/format.h"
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
constexpr std::size_t kMinGrowth = std::size_t{1} << 20;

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
constexpr std::size_t kInputSlice = std::size_t{8} << 20;

// Where decoded bytes go: appended to one buffer that grows as needed, or,
// when the content is only checked, into a small window used over and over.
class Output {
 public:
  explicit Output(Bytes* kept) : kept_(kept) {
    if (kept_ == nullptr) window_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCheckWindow);
  }

  // Where the next decoded bytes may go; never empty.
  std::span<std::uint8_t> Room() {
    if (kept_ == nullptr) return {window_.get(), kCheckWindow};
    if (size_ == kept_->size()) kept_->Resize(std::max(kept_->size() * 2, kept_->size() + kMinGrowth));
    return {kept_->data() + size_, std::min(kMaxOutputSlice, kept_->size() - size_)};
  }
  void Advance(std::size_t count) {
    if (kept_ != nullptr) size_ += count;
  }
  // The bytes kept; the buffer trimmed to them.
  Bytes Take() {
    if (kept_ == nullptr) return {};
    kept_->Resize(size_);
    return std::move(*kept_);
  }

 private:
  static constexpr std::size_t kCheckWindow = std::size_t{1} << 20;
  static constexpr std::size_t kMaxOutputSlice = std::size_t{1} << 30;  // the decoder counts in 32 bits

  Bytes* const kept_;
  std::size_t size_ = 0;
  std::unique_ptr<std::uint8_t[]> window_;
};

// One raw deflate stream decoded: the bytes of the input it took, the bytes
// it gave, and their CRC-32, which the decoder computes as it goes.
struct Inflated {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  std::uint32_t crc = 0;
};

// Decodes the raw deflate stream at the front of data into out; returns what
// is wrong, or nothing.
std::string inflateMember(std::span<const std::uint8_t> data, Output& out, Inflated& inflated, bool releaseInput) {
  // The state holds a window and tables of some tens of kilobytes: not for the stack.
  const auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, with the gzip CRC-32 of the output
  std::size_t fed = 0;
  std::size_t released = 0;
  while (state->block_state != ISAL_BLOCK_FINISH) {
    if (state->avail_in == 0) {
      if (fed == data.size()) return "corrupt or truncated deflate data";
      if (releaseInput) common::ReleaseReadPages(data.subspan(released, fed - released));
      released = fed;
      const std::size_t slice = std::min(kInputSlice, data.size() - fed);
      state->next_in = const_cast<std::uint8_t*>(data.data() + fed);
      state->avail_in = static_cast<std::uint32_t>(slice);
      fed += slice;
    }
    const std::span<std::uint8_t> room = out.Room();
    state->next_out = room.data();
    state->avail_out = static_cast<std::uint32_t>(room.size());
    const int status = isal_inflate(state.get());
    const std::size_t produced = room.size() - state->avail_out;
    out.Advance(produced);
    inflated.produced += produced;
    if (status < 0) return "corrupt or truncated deflate data";
  }
  // The decoder reads ahead by whole bytes into its bit buffer; what it has
  // not used of them belongs to what follows the stream.
  inflated.consumed = fed - state->avail_in - static_cast<std::size_t>(state->read_in_length / 8);
  inflated.crc = state->crc;
  if (releaseInput) {
    common::ReleaseReadPages(data.subspan(released, inflated.consumed - std::min(released, inflated.consumed)));
  }
  return "";
}

// Decodes every member of the stream into out, verifying each trailer.
common::Error decompressMembers(std::span<const std::uint8_t> data, std::string_view name, Output& out,
                                bool releaseInput) {
  auto fail = [name](std::string_view reason) { return common::Errorf("Read %q: %v", name, reason); };
  std::size_t pos = 0;
  for (int member = 1;; ++member) {
    if (std::string problem = skipHeader(data, pos); !problem.empty()) {
      if (member == 1) return fail(problem);
      return fail(common::Format("data after gzip member %d is not a further gzip member (%s)", member - 1, problem));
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

common::Result<Bytes> readMembers(std::span<const std::uint8_t> data, std::string_view name, Content content,
                                  bool releaseInput) {
  try {
    // The whole content is decompressed straight from the member, wherever it
    // lies, into one buffer sized from the trailer; the buffer grows only when
    // that length was wrong or further members follow.
    Bytes kept(content == Content::Kept ? initialCapacity(data) : 0);
    Output out(content == Content::Kept ? &kept : nullptr);
    if (common::Error err = decompressMembers(data, name, out, releaseInput)) return {{}, std::move(err)};
    return {out.Take(), {}};
  } catch (const std::bad_alloc&) {
    // A buffer of a hundred megabytes may not be had; that is a load failure
    // like any other, not the end of the process.
    return {{}, common::Errorf("Read %q: %v", name, "out of memory for the decompressed data")};
  }
}

}  // namespace

common::Result<Bytes> bindataRead(std::span<const std::uint8_t> data, std::string_view name) {
  return readMembers(data, name, Content::Kept, false);
}

common::Result<Bytes> bindataReadEmbedded(std::span<const std::uint8_t> data, std::string_view name,
                                          Content content) {
  return readMembers(data, name, content, true);
}

namespace {

// The catalogue's loader for name, backslashes read as "/"; null when absent.
Loader findLoader(std::string_view name) {
  std::string catalogueName(name);
  std::replace(catalogueName.begin(), catalogueName.end(), '\\', '/');
  const auto entry = _bindata.find(catalogueName);
  return entry == _bindata.end() ? nullptr : entry->second;
}

}  // namespace

common::Result<Bytes> Asset(std::string_view name) {
  const Loader loader = findLoader(name);
  if (loader == nullptr) return {{}, common::Errorf("Asset %s not found", name)};
  auto [loaded, err] = loader(Content::Kept);
  if (err) return {{}, common::Errorf("Asset %s can't read by error: %v", name, err)};
  return {std::move(loaded.bytes), {}};
}

common::Error CheckAsset(std::string_view name) {
  const Loader loader = findLoader(name);
  if (loader == nullptr) return common::Errorf("Asset %s not found", name);
  auto [loaded, err] = loader(Content::CheckedOnly);
  if (err) return common::Errorf("Asset %s can't read by error: %v", name, err);
  return {};
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  names.reserve(_bindata.size());
  for (const auto& [name, loader] : _bindata) names.emplace_back(name);
  return names;
}

}  // namespace resources
