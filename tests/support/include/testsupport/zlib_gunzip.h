#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// zlib's own reading of a gzip stream, member after member: a reference that
// shares no code with the store's decoder. Needs neither GoogleTest nor the
// testsupport library, so the fuzzers take it too (they link zlib).
namespace testsupport {

// The whole stream decoded; nothing when any part of it is not a complete,
// valid gzip member, when anything follows the last member, or when it would
// give more than `most` bytes (a damaged stream may give far more than it
// should: past that, it differs anyway).
inline std::optional<std::string> ZlibGunzip(std::string_view gzip,
                                             std::size_t most = std::numeric_limits<std::size_t>::max()) {
  z_stream stream{};
  if (::inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // zlib counts its input in 32 bits.
  if (gzip.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  std::string out;
  unsigned char buffer[1 << 16];
  bool whole = false;
  while (out.size() <= most) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const int status = ::inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) {
        whole = true;
        break;
      }
      ::inflateReset(&stream);  // a further member follows
    } else if (status != Z_OK) {
      break;  // damaged, or the input ended before the member did
    }
  }
  ::inflateEnd(&stream);
  if (!whole || out.size() > most) return std::nullopt;
  return out;
}

}  // namespace testsupport
