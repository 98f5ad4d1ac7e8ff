#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "fsutils/descriptors.h"

// The target directory of one extraction, walked by descriptors (internal).
// Every directory an entry needs is opened once, relative to its parent's
// descriptor and never through a link the walk has not checked, and kept
// open (a few dozen at a time, the most recently used) for the entries that
// follow: a directory is checked once for the whole archive rather than once
// per entry, nothing is looked up from "/" again, and what is written goes
// into the directory that was checked, whatever is swapped in at its path
// meanwhile. A link on the way is followed only when its target, resolved
// within the target directory, stays inside it.
namespace installer {

class TargetTree {
 public:
  // root is the target directory's path, as the caller gave it; it is made,
  // with its missing parents, only when a first entry needs it.
  explicit TargetTree(std::string root);

  // How a link on the way down is treated.
  enum class Links {
    FollowInside,  // followed when it stays inside; refused when it leads out
    Refuse,        // refused: a link's own directory must be reached without one
  };

  // The directory below the root at relative (a clean relative path; "" is
  // the root itself), its missing directories made with 0755.
  struct Directory {
    int fd = -1;       // owned by the tree; valid until the next Open
    std::string real;  // its path below the root with every link resolved
  };
  struct Opened {
    Directory directory;
    common::Error err;
    bool refused = false;  // err is the containment rule's, not the system's
  };
  // Each directory made is appended to created (full paths, parents first).
  // A link that leads out (Links::FollowInside) or any link (Links::Refuse)
  // refuses with "the entry's directory %s leads outside the target
  // directory through the symlink %s" or "the symlink's directory is reached
  // through the symlink %s", naming the first link on the way; a directory
  // that cannot be made fails as making it by its path would ("mkdir PATH:
  // reason"). With make false nothing is made, and a missing directory fails
  // with ENOENT.
  Opened Open(std::string_view relative, Links links, std::vector<std::string>* created, bool make = true);

  // The full path of something below the root, for messages.
  std::string PathOf(std::string_view relative) const;
  const std::string& Root() const { return root_; }

 private:
  struct Cached {
    fsutils::Fd fd;
    std::string real;
    std::string firstLink;  // relative path of the first link on the way, "" when none
    std::list<std::string>::iterator use;
  };

  Opened open(std::string_view relative, Links links, std::vector<std::string>* created, bool make,
              int& linksFollowed);
  Cached* lookUp(const std::string& relative);
  Cached& remember(const std::string& relative, fsutils::Fd fd, std::string real, std::string firstLink);
  common::Error openRoot(std::vector<std::string>* created, bool make);
  common::Error leadsOut(std::string_view relative, const std::string& firstLink, Links links) const;
  // The real path below the root that a link inside the directory at real
  // names, or nothing when it leads out.
  bool resolveLink(const std::string& real, int dirFd, const std::string& name, std::vector<std::string>& elements);

  std::string root_;
  std::string realRoot_;  // the root with links resolved, for absolute link targets; "" until needed
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> uses_;  // most recent first
};

}  // namespace installer
