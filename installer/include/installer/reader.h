#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace installer {

// A byte stream, read once from its start to its end.
class Reader {
 public:
  virtual ~Reader() = default;

  // Fills the front of buffer (which must not be empty) and returns how many
  // bytes it holds, or 0 once the stream has ended. After an error the stream
  // only repeats that error.
  virtual common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

// The bytes of a text as a stream; the text must outlive the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

 private:
  std::string_view rest_;
};

}  // namespace installer
