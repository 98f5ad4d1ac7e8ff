#include "arriving_archive.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include "common/byte_sink.h"

namespace installer {
namespace {

// The ring an image arrives in, in windows of 1 MiB. An entry decoded by one
// worker is read at that worker's pace, and when the decoder runs a ring
// ahead of it, the other workers wait with the decoder: so the ring has room
// for the largest entry's data and 8 windows more for the entries after it,
// up to 32 windows. The larger the ring, the less they wait, at a megabyte of
// memory a window (docs/performance.md has the figures); an archive of small
// entries keeps 8.
constexpr std::size_t kWindowSize = std::size_t{1} << 20;
constexpr std::size_t kWindowsBeyondTheLargest = 8;
constexpr std::size_t kFewestWindows = 8;
constexpr std::size_t kMostWindows = 32;

// The installer's own ring for the archive.
std::size_t ownWindows(const ZipArchive& archive, std::size_t windowSize) {
  std::uint64_t largest = 0;
  for (const ZipEntry& entry : archive.Entries()) largest = std::max(largest, entry.compressedSize);
  return std::clamp(ImageBytes::WindowsOf(largest, windowSize) + kWindowsBeyondTheLargest, kFewestWindows, kMostWindows);
}

// A ring in which one reader can always read its longest local header
// while the window before it is still its own.
std::size_t windowsFor(const ZipArchive& archive, std::size_t windowSize, std::size_t windows) {
  // An archive whose entries lie out of order is read wherever they lie: the
  // ring then holds all of it.
  if (!archive.InOrder()) return std::numeric_limits<std::size_t>::max();
  return std::max(windows, ImageBytes::WindowsOf(ZipArchive::kLongestLocalHeader, windowSize) + 2);
}

}  // namespace

common::Result<common::Bytes> DecodeWhole(ArchiveSource& source) {
  common::GrowingSink image;
  if (auto err = source.Decode(image)) return {{}, std::move(err)};
  return {image.Take(), {}};
}

std::unique_ptr<ArrivingArchive> ArrivingArchive::Start(ArchiveSource& source, std::size_t windowSize,
                                                        std::size_t windows) {
  const std::span<const std::uint8_t> tail = source.RecordedTail();
  if (tail.empty()) return nullptr;
  auto [archive, err] = ZipArchive::OpenTail(tail, source.RecordedSize());
  if (err) return nullptr;
  if (windowSize == 0) windowSize = kWindowSize;
  if (windows == 0) windows = ownWindows(archive, windowSize);
  std::unique_ptr<ArrivingArchive> arriving(new ArrivingArchive(std::move(archive), windowSize, windows));
  try {
    arriving->decoder_ = std::thread([&source, raw = arriving.get()] { raw->decode(source); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return arriving;
}

ArrivingArchive::ArrivingArchive(ZipArchive archive, std::size_t windowSize, std::size_t windows)
    : archive_(std::move(archive)),
      bytes_(archive_.ImageSize(), windowSize, windowsFor(archive_, windowSize, windows)) {
  for (const ZipEntry& entry : archive_.Entries()) bytes_.Claim(archive_.ReadRange(entry));
}

ArrivingArchive::~ArrivingArchive() { (void)Finish(); }

void ArrivingArchive::decode(ArchiveSource& source) {
  try {
    err_ = source.Decode(bytes_.Sink());
  } catch (...) {
    err_ = common::ExceptionError(std::current_exception());
  }
  bytes_.End();
}

common::Error ArrivingArchive::Finish() {
  if (decoder_.joinable()) {
    bytes_.Drain();
    decoder_.join();
  }
  return err_;
}

}  // namespace installer
