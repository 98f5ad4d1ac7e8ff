#pragma once

#include <cstdint>

// Little-endian integers, as the ZIP and gzip formats and the system's
// architecture control store them. The caller has checked that the bytes are
// there.
namespace common {

constexpr std::uint16_t ReadLittleEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

constexpr std::uint32_t ReadLittleEndian32(const std::uint8_t* p) {
  return ReadLittleEndian16(p) | static_cast<std::uint32_t>(ReadLittleEndian16(p + 2)) << 16;
}

constexpr std::uint64_t ReadLittleEndian64(const std::uint8_t* p) {
  return ReadLittleEndian32(p) | static_cast<std::uint64_t>(ReadLittleEndian32(p + 4)) << 32;
}

}  // namespace common
