#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/byte_sink.h"
#include "common/bytes.h"
#include "common/error.h"

// The bytes of an archive image as the extraction reads them (internal):
// held whole in memory, or arriving in order from a decoder into a ring of
// windows. A window is used again only once every reader whose range lies in
// it has let it go, so that the image is never held whole and the decoder
// waits whenever it runs a ring ahead of the slowest reader.
namespace installer {

// [begin, end) of the image.
struct ImageRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

class ImageBytes {
 public:
  // An image held whole, which must outlive this.
  explicit ImageBytes(std::span<const std::uint8_t> image);
  // An image of size bytes that arrives through Sink(), kept in a ring of
  // `windows` windows of windowSize bytes each (all of it when they cover it).
  // Throws std::bad_alloc.
  ImageBytes(std::uint64_t size, std::size_t windowSize, std::size_t windows);

  ImageBytes(const ImageBytes&) = delete;
  ImageBytes& operator=(const ImageBytes&) = delete;

  // The windows of windowSize bytes that bytes take, the last perhaps in
  // part: what a ring must hold to keep them all.
  static std::size_t WindowsOf(std::uint64_t bytes, std::size_t windowSize) {
    return static_cast<std::size_t>((bytes + windowSize - 1) / windowSize);
  }

  std::uint64_t Size() const { return size_; }

  // Before the first byte arrives: a range that one reader will read, under
  // one Lease. Its windows are not used again before that lease lets them go,
  // nor, for ranges never leased, before Drain.
  void Claim(ImageRange range);

  // A claimed range, let go as its reader moves on and whole when the lease
  // ends. Move-only; an empty lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(ImageBytes& bytes, ImageRange range);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The bytes before offset are not read again.
    void Pass(std::uint64_t offset);

   private:
    void releaseUpTo(std::uint64_t window);

    ImageBytes* bytes_ = nullptr;
    std::uint64_t next_ = 0;  // the first window not let go
    std::uint64_t end_ = 0;   // past the last window claimed
  };

  // The bytes from offset on, as many as have arrived and lie together, at
  // least one and at most `most` (which is not zero): waits for them. Fails
  // when the image ends before offset or stops arriving there. The bytes stay
  // valid while the caller's lease holds them.
  common::Result<std::span<const std::uint8_t>> Next(std::uint64_t offset, std::uint64_t most);
  // Whether every byte before end has arrived: then reading them never waits.
  bool Arrived(std::uint64_t end) const {
    return whole_ != nullptr || frontier_.load(std::memory_order_acquire) >= end;
  }
  // Called on the calling thread, and only there, whenever it is about to
  // wait for bytes: a reader that holds work others wait for hands it over
  // first. An empty function ends it.
  void BeforeWaiting(std::function<void()> hook);
  // Copies the bytes at [offset, offset + out.size()), as Next gives them.
  common::Error Copy(std::uint64_t offset, std::span<std::uint8_t> out);

  // The decoder's side: where the image's bytes go, in order. Bytes past the
  // image's size are dropped.
  common::ByteSink& Sink() { return sink_; }
  // No more bytes come; readers waiting for bytes that have not arrived fail.
  void End();
  // Nobody reads any more: the rest of the image may arrive without waiting
  // for room, and is dropped.
  void Drain();

 private:
  class RingSink final : public common::ByteSink {
   public:
    explicit RingSink(ImageBytes& bytes) : bytes_(bytes) {}
    std::span<std::uint8_t> Room() override;
    void Advance(std::size_t count) override;

   private:
    ImageBytes& bytes_;
  };

  std::uint8_t* windowAt(std::uint64_t window);
  void release(std::uint64_t first, std::uint64_t end);

  const std::uint64_t size_;
  const std::uint8_t* whole_ = nullptr;  // an image held whole; null for one arriving
  std::size_t windowSize_ = 0;
  std::size_t slots_ = 0;  // windows in the ring
  common::Bytes ring_;
  common::Bytes scratch_;  // where dropped bytes go
  RingSink sink_{*this};

  std::mutex mutex_;
  std::condition_variable arrived_;  // bytes arrived, or no more come
  std::condition_variable room_;     // a window was let go, or the ring drained
  std::function<void()> beforeWaiting_;  // this thread's alone
  std::thread::id waitingThread_;
  std::atomic<std::uint64_t> frontier_ = 0;  // bytes arrived
  std::vector<std::uint32_t> readers_;       // per window of the image: the claims not let go
  bool ended_ = false;
  bool draining_ = false;
};

}  // namespace installer
