// The one place that decides whether what an archive entry names stays inside
// the target directory: the entry's own path (EntryTargetPath) and, for a
// symbolic link, where the link leads (checkSymlinkTarget). Every entry that
// Install extracts passes through here. These are the containment rule that
// the build-time payload check shares; what needs the file system (links
// already on the way) is checked as the extraction walks the target
// directory (target_tree.h).

#include "common/format.h"
#include "common/path.h"
#include "containment/containment.h"
#include "installer/installer.h"
#include "target_path.h"

namespace installer {
namespace {

// Whether a cleaned path is the cleaned root or lies beneath it.
bool insideTarget(std::string_view root, std::string_view path) {
  if (root == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The part of a cleaned path strictly beneath the cleaned root: the entry
// name it was made from, cleaned.
std::string_view nameBelow(std::string_view root, std::string_view path) {
  if (root == ".") return path;
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

std::string ShownEntryName(std::string_view name) {
  return containment::FirstControlCharacter(name) >= 0 ? common::Quote(name) : std::string(name);
}

common::Result<std::string> EntryTargetPath(const std::string& path, std::string_view entryName) {
  // Absolute names, names that climb out and names that stand for path itself
  // are all refused alike.
  const containment::Verdict verdict = containment::CheckName(entryName);
  if (verdict == containment::Verdict::ControlCharacter) {
    return {"", common::Errorf("the entry's name holds the control character %s",
                               containment::FirstControlCharacterText(entryName))};
  }
  if (verdict != containment::Verdict::Inside) {
    return {"", common::Errorf("the entry leads outside the target directory %s", path)};
  }
  // The installer's own hidden files and folders are made beside what it
  // writes; no entry may stand in for one.
  if (containment::HasReservedElement(entryName)) {
    return {"", common::Errorf("the entry's name uses the prefix %q, which is reserved for the installer",
                               containment::kReservedPrefix)};
  }
  return {common::JoinPath({path, entryName}), {}};
}

// The lexical rules for the target are the shared ones (see
// containment/containment.cpp for why each is there). One more needs the file
// system, and the extraction applies it as it opens the link's directory
// (TargetTree::Links::Refuse): the link's own directory is reached without
// passing through a link. The leading ".." elements climb from the directory
// the link really sits in, which is the lexical one only then ("B" -> "."
// makes "B/L" a link in root itself, where "L" -> "../x" leads out).
common::Error checkSymlinkTarget(const std::string& root, const std::string& linkPath, std::string_view target) {
  const std::string cleanRoot = common::CleanPath(root);
  const containment::Verdict verdict = linkPath == cleanRoot || !insideTarget(cleanRoot, linkPath)
                                           ? containment::Verdict::TargetLeadsOut
                                           : containment::CheckLinkTarget(nameBelow(cleanRoot, linkPath), target);
  switch (verdict) {
    case containment::Verdict::Inside:
      return {};
    case containment::Verdict::AbsoluteTarget:
      return common::Errorf("the symlink target %q is absolute", target);
    case containment::Verdict::ClimbAfterName:
      return common::Errorf("the symlink target %q has a \"..\" element after a named one", target);
    case containment::Verdict::ControlCharacter:
      return common::Errorf("the symlink target %q holds the control character %s", target,
                            containment::FirstControlCharacterText(target));
    default:
      return common::Errorf("the symlink target %q leads outside the target directory %s", target, root);
  }
}

}  // namespace installer
