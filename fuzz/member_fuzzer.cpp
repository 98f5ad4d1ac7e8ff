// Decodes each input as an embedded gzip member, the way the store loads an
// archive, and cross-checks the outcome against zlib's own gzip decoding:
// both must succeed with the same bytes, or both must fail. A stream may hold
// several members one after another, and nothing else after them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "catalogue.h"
#include "testsupport/zlib_gunzip.h"

namespace {

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "\n==DISAGREEMENT== %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // zlib counts its input in 32 bits; libFuzzer's inputs are far smaller.
  if (size > (1u << 30)) return 0;
  auto [decoded, err] = resources::bindataRead({data, size}, "resources/fuzz.zip");
  const std::optional<std::string> reference =
      testsupport::ZlibGunzip({reinterpret_cast<const char*>(data), size});
  if (err && reference) disagree("the store refuses what zlib decodes: " + err.Text());
  if (!err && !reference) disagree("the store decodes what zlib refuses");
  if (!err && std::string(reinterpret_cast<const char*>(decoded.data()), decoded.size()) != *reference) {
    disagree("the store and zlib decode different bytes");
  }
  return 0;
}
