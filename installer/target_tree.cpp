#include "target_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"

namespace installer {
namespace {

// Open directories kept beside the root: enough for the directories an
// archive's entries come in, few enough to leave descriptors for the files
// being written (macOS gives a process 256 by default).
constexpr std::size_t kCacheSize = 48;
// Following more links than this while opening one directory means a loop.
constexpr int kMaxLinksFollowed = 40;

std::string joinElements(const std::vector<std::string>& elements, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '/';
    joined += elements[i];
  }
  return joined;
}

}  // namespace

// One walk down from the deepest directory already open.
struct TargetTree::Walk {
  std::string relative;
  Links links;
  bool make;
  int& linksFollowed;
  std::vector<std::string> elements;
  int fd = -1;
  std::shared_ptr<OpenDirectory> handle;  // fd's
  std::string key;  // the cache key of the directory fd is, "" for the root
  std::string real;
  std::string firstLink;
  Opened opened;
};

TargetTree::TargetTree(int baseFd, std::string rootRelative, std::string rootPath, rollback::Changes& changes)
    : baseFd_(baseFd), rootRelative_(std::move(rootRelative)), rootPath_(std::move(rootPath)), changes_(changes) {}

TargetTree::OpenDirectory::~OpenDirectory() {
  if (!changed_.load(std::memory_order_relaxed)) return;
  if (auto err = tree_.changes_.DirectoryChanged(fd_.Get(), path_)) {
    std::lock_guard lock(tree_.failureMutex_);
    if (!tree_.firstFailure_) tree_.firstFailure_ = std::move(err);
  }
}

TargetTree::~TargetTree() {
  // Not a failure of its own here: Close reports it where it counts.
  (void)Close();
}

std::string TargetTree::PathOf(std::string_view relative) const {
  return relative.empty() ? common::CleanPath(rootPath_) : common::JoinPath({rootPath_, relative});
}

std::string TargetTree::BelowBase(std::string_view relative) const {
  return common::PathBelow(rootRelative_, relative);
}

TargetTree::Cached* TargetTree::lookUp(const std::string& relative) {
  const auto found = cache_.find(relative);
  if (found == cache_.end()) return nullptr;
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return &found->second;
}

TargetTree::Cached& TargetTree::remember(const std::string& relative, fsutils::Fd fd, std::string real,
                                         std::string firstLink) {
  // The use and the entry go in together or not at all, memory running out
  // included: a use without its entry would never be forgotten.
  auto directory = std::make_shared<OpenDirectory>(std::move(fd), PathOf(real), *this);
  uses_.push_front(relative);
  try {
    Cached& cached = cache_[relative];
    cached = Cached{std::move(directory), std::move(real), std::move(firstLink), uses_.begin()};
    return cached;
  } catch (...) {
    uses_.pop_front();
    throw;
  }
}

// A directory the tree lets go of is reported once whoever else holds it
// lets go too.
void TargetTree::forget(const std::string& relative) {
  const auto found = cache_.find(relative);
  if (found == cache_.end()) return;
  uses_.erase(found->second.use);
  cache_.erase(found);
}

void TargetTree::Changed(const std::string& relative) {
  if (Cached* cached = lookUp(relative)) cached->directory->MarkChanged();
}

common::Error TargetTree::Close() {
  while (!uses_.empty()) forget(uses_.back());
  std::lock_guard lock(failureMutex_);
  return std::move(firstFailure_);
}

