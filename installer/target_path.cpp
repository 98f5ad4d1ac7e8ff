// The one place that decides whether what an archive entry names stays inside
// the target directory: the entry's own path (EntryTargetPath) and, for a
// symbolic link, where the link leads (checkSymlinkTarget). Every entry that
// Install extracts passes through here. The lexical part is the containment
// rule that the build-time payload check shares; what needs the file system
// is the installer's own.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

// The path with every symbolic link resolved: the deepest part that exists,
// resolved by the system, and the rest as it stands (it will be made of real
// directories). A part that cannot be resolved at all is left to the creation
// to report.
std::string resolvedPath(const std::string& path) {
  std::string existing = path;
  std::string rest;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved) != nullptr) return common::JoinPath({resolved, rest});
    if (existing == "/" || existing == ".") return path;
    const std::size_t slash = existing.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(existing)
                                                             : std::string_view(existing).substr(slash + 1);
    rest = common::JoinPath({last, rest});
    existing = common::DirPath(existing);
  }
}

// The first symbolic link on the way from root down to path (both cleaned,
// path beneath root), path itself included; "" when there is none. The way
// ends at the first element that is missing or cannot be looked at: nothing
// below it exists yet, and what does not exist is made as a real directory.
std::string firstLinkBelow(const std::string& root, const std::string& path) {
  std::string reached = root;
  std::string_view below = std::string_view(path).substr(root == "." ? 0 : root.size());
  std::string link;
  bool ended = false;
  common::ForEachElement(below, [&](std::string_view element) {
    if (element.empty() || ended) return;
    reached = common::JoinPath({reached, element});
    struct stat status;
    if (::lstat(reached.c_str(), &status) != 0) {
      ended = true;
    } else if (S_ISLNK(status.st_mode)) {
      link = reached;
      ended = true;
    }
  });
  return link;
}

}  // namespace

common::Error checkEntryDirectory(const std::string& root, const std::string& directory) {
  const std::string cleanRoot = common::CleanPath(root);
  if (insideTarget(resolvedPath(cleanRoot), resolvedPath(directory))) return {};
  const std::string link = firstLinkBelow(cleanRoot, directory);
  return common::Errorf("the entry's directory %s leads outside the target directory through the symlink %s",
                        directory, link.empty() ? directory : link);
}

common::Result<std::string> EntryTargetPath(const std::string& path, std::string_view entryName) {
  // Absolute names, names that climb out and names that stand for path itself
  // are all refused alike.
  if (containment::CheckName(entryName) != containment::Verdict::Inside) {
    return {"", common::Errorf("the entry leads outside the target directory %s", path)};
  }
  return {common::JoinPath({path, entryName}), {}};
}

// The lexical rules for the target are the shared ones (see
// containment/containment.cpp for why each is there). One more needs the file
// system, and only the installer applies it: the link's own directory is
// reached without passing through a link. The leading ".." elements climb
// from the directory the link really sits in, which is the lexical one only
// then ("B" -> "." makes "B/L" a link in root itself, where "L" -> "../x"
// leads out).
common::Error checkSymlinkTarget(const std::string& root, const std::string& linkPath, std::string_view target) {
  const std::string cleanRoot = common::CleanPath(root);
  const std::string linkDirectory = common::DirPath(linkPath);
  const containment::Verdict verdict = linkPath == cleanRoot || !insideTarget(cleanRoot, linkPath)
                                           ? containment::Verdict::TargetLeadsOut
                                           : containment::CheckLinkTarget(nameBelow(cleanRoot, linkPath), target);
  switch (verdict) {
    case containment::Verdict::Inside:
      break;
    case containment::Verdict::AbsoluteTarget:
      return common::Errorf("the symlink target %q is absolute", target);
    case containment::Verdict::ClimbAfterName:
      return common::Errorf("the symlink target %q has a \"..\" element after a named one", target);
    default:
      return common::Errorf("the symlink target %q leads outside the target directory %s", target, root);
  }

  // The directories between root and the link: those present must be real
  // ones; those missing are made as real directories when the link is created.
  if (linkDirectory == cleanRoot || !insideTarget(cleanRoot, linkDirectory)) return {};
  if (const std::string link = firstLinkBelow(cleanRoot, linkDirectory); !link.empty()) {
    return common::Errorf("the symlink's directory is reached through the symlink %s", link);
  }
  return {};
}

}  // namespace installer
