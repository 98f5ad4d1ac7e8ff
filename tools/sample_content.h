#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// Deterministic filler for the sample payload. The same seed and size always
// give the same bytes, on every machine.
class SampleContent {
 public:
  explicit SampleContent(std::uint64_t seed) : state_(seed) {}

  // A seed made from a text, such as an entry's name.
  static std::uint64_t SeedOf(std::string_view text);

  // Bytes shaped like machine code: a skewed vocabulary of short instruction
  // patterns with operands, string tables and alignment padding. Deflate
  // shrinks it to roughly 40 per cent, like real executables.
  std::string Code(std::size_t size);
  // Text shaped like property lists, JSON and strings files.
  std::string Text(std::size_t size);
  // Bytes that barely compress, like images and packed assets: random bytes
  // with one value a little more frequent, so that deflate gains well under
  // one per cent through its Huffman codes alone.
  std::string Packed(std::size_t size);
  // Bytes that do not compress at all.
  std::string Random(std::size_t size);

 private:
  std::uint64_t next();  // splitmix64
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

  std::uint64_t state_;
};

}  // namespace tools
