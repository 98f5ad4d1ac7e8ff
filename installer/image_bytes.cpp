/*
 * Moves an image from one decoding thread to several readers through a ring of windows, or hands
 * out a whole image directly. The decoder asks the sink for room, writes there without the lock,
 * and advances frontier_, which is the limit up to which Next gives out pointers into the ring.
 * Readers let windows go through their leases, which lowers the counts in readers_ that Room
 * checks before it overwrites a slot. Claims must all be made before decoding starts, since a
 * window with a count of zero may be overwritten.
 */
#include "image_bytes.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"

namespace installer {
namespace {

// The most a decoder is lent at once: readers learn of new bytes this often.
constexpr std::uint64_t kLargestRoom = 256 * 1024;

}  // namespace

ImageBytes::ImageBytes(std::span<const std::uint8_t> image) : size_(image.size()), whole_(image.data()) {}

// When the ring covers the image, it is exactly the image's size: 250 bytes in windows of 100 with
// 8 asked for give 3 slots and 250 bytes, not 300.
ImageBytes::ImageBytes(std::uint64_t size, std::size_t windowSize, std::size_t windows)
    : size_(size),
      windowSize_(windowSize),
      slots_(std::min(windows, WindowsOf(size, windowSize))),
      ring_(slots_ == WindowsOf(size, windowSize) ? static_cast<std::size_t>(size) : slots_ * windowSize),
      scratch_(kLargestRoom),
      readers_(WindowsOf(size, windowSize), 0) {}

void ImageBytes::Claim(ImageRange range) {
  if (whole_ != nullptr || range.end <= range.begin) return;
  std::lock_guard lock(mutex_);
  // The end is exclusive, hence the - 1: with windows of 100, [150, 300) counts windows 1 and 2,
  // not 3. The range must lie within the image, as readers_ has one count per window of it.
  for (std::uint64_t window = range.begin / windowSize_; window <= (range.end - 1) / windowSize_; ++window) {
    ++readers_[window];
  }
}

// Counts nothing itself: it gives back what Claim counted, so it must be given the same range,
// once.
ImageBytes::Lease::Lease(ImageBytes& bytes, ImageRange range) {
  if (bytes.whole_ != nullptr || range.end <= range.begin) return;
  bytes_ = &bytes;
  next_ = range.begin / bytes.windowSize_;
  end_ = (range.end - 1) / bytes.windowSize_ + 1;
}

ImageBytes::Lease::Lease(Lease&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), next_(other.next_), end_(other.end_) {}

ImageBytes::Lease& ImageBytes::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    releaseUpTo(end_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    next_ = other.next_;
    end_ = other.end_;
  }
  return *this;
}

ImageBytes::Lease::~Lease() { releaseUpTo(end_); }

void ImageBytes::Lease::Pass(std::uint64_t offset) {
  // Rounding down keeps the window that offset lies in: with windows of 100, passing 250 lets go
  // of windows before 2. The bound end_ protects other readers' claims beyond this range.
  if (bytes_ != nullptr) releaseUpTo(std::min(end_, offset / bytes_->windowSize_));
}

void ImageBytes::Lease::releaseUpTo(std::uint64_t window) {
  if (bytes_ == nullptr || window <= next_) return;
  bytes_->release(next_, window);
  next_ = window;
}

void ImageBytes::release(std::uint64_t first, std::uint64_t end) {
  bool freed = false;
  {
    std::lock_guard lock(mutex_);
    for (std::uint64_t window = first; window < end; ++window) {
      if (readers_[window] > 0 && --readers_[window] == 0) freed = true;
    }
  }
  if (freed) room_.notify_all();
}

// With 8 slots, window 10 lies in slot 2, where window 2 was.
std::uint8_t* ImageBytes::windowAt(std::uint64_t window) {
  return ring_.data() + static_cast<std::size_t>(window % slots_) * windowSize_;
}

common::Result<std::span<const std::uint8_t>> ImageBytes::Next(std::uint64_t offset, std::uint64_t most) {
  if (whole_ != nullptr) {
    if (offset >= size_) return {{}, common::Errorf("the archive ends before offset %d", offset)};
    return {{whole_ + offset, static_cast<std::size_t>(std::min(most, size_ - offset))}, {}};
  }
  // Pairs with the release store in Advance, so bytes below the frontier can be read without the
  // lock.
  std::uint64_t arrived = frontier_.load(std::memory_order_acquire);
  if (offset >= arrived) {
    // Runs before the lock is taken, so the hook may itself let windows go, which locks mutex_.
    if (beforeWaiting_ && std::this_thread::get_id() == waitingThread_) beforeWaiting_();
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return frontier_.load(std::memory_order_relaxed) > offset || ended_; });
    arrived = frontier_.load(std::memory_order_relaxed);
    if (offset >= arrived) return {{}, common::Errorf("the archive's bytes stop before offset %d", offset)};
  }
  const std::uint64_t window = offset / windowSize_;
  const std::uint64_t inWindow = offset % windowSize_;
  // Stops at the window's end, because the next window may lie at the ring's start: with windows
  // of 100, offset 250 and 350 arrived, 50 bytes are given.
  const std::uint64_t together = std::min(arrived, (window + 1) * windowSize_) - offset;
  return {{windowAt(window) + inWindow, static_cast<std::size_t>(std::min(most, together))}, {}};
}

common::Error ImageBytes::Copy(std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto [bytes, err] = Next(offset, out.size());
    if (err) return err;
    std::memcpy(out.data(), bytes.data(), bytes.size());
    out = out.subspan(bytes.size());
    offset += bytes.size();
  }
  return {};
}

void ImageBytes::BeforeWaiting(std::function<void()> hook) {
  beforeWaiting_ = std::move(hook);
  waitingThread_ = std::this_thread::get_id();
}

void ImageBytes::End() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  arrived_.notify_all();
}

void ImageBytes::Drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  room_.notify_all();
}

std::span<std::uint8_t> ImageBytes::RingSink::Room() {
  ImageBytes& image = bytes_;
  std::unique_lock lock(image.mutex_);
  while (true) {
    const std::uint64_t at = image.frontier_.load(std::memory_order_relaxed);
    if (image.draining_ || at >= image.size_) return {image.scratch_.data(), image.scratch_.size()};
    // The window's slot is free once the window a ring before it is let go.
    const std::uint64_t window = at / image.windowSize_;
    // The first lap needs no check. Later, a count that has reached zero stays there, so a window
    // partly filled is never refused its remaining room.
    if (window < image.slots_ || image.readers_[window - image.slots_] == 0) {
      const std::uint64_t inWindow = at % image.windowSize_;
      const std::uint64_t length = std::min({image.windowSize_ - inWindow, image.size_ - at, kLargestRoom});
      return {image.windowAt(window) + inWindow, static_cast<std::size_t>(length)};
    }
    image.room_.wait(lock);
  }
}

void ImageBytes::RingSink::Advance(std::size_t count) {
  ImageBytes& image = bytes_;
  {
    std::lock_guard lock(image.mutex_);
    const std::uint64_t at = image.frontier_.load(std::memory_order_relaxed);
    // Bytes written to scratch_ must not move the frontier, nor those lent before Drain and
    // finished after it.
    if (image.draining_ || at >= image.size_) return;
    image.frontier_.store(std::min(image.size_, at + count), std::memory_order_release);
  }
  image.arrived_.notify_all();
}

}  // namespace installer
