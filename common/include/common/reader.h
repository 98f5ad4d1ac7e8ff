#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// A byte stream, read once from its start to its end.
class Reader {
 public:
  virtual ~Reader() = default;

  // Fills the front of buffer (which must not be empty) and returns how many
  // bytes it holds, or 0 once the stream has ended. After an error the stream
  // only repeats that error.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

// The bytes of a text as a stream; the text must outlive the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

 private:
  std::string_view rest_;
};

// What is left of an open file, from its current offset; the descriptor is
// the caller's. path names it in errors ("read PATH: reason").
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
  std::string path_;
};

// Reads the stream to its end into text, refusing more than limit bytes:
// the one read loop behind every file the installer reads whole. tooLong
// names what was too long in its error.
Error ReadToEnd(Reader& reader, std::string& text, std::size_t limit, std::string_view tooLong);

}  // namespace common
