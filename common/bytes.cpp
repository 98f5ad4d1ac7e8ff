#include "common/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace common {
namespace {

#if defined(__linux__)

// Huge pages are only used for 2 MiB ranges aligned to 2 MiB, so the mapping
// is placed on that alignment; smaller buffers take ordinary pages.
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

void adviseHugePages(void* start, std::size_t length) {
  if (length >= kHugePageSize) {
    // Only advice: without transparent huge pages the buffer works all the same.
    (void)::madvise(start, length, MADV_HUGEPAGE);
  }
}

std::uint8_t* allocate(std::size_t size, std::size_t& capacity) {
  capacity = roundUp(size, kPageSize);
  const bool huge = capacity >= kHugePageSize;
  const std::size_t mapped = huge ? capacity + kHugePageSize : capacity;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(raw);
  if (huge) {
    // Trim the mapping to an aligned start; the spare pages go back at once.
    auto* aligned = reinterpret_cast<std::uint8_t*>(roundUp(reinterpret_cast<std::uintptr_t>(start), kHugePageSize));
    const std::size_t head = static_cast<std::size_t>(aligned - start);
    if (head > 0) ::munmap(start, head);
    const std::size_t tail = mapped - head - capacity;
    if (tail > 0) ::munmap(aligned + capacity, tail);
    start = aligned;
    adviseHugePages(start, capacity);
  }
  return start;
}

std::uint8_t* reallocate(std::uint8_t* data, std::size_t oldCapacity, std::size_t newSize, std::size_t& capacity) {
  const std::size_t wanted = roundUp(newSize, kPageSize);
  void* raw = ::mremap(data, oldCapacity, wanted, MREMAP_MAYMOVE);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  capacity = wanted;
  adviseHugePages(raw, capacity);
  return static_cast<std::uint8_t*>(raw);
}

// Gives the whole pages past newSize back to the system and zeroes the rest
// of the last page, so that the bytes past the end read as zero again.
void shrink(std::uint8_t* data, std::size_t size, std::size_t newSize, std::size_t& capacity) {
  const std::size_t kept = roundUp(newSize, kPageSize);
  if (kept < capacity && ::mremap(data, capacity, kept, 0) != MAP_FAILED) {
    capacity = kept;
    size = std::min(size, kept);
  }
  std::memset(data + newSize, 0, size - newSize);
}

void deallocate(std::uint8_t* data, std::size_t capacity) { ::munmap(data, capacity); }

#endif

#if defined(__linux__) || defined(__APPLE__)

void releasePages(std::uintptr_t start, std::uintptr_t end) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  // Only advice: a page kept is read all the same.
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

#else

void releasePages(std::uintptr_t, std::uintptr_t) {}

#endif

#if !defined(__linux__)

// Large calloc blocks come from fresh zero pages of the system, so zeroing
// costs nothing up front here either.
std::uint8_t* allocate(std::size_t size, std::size_t& capacity) {
  void* raw = std::calloc(size, 1);
  if (raw == nullptr) throw std::bad_alloc();
  capacity = size;
  return static_cast<std::uint8_t*>(raw);
}

std::uint8_t* reallocate(std::uint8_t* data, std::size_t oldCapacity, std::size_t newSize, std::size_t& capacity) {
  void* raw = std::realloc(data, newSize);
  if (raw == nullptr) throw std::bad_alloc();
  auto* grown = static_cast<std::uint8_t*>(raw);
  if (newSize > oldCapacity) std::memset(grown + oldCapacity, 0, newSize - oldCapacity);
  capacity = newSize;
  return grown;
}

void shrink(std::uint8_t* data, std::size_t size, std::size_t newSize, std::size_t&) {
  std::memset(data + newSize, 0, size - newSize);
}

void deallocate(std::uint8_t* data, std::size_t) { std::free(data); }

#endif

}  // namespace

Bytes::Bytes(std::size_t size) {
  if (size == 0) return;
  data_ = allocate(size, capacity_);
  size_ = size;
}

Bytes::~Bytes() { release(); }

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Bytes Bytes::CopyOf(std::span<const std::uint8_t> content) {
  Bytes copy(content.size());
  if (!content.empty()) std::memcpy(copy.data_, content.data(), content.size());
  return copy;
}

void Bytes::Resize(std::size_t newSize) {
  if (newSize == 0) {
    release();
    return;
  }
  if (data_ == nullptr) {
    data_ = allocate(newSize, capacity_);
  } else if (newSize > capacity_) {
    data_ = reallocate(data_, capacity_, newSize, capacity_);
  } else if (newSize < size_) {
    shrink(data_, size_, newSize, capacity_);
  }
  size_ = newSize;
}

void ReleaseReadPages(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  releasePages(start, start + bytes.size());
}

void Bytes::release() noexcept {
  if (data_ != nullptr) deallocate(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace common
