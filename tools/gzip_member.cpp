#include "tools/gzip_member.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "common/file_system.h"
#include "common/format.h"
#include "tools/file_io.h"

namespace tools {
namespace {

using common::Errorf;

struct CompressorFree {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// Header fields as the installer's members carry them (RFC 1952): the
// compressor is asked for them below and they are set here all the same, so
// that the member does not depend on a library version's choices.
constexpr size_t kFlagsOffset = 3;
constexpr size_t kMtimeOffset = 4;
constexpr size_t kOsOffset = 9;
constexpr unsigned char kOsUnknown = 255;

// The rest of the layout (RFC 1952), for reading a member.
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;
constexpr unsigned char kMagic1 = 0x1f;
constexpr unsigned char kMagic2 = 0x8b;
constexpr unsigned char kMethodDeflate = 8;
constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagsReserved = 0xe0;
// Deflate cannot expand data by more than this factor: the decoded size is
// never guessed beyond it.
constexpr size_t kMaxDeflateRatio = 1032;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

std::uint32_t readLe32(std::string_view bytes, size_t offset) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  return value;
}

// The size of the member's header, or what is wrong with it: the header
// fields the installer's decoder takes (resources/resources.cpp), an optional
// extra field, name, comment and header checksum included.
common::Result<size_t> headerSize(std::string_view member) {
  const auto byte = [&](size_t offset) { return static_cast<unsigned char>(member[offset]); };
  if (member.size() < 2 || byte(0) != kMagic1 || byte(1) != kMagic2) {
    return {0, Errorf("not a gzip member (its first bytes are not the gzip magic number)")};
  }
  const common::Error cutShort = Errorf("the gzip header is cut short");
  if (member.size() < kHeaderSize) return {0, cutShort};
  if (byte(2) != kMethodDeflate) {
    return {0, Errorf("the gzip header's compression method %d is not deflate (8)", static_cast<int>(byte(2)))};
  }
  const unsigned char flags = byte(3);
  if (flags & kFlagsReserved) return {0, Errorf("the gzip header sets reserved flag bits")};
  size_t pos = kHeaderSize;
  if (flags & kFlagExtra) {
    if (member.size() - pos < 2) return {0, cutShort};
    const size_t extraLength = byte(pos) | (size_t{byte(pos + 1)} << 8);
    pos += 2;
    if (member.size() - pos < extraLength) return {0, cutShort};
    pos += extraLength;
  }
  for (const unsigned char textFlag : {kFlagName, kFlagComment}) {
    if (!(flags & textFlag)) continue;
    const size_t end = member.find('\0', pos);
    if (end == std::string_view::npos) return {0, cutShort};
    pos = end + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (member.size() - pos < 2) return {0, cutShort};
    const std::uint32_t crc = libdeflate_crc32(0, member.data(), pos);
    if ((byte(pos) | (std::uint32_t{byte(pos + 1)} << 8)) != (crc & 0xffff)) {
      return {0, Errorf("the gzip header's checksum does not match the header")};
    }
    pos += 2;
  }
  return {pos, {}};
}

}  // namespace

common::Error WriteGzipMember(const std::string& inputPath, const std::string& outputPath, int level) {
  auto [input, readError] = common::ReadWholeFile(inputPath);
  if (readError) return readError;

  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(level));
  if (!compressor) return common::Errorf("Couldn't set up the gzip compressor at level %d", level);
  std::string member(libdeflate_gzip_compress_bound(compressor.get(), input.size()), '\0');
  const size_t size =
      libdeflate_gzip_compress(compressor.get(), input.data(), input.size(), member.data(), member.size());
  if (size == 0) return common::Errorf("Couldn't compress %s", inputPath);
  member.resize(size);

  member[kFlagsOffset] = 0;
  for (size_t i = 0; i < 4; ++i) member[kMtimeOffset + i] = 0;
  member[kOsOffset] = static_cast<char>(kOsUnknown);
  return WriteFileAtomically(outputPath, member);
}

common::Result<std::string> DecodeGzipMember(std::string_view member) {
  auto [start, headerError] = headerSize(member);
  if (headerError) return {"", headerError};
  const std::string_view data = member.substr(start);

  // The decoded size comes from the last trailer, which is the member's own
  // when there is one member; the buffer grows when that is wrong, up to what
  // deflate can give.
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return {"", Errorf("Couldn't set up the gzip decompressor")};
  const size_t maxSize = std::max<size_t>(data.size() * kMaxDeflateRatio, 1);
  size_t capacity = member.size() >= 4 ? std::min<size_t>(readLe32(member, member.size() - 4), maxSize) : 0;
  std::string content;
  size_t consumed = 0;
  size_t produced = 0;
  while (true) {
    content.resize(std::max<size_t>(capacity, 1));
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor.get(), data.data(), data.size(), content.data(), content.size(), &consumed, &produced);
    if (result == LIBDEFLATE_SUCCESS) break;
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || content.size() >= maxSize) {
      return {"", Errorf("the gzip member's deflate data is damaged or cut short")};
    }
    capacity = std::min(std::max<size_t>(content.size() * 2, 1 << 20), maxSize);
  }
  content.resize(produced);

  const std::string_view rest = data.substr(consumed);
  if (rest.size() < kTrailerSize) return {"", Errorf("the gzip member ends before its trailer")};
  if (readLe32(rest, 0) != libdeflate_crc32(0, content.data(), content.size())) {
    return {"", Errorf("the CRC-32 in the gzip trailer does not match the decoded data")};
  }
  if (readLe32(rest, 4) != static_cast<std::uint32_t>(content.size())) {
    return {"", Errorf("the length in the gzip trailer (%d) does not match the decoded data (%d bytes)",
                       readLe32(rest, 4), content.size())};
  }
  const std::string_view after = rest.substr(kTrailerSize);
  if (after.size() >= 2 && static_cast<unsigned char>(after[0]) == kMagic1 &&
      static_cast<unsigned char>(after[1]) == kMagic2) {
    return {"", Errorf("a second gzip member follows the first; a payload member is one gzip member")};
  }
  if (!after.empty()) {
    return {"", Errorf("%d bytes follow the gzip member; a payload member is one gzip member and nothing after it",
                       after.size())};
  }
  return {std::move(content), {}};
}

}  // namespace tools
