#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

// An owning, move-only byte buffer for large contents such as a decompressed
// archive. On Linux the memory is an anonymous mapping with transparent huge
// pages advised, so that first touches of a buffer of a hundred megabytes cost
// a few milliseconds instead of more than the work that fills it; elsewhere it
// comes from the C allocator. New bytes are always zero.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t size);  // size zero bytes; throws std::bad_alloc
  ~Bytes();

  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  // A new buffer holding a copy of content.
  static Bytes CopyOf(std::span<const std::uint8_t> content);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::span<const std::uint8_t> view() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return view(); }

  // Changes the size, keeping the first min(size, newSize) bytes; bytes added
  // are zero. Growing may move the buffer. Throws std::bad_alloc.
  void Resize(std::size_t newSize);

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes reserved at data_
};

// Lets the system take back the pages that lie wholly within bytes of a
// read-only file mapping (the payload in the executable's own image) once
// they have been read: they stop counting towards the process's memory and are
// read from the file again if touched. Only advice; the bytes stay readable.
void ReleaseReadPages(std::span<const std::uint8_t> bytes);

}  // namespace common
