/*
 * Produces repeatable filler bytes in four shapes, all drawn from one 64-bit counter that next()
 * advances and scrambles. Code() and Text() build output piece by piece until it is long enough
 * and then trim it, while Random() and Packed() fill a buffer of the exact size. Since every draw
 * moves the shared state, the bytes a call returns depend on the calls made before it on the same
 * object.
 */
#include "sample_content.h"

#include <array>
#include <vector>

namespace tools {
namespace {

constexpr std::array<std::string_view, 48> kWords = {
    "launcher",   "update",   "channel", "version",  "bundle",   "resource", "settings", "window",
    "account",    "network",  "status",  "progress", "download", "install",  "verify",   "signature",
    "manifest",   "checksum", "path",    "library",  "frame",    "render",   "texture",  "cache",
    "session",    "region",   "locale",  "string",   "value",    "enabled",  "disabled", "timeout",
    "retry",      "error",    "warning", "message",  "title",    "button",   "label",    "content",
    "identifier", "priority", "true",    "false",    "key",      "array",    "dict",     "integer"};

// Instruction patterns shared by every code file, so that the vocabulary
// repeats across files as it does across real binaries.
const std::vector<std::string>& instructionPatterns() {
  static const std::vector<std::string> patterns = [] {
    constexpr std::array<unsigned char, 16> kLeadBytes = {0x48, 0x89, 0x8b, 0x4c, 0xe8, 0x0f, 0x83, 0xc7,
                                                          0x41, 0x31, 0x85, 0x74, 0x75, 0xff, 0x66, 0xf3};
    // The fixed seed gives every SampleContent the same table, whatever its own seed, and building
    // it leaves the caller's state untouched.
    SampleContent random(0x5eed0c0de);
    std::vector<std::string> result;
    for (int i = 0; i < 700; ++i) {
      // Lengths cycle from 1 to 6, so writing pattern[0] is always valid. For i = 7 the pattern
      // has 2 bytes and starts with 0xc7.
      std::string pattern = random.Random(1 + static_cast<std::size_t>(i % 6));
      pattern[0] = static_cast<char>(kLeadBytes[static_cast<std::size_t>(i) % kLeadBytes.size()]);
      result.push_back(std::move(pattern));
    }
    return result;
  }();
  return patterns;
}

}  // namespace

std::uint64_t SampleContent::SeedOf(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
  for (const char c : text) {
    // Without the cast, a byte above 0x7f would sign-extend where char is signed and give another
    // seed there.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

std::uint64_t SampleContent::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

std::string SampleContent::Random(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t value = next();
    // Bytes are taken lowest first by shifting, so the result doesn't depend on the machine's byte
    // order. A size of 10 uses two draws and drops six bytes of the second.
    for (std::size_t k = i; k < size && k < i + 8; ++k, value >>= 8) out[k] = static_cast<char>(value);
  }
  return out;
}

std::string SampleContent::Packed(std::size_t size) {
  std::string out = Random(size);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t choices = next();
    for (std::size_t k = i; k < size && k < i + 8; ++k, choices >>= 8) {
      // Clears about 6 in 256 bytes, making zero the slightly more frequent value.
      if ((choices & 0xff) < 6) out[k] = '\0';
    }
  }
  return out;
}

std::string SampleContent::Code(std::size_t size) {
  const std::vector<std::string>& patterns = instructionPatterns();
  std::array<std::uint32_t, 256> targets;  // call and jump targets this file reuses
  // These draws, and those for the idioms below, come before any output, so changing either
  // table's size changes all the bytes that follow.
  for (std::uint32_t& target : targets) target = static_cast<std::uint32_t>(next());
  std::vector<std::string> idioms(512);
  for (std::string& idiom : idioms) {
    for (std::uint64_t n = 3 + below(8); n > 0; --n)
      idiom += patterns[static_cast<std::size_t>(below(patterns.size()))];
  }
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    // Out of 1000: 6 give text, 10 padding, 234 an idiom and 750 a single pattern.
    const std::uint64_t choice = below(1000);
    if (choice < 6) {
      out += Text(32 + below(160));
      out += '\0';
    } else if (choice < 16) {
      out.append(static_cast<std::size_t>(1 + below(15)), static_cast<char>(0x90));
    } else if (choice < 250) {
      // Recurring instruction sequences, like prologues, epilogues and inlined calls.
      out += idioms[static_cast<std::size_t>(below(idioms.size()))];
    } else {
      // Products of two uniform draws skew towards the common patterns.
      const std::uint64_t draw = next();
      // With 700 patterns, draws of 350 and 350 give index 175, and the largest, 699 and 699, give
      // 698, so the index stays in range.
      const std::size_t index = static_cast<std::size_t>(((draw & 0xffff) % patterns.size()) *
                                                         (((draw >> 16) & 0xffff) % patterns.size()) / patterns.size());
      out += patterns[index];
      // Of the single patterns, choices 250 to 639 take a reused target, 640 to 699 a fresh value,
      // and the rest no operand.
      if (choice < 700) {
        const std::uint32_t operand = choice < 640 ? targets[static_cast<std::size_t>(below(targets.size()))]
                                                   : static_cast<std::uint32_t>(next());
        for (int k = 0; k < 4; ++k) out += static_cast<char>(operand >> (8 * k));
      }
    }
  }
  out.resize(size);
  return out;
}

std::string SampleContent::Text(std::size_t size) {
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    out += "  <key>";
    out += kWords[static_cast<std::size_t>(below(kWords.size()))];
    out += '.';
    out += kWords[static_cast<std::size_t>(below(kWords.size()))];
    out += "</key>\n  <string>";
    const std::uint64_t words = 1 + below(6);
    for (std::uint64_t w = 0; w < words; ++w) {
      if (w > 0) out += ' ';
      out += kWords[static_cast<std::size_t>(below(kWords.size()))];
    }
    if (below(4) == 0) out += ' ' + std::to_string(below(100000));
    out += "</string>\n";
  }
  // Cuts the last entry at the requested size, so the text may end inside a tag.
  out.resize(size);
  return out;
}

}  // namespace tools
