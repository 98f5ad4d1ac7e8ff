#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "common/byte_sink.h"
#include "common/error.h"
#include "installer/installer.h"

// Header-only and free of GoogleTest, so that the extraction fuzzer, which
// links neither, hands its inputs over as the tests do.
namespace testsupport {

// An image that arrives as the installer's payload does: its tail recorded
// beforehand (none when its directory does not read), its bytes handed over
// in pieces of many sizes, one byte to many windows.
class ArrivingImage final : public installer::ArchiveSource {
 public:
  explicit ArrivingImage(std::string image) : image_(std::move(image)) {
    auto [start, err] = installer::RecordedTailStart(bytes());
    if (!err) tail_ = bytes().subspan(start);
  }

  std::uint64_t RecordedSize() const override { return image_.size(); }
  std::span<const std::uint8_t> RecordedTail() const override { return tail_; }

  common::Error Decode(common::ByteSink& sink) override {
    static constexpr std::size_t kPieces[] = {1, 7, 4093, 30, 70001, 512, 3, 16384};
    std::size_t at = 0;
    for (std::size_t piece = 0; at < image_.size(); ++piece) {
      const std::span<std::uint8_t> room = sink.Room();
      const std::size_t count = std::min({room.size(), image_.size() - at, kPieces[piece % std::size(kPieces)]});
      std::copy_n(image_.data() + at, count, room.data());
      sink.Advance(count);
      at += count;
    }
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(image_.data()), image_.size()};
  }

  std::string image_;
  std::span<const std::uint8_t> tail_;
};

}  // namespace testsupport
