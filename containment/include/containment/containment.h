#pragma once

#include <string>
#include <string_view>

// The one rule that decides, from names alone, whether what an archive entry
// names stays inside the directory the archive is extracted into: the entry's
// own name and, for a symbolic link, the link's target. The installer applies
// it to every entry it writes (installer/target_path.cpp) and the build-time
// payload check to every entry of the payload (tools/entry_form.cpp), so both
// refuse exactly the same names and targets, whatever the target directory.
// Nothing here consults the file system.
namespace containment {

enum class Verdict {
  Inside,
  AbsoluteName,    // "/etc/hosts"
  NameLeadsOut,    // "..", "../x", "a/../../x"
  NameIsTheTop,    // "", ".", "./", "a/..": the target directory itself
  AbsoluteTarget,  // a link to "/etc"
  ClimbAfterName,  // a link to "a/../x"
  TargetLeadsOut,  // "a/l" linking to "../../x"
  // A NUL or another control character (C0 or DEL) in a name or a target:
  // the system stops a name at a NUL ("..<NUL>" opens ".."), and a line break
  // would write a line of its own wherever the name is shown.
  ControlCharacter,
};

// The first control character (C0 or DEL) in text, or -1 when it holds none.
int FirstControlCharacter(std::string_view text);

// The first control character of text as refusals name it ("0x00"); text
// holds one.
std::string FirstControlCharacterText(std::string_view text);

// Inside when the name holds no control character and, joined to the target
// directory and cleaned lexically, lies strictly beneath that directory.
Verdict CheckName(std::string_view name);

// Inside when a link named linkName (a name CheckName finds Inside) may hold
// target: the target holds no control character, is relative, its ".."
// elements all lead it, and joined to
// the link's directory it stays beneath the target directory or is that
// directory itself.
Verdict CheckLinkTarget(std::string_view linkName, std::string_view target);

// The start of the names the installer gives its own hidden files beside and
// inside what it installs (the folder that keeps what a run replaced, the
// copies of replaced files): no archive entry may use it, or an entry could
// stand where the installer keeps what it needs to put things back.
inline constexpr std::string_view kReservedPrefix = ".launcher-installer-";

// True when any "/"-separated element of name starts with kReservedPrefix,
// ASCII letters compared ignoring case (macOS disks usually ignore case).
bool HasReservedElement(std::string_view name);

}  // namespace containment
