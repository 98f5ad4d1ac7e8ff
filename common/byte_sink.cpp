#include "common/byte_sink.h"

#include <algorithm>

namespace common {
namespace {

constexpr std::size_t kMinGrowth = std::size_t{1} << 20;
// Decoders count in 32 bits: no room is lent larger than this.
constexpr std::size_t kMaxRoom = std::size_t{1} << 30;

}  // namespace

std::span<std::uint8_t> GrowingSink::Room() {
  if (size_ == bytes_.size()) bytes_.Resize(std::max(bytes_.size() * 2, bytes_.size() + kMinGrowth));
  return {bytes_.data() + size_, std::min(kMaxRoom, bytes_.size() - size_)};
}

Bytes GrowingSink::Take() {
  bytes_.Resize(size_);
  size_ = 0;
  return std::move(bytes_);
}

}  // namespace common
