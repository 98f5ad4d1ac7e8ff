/*
 * Reads each archive entry to its end, discarding the bytes, and reports the first failure;
 * nothing is written out.
 */
#include <memory>

#include "installer/installer.h"
#include "zip_reader.h"

namespace installer {
namespace {

// As large as the buffer that extraction streams entries through.
constexpr std::size_t kReadBufferSize = 256 * 1024;

}  // namespace

std::optional<UnreadableEntry> ReadEveryEntry(std::span<const std::uint8_t> fileContent) {
  auto [archive, openErr] = ZipArchive::Open(fileContent);
  if (openErr) return UnreadableEntry{"", std::move(openErr)};
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  for (const ZipEntry& entry : archive.Entries()) {
    auto [reader, err] = archive.OpenEntry(entry);
    if (err) return UnreadableEntry{entry.name, std::move(err)};
    while (true) {
      auto [count, readErr] = reader->Read({buffer.get(), kReadBufferSize});
      if (readErr) return UnreadableEntry{entry.name, std::move(readErr)};
      // Only a zero count ends an entry, so a short read never cuts the check short.
      if (count == 0) break;
    }
  }
  // An archive without entries also ends here, as the loop never runs.
  return std::nullopt;
}

}  // namespace installer
