#include "tools/gzip_member.h"

#include <libdeflate.h>

#include <memory>
#include <string>

#include "common/file_system.h"
#include "common/format.h"
#include "tools/file_io.h"

namespace tools {
namespace {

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

}  // namespace tools
