/*
 * Proves that an archive can be read by draining its entries one after another into a buffer and
 * discarding the data, stopping at the first failure. One loop serves archives already in memory
 * and ones still arriving from a source. A failure carries the entry's name, or an empty name when
 * the archive as a whole failed.
 */
#include <memory>

#include "common/format.h"

#include "arriving_archive.h"
#include "extraction.h"
#include "installer/installer.h"
#include "zip_reader.h"

namespace installer {
namespace {

// As large as the buffer that extraction streams entries through.
constexpr std::size_t kReadBufferSize = 256 * 1024;

// Reads every entry; lists each one read when listing is given.
std::optional<UnreadableEntry> readEntries(const ZipArchive& archive, ImageBytes& bytes,
                                           std::vector<ListedEntry>* listing = nullptr) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  for (const ZipEntry& entry : archive.Entries()) {
    auto [reader, err] = archive.OpenEntry(entry, bytes, ImageBytes::Lease(bytes, archive.ReadRange(entry)));
    if (err) return UnreadableEntry{entry.name, std::move(err)};
    // Listed before its data is read, so after a failure the listing may end with the entry that
    // failed.
    if (listing != nullptr) {
      auto [dataOffset, offsetErr] = archive.DataOffset(entry, bytes);
      if (offsetErr) return UnreadableEntry{entry.name, std::move(offsetErr)};
      listing->push_back({entry.name, entry.creatorSystem, entry.externalAttributes, entry.method, entry.crc32,
                          entry.compressedSize, entry.size, dataOffset});
    }
    // Each read returns at most 256 KiB, so an entry of 600 KiB takes at least three, then one
    // returning zero to end the loop.
    while (true) {
      auto [count, readErr] = reader->Read({buffer.get(), kReadBufferSize});
      if (readErr) return UnreadableEntry{entry.name, std::move(readErr)};
      if (count == 0) break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnreadableEntry> ReadEveryEntry(std::span<const std::uint8_t> fileContent) {
  auto [archive, openErr] = ZipArchive::Open(fileContent);
  if (openErr) return UnreadableEntry{"", std::move(openErr)};
  ImageBytes bytes(fileContent);
  return readEntries(archive, bytes);
}

common::Result<std::vector<ListedEntry>> ListEveryEntry(std::span<const std::uint8_t> fileContent) {
  auto [archive, openErr] = ZipArchive::Open(fileContent);
  if (openErr) return {{}, std::move(openErr)};
  ImageBytes bytes(fileContent);
  std::vector<ListedEntry> listing;
  // On failure the partial listing is dropped and the caller gets an empty one.
  if (std::optional<UnreadableEntry> unreadable = readEntries(archive, bytes, &listing)) {
    if (unreadable->name.empty()) return {{}, std::move(unreadable->err)};
    return {{}, common::Errorf("entry %q: %s", unreadable->name, unreadable->err)};
  }
  return {std::move(listing), {}};
}

std::optional<UnreadableEntry> readEveryEntryArriving(ArchiveSource& source, const ExtractionHooks& hooks) {
  std::unique_ptr<ArrivingArchive> arriving = ArrivingArchive::Start(source, hooks.windowSize, hooks.windows);
  if (!arriving) {
    auto [decoded, err] = DecodeWhole(source);
    if (err) return UnreadableEntry{"", std::move(err)};
    // The view points into decoded, which must outlive this call.
    return ReadEveryEntry(decoded.view());
  }
  std::optional<UnreadableEntry> unreadable = readEntries(arriving->Archive(), arriving->Bytes());
  // Finish runs even after an entry failed, and its error replaces that entry's.
  if (auto err = arriving->Finish()) return UnreadableEntry{"", std::move(err)};
  return unreadable;
}

}  // namespace installer
