#include "common/inflate.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace common {
namespace {

const char* damageOf(int status) {
  switch (status) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    default:
      return "decoder error";
  }
}

}  // namespace

RawInflater::RawInflater(Input input)
    // Some 85 KiB of window and tables, off the stack: isal_inflate_init sets
    // up what is read of them, so they are not cleared first.
    : state_(std::make_unique_for_overwrite<inflate_state>()), input_(std::move(input)) {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, with the CRC-32 of the output
}

RawInflater::~RawInflater() = default;

RawInflater::Step RawInflater::Into(std::span<std::uint8_t> out) {
  out = out.first(std::min<std::size_t>(out.size(), UINT32_MAX));
  state_->next_out = out.data();
  state_->avail_out = static_cast<std::uint32_t>(out.size());
  Step step;
  while (state_->avail_out > 0 && !Ended()) {
    if (!hasInput()) {
      step.inputEnded = true;
      break;
    }
    if (const int status = isal_inflate(state_.get()); status < 0) {
      step.damage = damageOf(status);
      break;
    }
  }
  step.produced = out.size() - state_->avail_out;
  return step;
}

RawInflater::Step RawInflater::ToEnd(ByteSink& sink) {
  Step whole;
  while (!Ended() && !whole.inputEnded && whole.damage == nullptr) {
    // Room is asked for only once there is input to fill it from.
    if (!hasInput()) {
      whole.inputEnded = true;
      break;
    }
    const Step step = Into(sink.Room());
    sink.Advance(step.produced);
    whole = {whole.produced + step.produced, step.inputEnded, step.damage};
  }
  return whole;
}

bool RawInflater::hasInput() {
  if (state_->avail_in > 0) return true;
  const std::span<const std::uint8_t> input = input_();
  if (input.empty()) return false;
  state_->next_in = const_cast<std::uint8_t*>(input.data());
  state_->avail_in = static_cast<std::uint32_t>(input.size());
  return true;
}

bool RawInflater::Ended() const { return state_->block_state == ISAL_BLOCK_FINISH; }

std::uint32_t RawInflater::Crc() const { return state_->crc; }

std::uint64_t RawInflater::Unused() const {
  // Of the bits read ahead, only whole bytes are unused: the rest is the last
  // byte's padding.
  const int bitsAhead = std::max(state_->read_in_length, 0);
  return static_cast<std::uint64_t>(bitsAhead / 8) + state_->avail_in;
}

}  // namespace common
