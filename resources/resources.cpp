#include "resources/resources.h"

#include <libdeflate.h>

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

struct DecompressorFree {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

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
    const std::uint32_t crc = libdeflate_crc32(0, data.data() + start, pos - start);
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

common::Result<Bytes> decompressMembers(std::span<const std::uint8_t> data, std::string_view name) {
  auto fail = [name](std::string_view reason) {
    return common::Result<Bytes>{{}, common::Errorf("Read %q: %v", name, reason)};
  };
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return fail("out of memory for the decompressor");

  // The whole content is decompressed straight from the member, wherever it
  // lies, into one buffer sized from the trailer; the buffer grows only when
  // that length was wrong or further members follow.
  Bytes out(initialCapacity(data));
  std::size_t size = 0;
  std::size_t pos = 0;
  for (int member = 1;; ++member) {
    if (std::string problem = skipHeader(data, pos); !problem.empty()) {
      if (member == 1) return fail(problem);
      return fail(common::Format("data after gzip member %d is not a further gzip member (%s)", member - 1, problem));
    }
    std::size_t inUsed = 0;
    std::size_t outUsed = 0;
    while (true) {
      const libdeflate_result result =
          libdeflate_deflate_decompress_ex(decompressor.get(), data.data() + pos, data.size() - pos, out.data() + size,
                                           out.size() - size, &inUsed, &outUsed);
      if (result == LIBDEFLATE_SUCCESS) break;
      if (result != LIBDEFLATE_INSUFFICIENT_SPACE) return fail("corrupt or truncated deflate data");
      out.Resize(std::max(out.size() * 2, out.size() + kMinGrowth));
    }
    pos += inUsed;
    if (data.size() - pos < kTrailerSize) return fail("unexpected end of data before the gzip trailer");
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + size, outUsed);
    if (crc != common::ReadLittleEndian32(data.data() + pos)) {
      return fail("CRC-32 in the gzip trailer does not match the data");
    }
    if (static_cast<std::uint32_t>(outUsed) != common::ReadLittleEndian32(data.data() + pos + 4)) {
      return fail("length in the gzip trailer does not match the data");
    }
    pos += kTrailerSize;
    size += outUsed;
    if (pos == data.size()) break;
  }
  out.Resize(size);
  return {std::move(out), {}};
}

}  // namespace

common::Result<Bytes> bindataRead(std::span<const std::uint8_t> data, std::string_view name) {
  try {
    return decompressMembers(data, name);
  } catch (const std::bad_alloc&) {
    // A buffer of a hundred megabytes may not be had; that is a load failure
    // like any other, not the end of the process.
    return {{}, common::Errorf("Read %q: %v", name, "out of memory for the decompressed data")};
  }
}

common::Result<Bytes> Asset(std::string_view name) {
  std::string catalogueName(name);
  std::replace(catalogueName.begin(), catalogueName.end(), '\\', '/');
  const auto entry = _bindata.find(catalogueName);
  if (entry == _bindata.end()) return {{}, common::Errorf("Asset %s not found", name)};
  auto [loaded, err] = entry->second();
  if (err) return {{}, common::Errorf("Asset %s can't read by error: %v", name, err)};
  return {std::move(loaded.bytes), {}};
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  names.reserve(_bindata.size());
  for (const auto& [name, loader] : _bindata) names.emplace_back(name);
  return names;
}

}  // namespace resources
