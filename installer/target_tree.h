#pragma once

#include <cstddef>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "fsutils/descriptors.h"
#include "rollback/durability.h"

// The target directory of one extraction, walked by descriptors (internal).
// It lies below a base directory that is already open (the installation
// directory, as the transaction opened it) and is reached from there: never
// from its path, so that whatever is swapped in at that path, or at its
// parents', meanwhile is never written into. Every directory an entry needs
// is opened once, relative to its parent's descriptor and never through a
// link the walk has not checked, and kept open (a few dozen at a time, the
// most recently used) for the entries that follow. A link on the way is
// followed only when its target, resolved within the target directory,
// stays inside it.
namespace installer {

class TargetTree {
 public:
  // One open directory of the tree, held by the tree while it keeps it and by
  // whoever makes names in it meanwhile, on any thread. Once the last holder
  // lets go, a directory marked changed is reported to the tree's changes.
  class OpenDirectory {
   public:
    OpenDirectory(fsutils::Fd fd, std::string path, TargetTree& tree) : fd_(std::move(fd)), path_(std::move(path)), tree_(tree) {}
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

    int Fd() const { return fd_.Get(); }
    void MarkChanged() { changed_.store(true, std::memory_order_relaxed); }

   private:
    fsutils::Fd fd_;
    std::string path_;  // for messages
    TargetTree& tree_;
    std::atomic<bool> changed_ = false;
  };

  // The target is rootRelative below the directory open as baseFd ("" for
  // that directory itself); rootPath names it in messages. Its missing
  // directories are made, with 0755, only when a first entry needs them.
  // Each directory changed is reported to changes once its changes are done.
  TargetTree(int baseFd, std::string rootRelative, std::string rootPath, rollback::Changes& changes);
  ~TargetTree();
  TargetTree(const TargetTree&) = delete;
  TargetTree& operator=(const TargetTree&) = delete;

  // How a link on the way down is treated.
  enum class Links {
    FollowInside,  // followed when it stays inside; refused when it leads out
    Refuse,        // refused: a link's own directory must be reached without one
  };

  // The directory below the root at relative (a clean relative path; "" is
  // the root itself), its missing directories made with 0755.
  struct Directory {
    int fd = -1;       // owned by the tree; valid until the next Open, or while handle is held
    std::string real;  // its path below the root with every link resolved
    std::shared_ptr<OpenDirectory> handle;
  };
  struct Opened {
    Directory directory;
    common::Error err;
    bool refused = false;  // err is the containment rule's, not the system's
  };
  // Each directory made is appended to created (paths below the base,
  // parents first). A link that leads out (Links::FollowInside) or any link
  // (Links::Refuse) refuses with "the entry's directory %s leads outside the
  // target directory through the symlink %s" or "the symlink's directory is
  // reached through the symlink %s", naming the first link on the way; a
  // directory that cannot be made fails as making it by its path would
  // ("mkdir PATH: reason"). With make false nothing is made, and a missing
  // directory fails with ENOENT.
  Opened Open(std::string_view relative, Links links, std::vector<std::string>* created, bool make = true);

  // A name was made or removed, or is to be made, in the directory open at
  // real (below the root).
  void Changed(const std::string& real);

  // Reports every directory changed and not reported yet, and lets go of
  // every descriptor; the first failure to report one, or none. Nothing else
  // may hold one of its directories by then.
  common::Error Close();

  // The full path of something below the root, for messages.
  std::string PathOf(std::string_view relative) const;
  // The path below the base of something below the root.
  std::string BelowBase(std::string_view relative) const;
  const std::string& Root() const { return rootPath_; }
  int BaseFd() const { return baseFd_; }

 private:
  struct Cached {
    std::shared_ptr<OpenDirectory> directory;
    std::string real;
    std::string firstLink;  // relative path of the first link on the way, "" when none
    std::list<std::string>::iterator use;
  };
  struct Walk;

  Opened open(std::string_view relative, Links links, std::vector<std::string>* created, bool make,
              int& linksFollowed);
  bool step(Walk& walk, std::size_t index, std::vector<std::string>* created);
  bool followLink(Walk& walk, const std::string& name, const std::string& lexical);
  // The walk moves into child, the directory at lexical, whose real path
  // the walk holds already; the cache keeps it for later walks.
  void enter(Walk& walk, const std::string& lexical, fsutils::Fd child);
  Cached* lookUp(const std::string& relative);
  Cached& remember(const std::string& relative, fsutils::Fd fd, std::string real, std::string firstLink);
  void forget(const std::string& relative);
  common::Error openRoot(std::vector<std::string>* created, bool make);
  common::Error leadsOut(std::string_view relative, const std::string& firstLink, Links links) const;
  // The real path below the root that a link inside the directory at real
  // names, or nothing when it leads out (an absolute target always does).
  bool resolveLink(const std::string& real, int dirFd, const std::string& name, std::vector<std::string>& elements);

  int baseFd_;
  std::string rootRelative_;
  std::string rootPath_;
  rollback::Changes& changes_;
  std::mutex failureMutex_;  // directories are reported on whichever thread lets go of them last
  common::Error firstFailure_;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> uses_;  // most recent first
};

}  // namespace installer