common::Error TargetTree::openRoot(std::vector<std::string>* created, bool make) {
  if (cache_.contains("")) return {};
  // From the base an element at a time, never through a link.
  fsutils::Fd current(::openat(baseFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return common::SystemError("open", rootPath_, errno);
  const std::vector<std::string> elements = common::PathElements(rootRelative_);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string& name = elements[i];
    const std::string reached = joinElements(elements, i + 1);
    if (make && ::mkdirat(current.Get(), name.c_str(), 0755) == 0) {
      if (created != nullptr) created->push_back(reached);
      if (auto err = changes_.DirectoryChanged(current.Get(), rootPath_)) return err;
    }
    auto [next, err] = fsutils::OpenDirectoryAt(current.Get(), name);
    if (!next) {
      if (err == ENOENT) return common::SystemError(make ? "mkdir" : "open", rootPath_, ENOENT);
      return common::SystemError("mkdir", rootPath_, err == ELOOP ? EEXIST : err);
    }
    current = std::move(next);
  }
  remember("", std::move(current), "", "");
  return {};
}

common::Error TargetTree::leadsOut(std::string_view relative, const std::string& firstLink, Links links) const {
  if (links == Links::Refuse) {
    return common::Errorf("the symlink's directory is reached through the symlink %s", PathOf(firstLink));
  }
  return common::Errorf("the entry's directory %s leads outside the target directory through the symlink %s",
                        PathOf(relative), PathOf(firstLink));
}

bool TargetTree::resolveLink(const std::string& real, int dirFd, const std::string& name,
                             std::vector<std::string>& elements) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof buffer) return false;
  const std::string target(buffer, static_cast<std::size_t>(length));
  // An absolute target names a place from "/", which the walk never starts from.
  if (target.starts_with('/')) return false;
  elements = common::PathElements(real);
  bool inside = true;
  common::ForEachElement(target, [&](std::string_view element) {
    if (!inside || element.empty() || element == ".") return;
    if (element == "..") {
      if (elements.empty()) {
        inside = false;
      } else {
        elements.pop_back();
      }
      return;
    }
    elements.emplace_back(element);
  });
  return inside;
}

TargetTree::Opened TargetTree::Open(std::string_view relative, Links links, std::vector<std::string>* created,
                                    bool make) {
  // Descriptors beyond the cache's size go before a walk starts, never in the
  // middle of one, whose directories are held by number; the root stays.
  while (cache_.size() > kCacheSize && !uses_.empty()) {
    const std::string oldest = uses_.back();
    if (oldest.empty()) {
      uses_.splice(uses_.begin(), uses_, std::prev(uses_.end()));
      continue;
    }
    forget(oldest);
  }
  int linksFollowed = 0;
  return open(relative, links, created, make, linksFollowed);
}

TargetTree::Opened TargetTree::open(std::string_view relativeView, Links links, std::vector<std::string>* created,
                                    bool make, int& linksFollowed) {
  Walk walk{std::string(relativeView), links, make, linksFollowed, {}, -1, nullptr, "", "", "", {}};
  // Every system call would cut an element short at a NUL ("..<NUL>" opens
  // ".."), so no such path is walked.
  if (common::HoldsNul(walk.relative)) {
    walk.opened.err = common::Errorf("the path %q holds a NUL byte", walk.relative);
    walk.opened.refused = true;
    return walk.opened;
  }
  if (Cached* cached = lookUp(walk.relative)) {
    if (links == Links::Refuse && !cached->firstLink.empty()) {
      walk.opened.err = leadsOut(walk.relative, cached->firstLink, links);
      walk.opened.refused = true;
      return walk.opened;
    }
    walk.opened.directory = {cached->directory->Fd(), cached->real, cached->directory};
    return walk.opened;
  }
  if (auto err = openRoot(created, make)) {
    walk.opened.err = std::move(err);
    return walk.opened;
  }

  // From the deepest directory on the way that is open already (the root at
  // least).
  walk.elements = common::PathElements(walk.relative);
  std::size_t start = walk.elements.size();
  Cached* from = nullptr;
  while (from == nullptr && start > 0) {
    --start;
    walk.key = joinElements(walk.elements, start);
    from = lookUp(walk.key);
  }
  if (from == nullptr) {
    walk.key = "";
    from = lookUp("");
  }
  walk.fd = from->directory->Fd();
  walk.handle = from->directory;
  walk.real = from->real;
  walk.firstLink = from->firstLink;
  for (std::size_t i = start; i < walk.elements.size(); ++i) {
    if (!step(walk, i, created)) return walk.opened;
  }
  walk.opened.directory = {walk.fd, walk.real, walk.handle};
  return walk.opened;
}

