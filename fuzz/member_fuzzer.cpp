// Decodes each input as an embedded gzip member, the way the store loads an
// archive, and cross-checks the outcome against zlib's own gzip decoding:
// both must succeed with the same bytes, or both must fail. A stream may hold
// several members one after another, and nothing else after them.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue.h"

namespace {

// The whole stream decoded by zlib, member after member; nothing when any
// part of it is not a complete, valid gzip member.
bool zlibDecode(const std::uint8_t* data, std::size_t size, std::string& out) {
  z_stream stream{};
  if (::inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) std::abort();
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  unsigned char buffer[1 << 16];
  bool decoded = false;
  while (true) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const int status = ::inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) {
        decoded = true;
        break;
      }
      ::inflateReset(&stream);  // a further member follows
    } else if (status != Z_OK) {
      break;  // damaged, or the input ended before the member did
    }
  }
  ::inflateEnd(&stream);
  return decoded;
}

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "\n==DISAGREEMENT== %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // zlib counts its input in 32 bits; libFuzzer's inputs are far smaller.
  if (size > (1u << 30)) return 0;
  auto [decoded, err] = resources::bindataRead({data, size}, "resources/fuzz.zip");
  std::string reference;
  const bool zlibDecoded = zlibDecode(data, size, reference);
  if (err && zlibDecoded) disagree("the store refuses what zlib decodes: " + err.Text());
  if (!err && !zlibDecoded) disagree("the store decodes what zlib refuses");
  if (!err && std::string(reinterpret_cast<const char*>(decoded.data()), decoded.size()) != reference) {
    disagree("the store and zlib decode different bytes");
  }
  return 0;
}
