/*
 * Fills message templates with arguments already rendered as text, and escapes text for display in
 * double quotes. FormatArgs walks the template once and hands out the arguments in order, sending
 * those for %q through Quote. Quote copies printable ASCII and valid UTF-8, and uses the sequence
 * check to find the bytes it must escape.
 */
#include "common/format.h"

#include <array>

namespace common {
namespace {

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Length of the valid UTF-8 sequence starting at text[i] (2 to 4), or 0.
size_t utf8SequenceLength(std::string_view text, size_t i, uint32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  // The smallest code point that needs this length. Comparing against it rejects overlong forms:
  // C0 80 decodes to 0, below 0x80.
  uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03 shifted left by six, plus 0x29, which
    // is 0xE9.
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate) return 0;
  return length;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the
    // comparisons and the digit lookup.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            appendHexByte(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = utf8SequenceLength(text, i, codePoint);
    if (length == 0) {
      appendHexByte(out, byte);
      // Only one byte is skipped, so what follows is judged afresh: E2 followed by "A" gives
      // \xe2A.
      ++i;
    } else if (codePoint <= 0x9F) {  // C1 control characters
      out += "\\u00";
      out += kHexDigits[codePoint >> 4];
      out += kHexDigits[codePoint & 0xF];
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A per-cent sign at the very end has no verb after it and is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Only q changes the text; any other verb inserts it unchanged, since integers were turned
    // into decimal text when the argument was built.
    const std::string_view text = (next++)->Text();
    if (verb == 'q') {
      out += Quote(text);
    } else {
      out += text;
    }
  }
  return out;
}

}  // namespace common
