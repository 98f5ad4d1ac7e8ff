#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/byte_sink.h"

struct inflate_state;

namespace common {

// A raw deflate stream decoded by ISA-L's igzip, which computes the CRC-32
// of what it gives as it goes: the one a gzip trailer and a ZIP record hold.
// The gzip members of the store and the ZIP entries of the extraction are
// decoded by it alike.
class RawInflater {
 public:
  // The next input, called whenever the decoder has used all it was given:
  // at most 4 GiB - 1 bytes (the decoder counts in 32 bits), empty when there
  // is no more. The bytes stay valid until it is called again.
  using Input = std::function<std::span<const std::uint8_t>()>;

  // Throws std::bad_alloc.
  explicit RawInflater(Input input);
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // What one call of Into gave, and why it stopped before out was full and
  // the stream had ended, if it did.
  struct Step {
    std::size_t produced = 0;      // the first bytes of out
    bool inputEnded = false;       // the input ran out before the stream's end
    const char* damage = nullptr;  // what is wrong with the data: "invalid block", say
  };

  // Decodes into out until it is full or the stream ends, taking input as
  // the decoder needs it.
  Step Into(std::span<std::uint8_t> out);
  // Decodes the rest of the stream into sink, asking it for room only while
  // there is input to decode.
  Step ToEnd(ByteSink& sink);

  bool Ended() const;
  std::uint32_t Crc() const;
  // Once the stream has ended: the bytes of the input given so far that it
  // did not take, those not read and the whole bytes the decoder read ahead
  // into its bit buffer; they belong to what follows the stream.
  std::uint64_t Unused() const;

 private:
  bool hasInput();

  std::unique_ptr<inflate_state> state_;
  Input input_;
};

}  // namespace common
