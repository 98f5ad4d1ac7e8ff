#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/bytes.h"

namespace common {

// Where a decoder puts what it decodes, in order: the sink lends room, the
// decoder fills the front of it and says how much.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Where the next bytes go; never empty. It may wait until there is room.
  virtual std::span<std::uint8_t> Room() = 0;
  // The first count bytes of the last Room hold the next decoded bytes.
  virtual void Advance(std::size_t count) = 0;
};

// Keeps every byte, in one buffer that grows as needed from a first
// capacity; Take hands the bytes over. Throws std::bad_alloc.
class GrowingSink final : public ByteSink {
 public:
  explicit GrowingSink(std::size_t capacity = 0) : bytes_(capacity) {}
  std::span<std::uint8_t> Room() override;
  void Advance(std::size_t count) override { size_ += count; }
  Bytes Take();

 private:
  Bytes bytes_;
  std::size_t size_ = 0;
};

// Keeps nothing: the bytes go into one small window, used over and over.
class DiscardingSink final : public ByteSink {
 public:
  DiscardingSink() : window_(std::make_unique_for_overwrite<std::uint8_t[]>(kWindow)) {}
  std::span<std::uint8_t> Room() override { return {window_.get(), kWindow}; }
  void Advance(std::size_t) override {}

 private:
  static constexpr std::size_t kWindow = std::size_t{1} << 20;
  std::unique_ptr<std::uint8_t[]> window_;
};

}  // namespace common
