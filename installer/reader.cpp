/*
 * Copies bytes out of memory front to back, returning zero once drained, which ends copyStream's
 * loop.
 */
#include "installer/reader.h"

#include <algorithm>
#include <cstring>

namespace installer {

common::Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), rest_.size());
  std::memcpy(buffer.data(), rest_.data(), count);
  rest_.remove_prefix(count);
  return {count, {}};
}

}  // namespace installer
