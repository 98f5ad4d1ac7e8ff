#include "containment/containment.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/path.h"

namespace containment {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

// Whether a cleaned relative path climbs above the directory it starts from.
bool climbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

}  // namespace

namespace {

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Whether any of the eight bytes in word is a control character: one below
// 0x20, or one equal to 0x7F (a zero byte once XORed with 0x7F), each found
// by the borrow its subtraction leaves in the byte's high bit.
bool holdsControl(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t deletes = word ^ (kOnes * 0x7F);
  return (((word - kOnes * 0x20) & ~word) | ((deletes - kOnes) & ~deletes)) & kHighs;
}

}  // namespace

int FirstControlCharacter(std::string_view text) {
  // Every entry's name passes here on the one thread that prepares the
  // entries, so eight bytes are looked at a time; the first control
  // character is looked for only in a word that holds one.
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (holdsControl(word)) break;
  }
  for (; at < text.size(); ++at) {
    if (isControl(static_cast<unsigned char>(text[at]))) return static_cast<unsigned char>(text[at]);
  }
  return -1;
}

std::string FirstControlCharacterText(std::string_view text) {
  char shown[8];
  std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned>(FirstControlCharacter(text)));
  return shown;
}

Verdict CheckName(std::string_view name) {
  // The name is judged as the system will read it, which a control character
  // would make another name than the one judged here.
  if (FirstControlCharacter(name) >= 0) return Verdict::ControlCharacter;
  // Joining would quietly move an absolute name inside the target directory;
  // such a name was meant for somewhere else.
  if (name.starts_with('/')) return Verdict::AbsoluteName;
  const std::string cleaned = common::CleanPath(name);
  if (climbsOut(cleaned)) return Verdict::NameLeadsOut;
  // The target directory itself is no entry's to write: a file or link there
  // would stand in for the whole extraction.
  if (cleaned == ".") return Verdict::NameIsTheTop;
  return Verdict::Inside;
}

// A lexical check of a link's target is sound only where the file system
// resolves the target as the lexical cleaning does:
//  - the target is relative: an absolute one ignores the target directory;
//  - ".." elements may only lead the target ("../../Resources", never
//    "A/../x"): after a named element that is itself a link (say "B" -> "."),
//    ".." climbs from wherever that link leads, not from where the name
//    stands, so "../B/../x" leaves the tree though it cleans to a path inside;
//  - the leading ".." elements, climbing from the link's directory, stay
//    within the tree.
// The installer adds the one rule that needs the file system: the link's own
// directory is reached without passing through a link, so that its leading
// ".." elements climb from where the name says. With all of them, climbing
// from a real directory and then descending by name stays inside, as every
// link descended through obeys the same rules. The payload's framework
// aliases ("Current" -> "A", "Resources" -> "Versions/Current/Resources")
// need none of what is refused.
Verdict CheckLinkTarget(std::string_view linkName, std::string_view target) {
  if (FirstControlCharacter(target) >= 0) return Verdict::ControlCharacter;
  if (target.starts_with('/')) return Verdict::AbsoluteTarget;

  bool named = false;
  std::string_view rest = target;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element == "..") {
      if (named) return Verdict::ClimbAfterName;
    } else if (!element.empty() && element != ".") {
      named = true;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  const std::string linkDirectory = common::DirPath(common::CleanPath(linkName));
  if (climbsOut(common::JoinPath({linkDirectory, target}))) return Verdict::TargetLeadsOut;
  return Verdict::Inside;
}

bool HasReservedElement(std::string_view name) {
  bool reserved = false;
  common::ForEachElement(name, [&reserved](std::string_view element) {
    reserved = reserved || startsWithIgnoringAsciiCase(element, kReservedPrefix);
  });
  return reserved;
}

}  // namespace containment
