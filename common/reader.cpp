/*
 * Reads bytes from memory or a descriptor through one Read call, and drains either into a string.
 * A count of zero without an error ends ReadToEnd's loop.
 */
#include "common/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_system.h"
#include "common/format.h"

namespace common {

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), rest_.size());
  std::memcpy(buffer.data(), rest_.data(), count);
  rest_.remove_prefix(count);
  return {count, {}};
}

Result<std::size_t> FdReader::Read(std::span<std::uint8_t> buffer) {
  while (true) {
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return {static_cast<std::size_t>(count), {}};
    // A signal that interrupts the read is no failure, so the call is repeated.
    if (errno != EINTR) return {0, SystemError("read", path_, errno)};
  }
}

Error ReadToEnd(Reader& reader, std::string& text, std::size_t limit, std::string_view tooLong) {
  std::uint8_t buffer[1 << 16];
  while (true) {
    auto [count, err] = reader.Read(buffer);
    if (err) return std::move(err);
    if (count == 0) return {};
    // Checked before appending, counting what text already held: with limit 10 and 8 bytes held, 2
    // more pass and 3 fail.
    if (text.size() + count > limit) return Errorf("%s is longer than %d bytes", tooLong, limit);
    text.append(reinterpret_cast<const char*>(buffer), count);
  }
}

}  // namespace common
