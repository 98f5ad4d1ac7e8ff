#include "target_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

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

std::vector<std::string> elementsOf(std::string_view path) {
  std::vector<std::string> elements;
  common::ForEachElement(path, [&](std::string_view element) {
    if (!element.empty() && element != ".") elements.emplace_back(element);
  });
  return elements;
}

std::string joinElements(const std::vector<std::string>& elements, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '/';
    joined += elements[i];
  }
  return joined;
}

std::string below(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

}  // namespace

TargetTree::TargetTree(std::string root) : root_(std::move(root)) {}

std::string TargetTree::PathOf(std::string_view relative) const {
  return relative.empty() ? common::CleanPath(root_) : common::JoinPath({root_, relative});
}

TargetTree::Cached* TargetTree::lookUp(const std::string& relative) {
  const auto found = cache_.find(relative);
  if (found == cache_.end()) return nullptr;
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return &found->second;
}

TargetTree::Cached& TargetTree::remember(const std::string& relative, fsutils::Fd fd, std::string real,
                                         std::string firstLink) {
  uses_.push_front(relative);
  Cached& cached = cache_[relative];
  cached = Cached{std::move(fd), std::move(real), std::move(firstLink), uses_.begin()};
  return cached;
}

common::Error TargetTree::openRoot(std::vector<std::string>* created, bool make) {
  if (cache_.contains("")) return {};
  if (make) {
    auto [fd, err] = fsutils::MakeAndOpenDirectory(root_, 0755, created);
    if (err) return err;
    remember("", std::move(fd), "", "");
    return {};
  }
  auto [fd, err] = fsutils::OpenDirectory(root_);
  if (err) return err;
  remember("", std::move(fd), "", "");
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
  elements.clear();
  if (target.starts_with('/')) {
    // An absolute target stays inside only when it names the root's own real
    // path, or a path beneath it.
    if (realRoot_.empty()) {
      char resolved[PATH_MAX];
      if (::realpath(root_.c_str(), resolved) == nullptr) return false;
      realRoot_ = resolved;
    }
    const std::string cleaned = common::CleanPath(target);
    if (cleaned == realRoot_) return true;
    const std::string prefix = realRoot_ == "/" ? "/" : realRoot_ + "/";
    if (!cleaned.starts_with(prefix)) return false;
    elements = elementsOf(std::string_view(cleaned).substr(prefix.size()));
    return true;
  }
  elements = elementsOf(real);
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
    uses_.pop_back();
    cache_.erase(oldest);
  }
  int linksFollowed = 0;
  return open(relative, links, created, make, linksFollowed);
}

TargetTree::Opened TargetTree::open(std::string_view relativeView, Links links, std::vector<std::string>* created,
                                    bool make, int& linksFollowed) {
  Opened opened;
  const std::string relative(relativeView);
  if (Cached* cached = lookUp(relative)) {
    if (links == Links::Refuse && !cached->firstLink.empty()) {
      opened.err = leadsOut(relative, cached->firstLink, links);
      opened.refused = true;
      return opened;
    }
    opened.directory = {cached->fd.Get(), cached->real};
    return opened;
  }
  if (auto err = openRoot(created, make)) {
    opened.err = std::move(err);
    return opened;
  }

  // From the deepest directory on the way that is open already (the root at
  // least).
  const std::vector<std::string> elements = elementsOf(relative);
  std::size_t start = elements.size();
  Cached* from = nullptr;
  while (from == nullptr && start > 0) {
    --start;
    from = lookUp(joinElements(elements, start));
  }
  if (from == nullptr) from = lookUp("");
  int fd = from->fd.Get();
  std::string real = from->real;
  std::string firstLink = from->firstLink;

  for (std::size_t i = start; i < elements.size(); ++i) {
    if (links == Links::Refuse && !firstLink.empty()) {
      opened.err = leadsOut(relative, firstLink, links);
      opened.refused = true;
      return opened;
    }
    const std::string& name = elements[i];
    const std::string lexical = joinElements(elements, i + 1);
    // Making the directory is tried first: most of those an archive needs are
    // new, and an existing one costs the same one refused call.
    int mkdirErrno = 0;
    if (make) {
      if (::mkdirat(fd, name.c_str(), 0755) == 0) {
        if (created != nullptr) created->push_back(PathOf(below(real, name)));
      } else {
        mkdirErrno = errno;
      }
    }
    auto [child, err] = fsutils::OpenDirectoryAt(fd, name);
    if (err == ENOENT) {
      // Missing: not to be made, or something other than a directory (a
      // dangling link, say) stands there, or it could not be made.
      opened.err = !make                    ? common::SystemError("open", PathOf(lexical), ENOENT)
                   : mkdirErrno == EEXIST ? common::SystemError("mkdir", PathOf(lexical), EEXIST)
                                            : common::SystemError("mkdir", PathOf(lexical), mkdirErrno);
      if (mkdirErrno != EEXIST || !S_ISLNK(fsutils::KindAt(fd, name))) return opened;
      err = ELOOP;  // a dangling link: followed, or refused, as any link
      opened.err = {};
    }
    if (err == ELOOP || err == ENOTDIR) {
      if (!S_ISLNK(fsutils::KindAt(fd, name))) {
        opened.err = common::SystemError("mkdir", PathOf(lexical), ENOTDIR);
        return opened;
      }
      if (firstLink.empty()) firstLink = lexical;
      std::vector<std::string> target;
      if (links == Links::Refuse || ++linksFollowed > kMaxLinksFollowed || !resolveLink(real, fd, name, target)) {
        opened.err = leadsOut(relative, firstLink, links);
        opened.refused = true;
        return opened;
      }
      // The link's target, inside the root, is opened as any directory is;
      // it must be there already (as making it through its path would
      // find the link in the way).
      Opened resolved = open(joinElements(target, target.size()), Links::FollowInside, nullptr, false, linksFollowed);
      if (resolved.refused) {
        opened.err = leadsOut(relative, firstLink, links);
        opened.refused = true;
        return opened;
      }
      if (resolved.err) {
        opened.err = common::SystemError("mkdir", PathOf(lexical), EEXIST);
        return opened;
      }
      // The resolved directory's descriptor stays the cache's; this path
      // gets one of its own.
      child = fsutils::Fd(::openat(resolved.directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!child) {
        opened.err = common::SystemError("open", PathOf(lexical), errno);
        return opened;
      }
      err = 0;
      real = resolved.directory.real;
    } else if (err != 0) {
      opened.err = common::SystemError("mkdir", PathOf(lexical), err);
      return opened;
    } else {
      real = below(real, name);
    }
    Cached& cached = remember(lexical, std::move(child), real, firstLink);
    fd = cached.fd.Get();
  }
  opened.directory = {fd, real};
  return opened;
}

}  // namespace installer