// Goes down into the walk's next element, made first where it is missing;
// false, with the walk's outcome set, when it cannot.
bool TargetTree::step(Walk& walk, std::size_t index, std::vector<std::string>* created) {
  if (walk.links == Links::Refuse && !walk.firstLink.empty()) {
    walk.opened.err = leadsOut(walk.relative, walk.firstLink, walk.links);
    walk.opened.refused = true;
    return false;
  }
  const std::string& name = walk.elements[index];
  const std::string lexical = joinElements(walk.elements, index + 1);
  // Making the directory is tried first: most of those an archive needs are
  // new, and an existing one costs the same one refused call.
  int mkdirErrno = 0;
  if (walk.make) {
    if (::mkdirat(walk.fd, name.c_str(), 0755) == 0) {
      if (created != nullptr) created->push_back(BelowBase(common::PathBelow(walk.real, name)));
      Changed(walk.key);
    } else {
      mkdirErrno = errno;
    }
  }
  auto [child, err] = fsutils::OpenDirectoryAt(walk.fd, name);
  if (err == ENOENT) {
    // Missing: not to be made, or something other than a directory (a
    // dangling link, say) stands there, or it could not be made.
    walk.opened.err = common::SystemError(walk.make ? "mkdir" : "open", PathOf(lexical),
                                          !walk.make ? ENOENT : mkdirErrno);
    if (mkdirErrno != EEXIST || !S_ISLNK(fsutils::KindAt(walk.fd, name))) return false;
    err = ELOOP;  // a dangling link: followed, or refused, as any link
    walk.opened.err = {};
  }
  if (err == ELOOP || err == ENOTDIR) {
    if (!S_ISLNK(fsutils::KindAt(walk.fd, name))) {
      walk.opened.err = common::SystemError("mkdir", PathOf(lexical), ENOTDIR);
      return false;
    }
    return followLink(walk, name, lexical);
  }
  if (err != 0) {
    walk.opened.err = common::SystemError("mkdir", PathOf(lexical), err);
    return false;
  }
  walk.real = common::PathBelow(walk.real, name);
  enter(walk, lexical, std::move(child));
  return true;
}

// Goes through the link at name, when it leads to a directory inside the
// root that is there already (making one through the link's path would find
// the link in the way); false, with the walk's outcome set, when it cannot.
bool TargetTree::followLink(Walk& walk, const std::string& name, const std::string& lexical) {
  if (walk.firstLink.empty()) walk.firstLink = lexical;
  std::vector<std::string> target;
  if (walk.links == Links::Refuse || ++walk.linksFollowed > kMaxLinksFollowed ||
      !resolveLink(walk.real, walk.fd, name, target)) {
    walk.opened.err = leadsOut(walk.relative, walk.firstLink, walk.links);
    walk.opened.refused = true;
    return false;
  }
  const Opened resolved = open(joinElements(target, target.size()), Links::FollowInside, nullptr, false,
                               walk.linksFollowed);
  if (resolved.refused) {
    walk.opened.err = leadsOut(walk.relative, walk.firstLink, walk.links);
    walk.opened.refused = true;
    return false;
  }
  if (resolved.err) {
    walk.opened.err = common::SystemError("mkdir", PathOf(lexical), EEXIST);
    return false;
  }
  // The resolved directory's descriptor stays the cache's; this path gets
  // one of its own.
  fsutils::Fd child(::openat(resolved.directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!child) {
    walk.opened.err = common::SystemError("open", PathOf(lexical), errno);
    return false;
  }
  walk.real = resolved.directory.real;
  enter(walk, lexical, std::move(child));
  return true;
}

void TargetTree::enter(Walk& walk, const std::string& lexical, fsutils::Fd child) {
  walk.key = lexical;
  walk.handle = remember(lexical, std::move(child), walk.real, walk.firstLink).directory;
  walk.fd = walk.handle->Fd();
}

}  // namespace installer
