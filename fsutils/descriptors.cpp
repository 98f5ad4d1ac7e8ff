#include "fsutils/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_system.h"
#include "common/path.h"

namespace fsutils {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens the directory at path an element at a time from "/" or the working
// directory, links followed as the system follows them and "." elements
// skipped as it skips them; with mode, missing elements are made. The error
// names the element that failed, with op.
common::Result<Fd> walkTo(const std::string& path, const mode_t* mode, std::vector<std::string>* created) {
  const char* const op = mode != nullptr ? "mkdir" : "open";
  if (common::HoldsNul(path)) return {Fd(), common::SystemError(op, path, EINVAL)};
  const bool absolute = path.starts_with('/');
  Fd current(::open(absolute ? "/" : ".", kDirectoryFlags));
  if (!current) return {Fd(), common::SystemError("open", absolute ? "/" : ".", errno)};
  std::string reached = absolute ? "/" : "";
  for (const std::string& name : common::PathElements(path)) {
    reached = common::PathBelow(reached, name);
    Fd next(::openat(current.Get(), name.c_str(), kDirectoryFlags));
    if (!next && errno == ENOENT && mode != nullptr) {
      if (::mkdirat(current.Get(), name.c_str(), *mode) == 0) {
        if (created != nullptr) created->push_back(reached);
      } else if (errno != EEXIST) {
        return {Fd(), common::SystemError(op, reached, errno)};
      }
      next = Fd(::openat(current.Get(), name.c_str(), kDirectoryFlags));
      // Something other than a directory stands there (a dangling link, say).
      if (!next && errno == ENOENT) return {Fd(), common::SystemError(op, reached, EEXIST)};
    }
    if (!next) return {Fd(), common::SystemError(op, reached, errno)};
    current = std::move(next);
  }
  return {std::move(current), {}};
}

}  // namespace

void Fd::Reset(int fd) {
  // Not a failure of its own: a descriptor that was only read, or whose
  // writes were each checked, has nothing left to report on close.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

common::Result<Fd> OpenDirectory(const std::string& path) {
  if (common::HoldsNul(path)) return {Fd(), common::SystemError("open", path, EINVAL)};
  Fd fd(::open(path.empty() ? "." : path.c_str(), kDirectoryFlags));
  if (fd) return {std::move(fd), {}};
  if (errno != ENAMETOOLONG) return {Fd(), common::SystemError("open", path, errno)};
  return walkTo(path, nullptr, nullptr);
}

common::Result<Fd> MakeAndOpenDirectory(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  // The common case, the directory in place, in one call.
  if (!common::HoldsNul(path)) {
    Fd fd(::open(path.empty() ? "." : path.c_str(), kDirectoryFlags));
    if (fd) return {std::move(fd), {}};
  }
  return walkTo(path, &mode, created);
}

std::pair<Fd, int> OpenDirectoryAt(int dirFd, const std::string& name) {
  Fd fd(::openat(dirFd, name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!fd) return {Fd(), errno};
  return {std::move(fd), 0};
}

mode_t KindAt(int dirFd, const std::string& name, int* errnoOut) {
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status.st_mode;
  if (errnoOut != nullptr) *errnoOut = errno == ENOENT ? 0 : errno;
  return 0;
}

common::Result<std::vector<std::string>> ListDirectory(int dirFd, const std::string& path) {
  // A descriptor of its own, so that reading moves no offset the caller shares.
  const int fd = ::openat(dirFd, ".", kDirectoryFlags);
  if (fd < 0) return {{}, common::SystemError("open", path, errno)};
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    const int openErrno = errno;
    ::close(fd);
    return {{}, common::SystemError("open", path, openErrno)};
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = ::readdir(directory)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErrno = errno;
  ::closedir(directory);
  if (readErrno != 0) return {{}, common::SystemError("readdir", path, readErrno)};
  return {std::move(names), {}};
}

namespace {

struct Item {
  std::string name;
  bool directory;  // as far as the listing tells; a wrong guess is corrected
};

// Opens a directory to be emptied, giving it u+rwx first where it may not be
// read or written and its user is the one removing it.
std::pair<Fd, int> openToEmpty(int dirFd, const std::string& name, LockedDirectories locked) {
  auto [fd, err] = OpenDirectoryAt(dirFd, name);
  if (!fd && err == EACCES && locked == LockedDirectories::MakeWritable) {
    struct stat status;
    if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid() &&
        // Never through a link swapped in since the look: that link, not what it names, would be changed.
        ::fchmodat(dirFd, name.c_str(), (status.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) == 0) {
      return OpenDirectoryAt(dirFd, name);
    }
  }
  if (fd && locked == LockedDirectories::MakeWritable) {
    struct stat status;
    // Not a failure of its own: the removal reports what it cannot remove.
    if (::fstat(fd.Get(), &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & 0700) != 0700) {
      (void)::fchmod(fd.Get(), (status.st_mode & 07777) | 0700);
    }
  }
  return {std::move(fd), err};
}

common::Error removeDirectory(int dirFd, const std::string& name, const std::string& path, LockedDirectories locked);

common::Error removeItem(int dirFd, const Item& item, const std::string& path, LockedDirectories locked) {
  if (!item.directory) {
    if (::unlinkat(dirFd, item.name.c_str(), 0) == 0 || errno == ENOENT) return {};
    // A directory after all (Linux says EISDIR, macOS EPERM).
    if (errno != EISDIR && errno != EPERM) return common::SystemError("unlink", path, errno);
    const int unlinkErrno = errno;
    if (!S_ISDIR(KindAt(dirFd, item.name))) return common::SystemError("unlink", path, unlinkErrno);
  }
  return removeDirectory(dirFd, item.name, path, locked);
}

common::Error removeDirectory(int dirFd, const std::string& name, const std::string& path, LockedDirectories locked) {
  auto [fd, openErrno] = openToEmpty(dirFd, name, locked);
  if (!fd) {
    if (openErrno == ENOENT) return {};
    // Not a directory any more: whatever was swapped in is removed itself,
    // never followed.
    if (openErrno == ENOTDIR || openErrno == ELOOP) {
      if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      return common::SystemError("unlink", path, errno);
    }
    // An empty directory that may not be read can still go.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return common::SystemError("open", path, openErrno);
  }

  // The names are collected before anything is removed, so that removal
  // never races the directory stream.
  DIR* directory = ::fdopendir(fd.Get());
  if (directory == nullptr) return common::SystemError("open", path, errno);
  fd.Release();
  std::vector<Item> items;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    items.push_back({std::string(entryName), entry->d_type == DT_DIR});
  }
  const int readErrno = errno;
  common::Error first;
  if (readErrno != 0) first = common::SystemError("readdir", path, readErrno);
  const int childrenFd = ::dirfd(directory);
  for (const Item& item : items) {
    common::Error err = removeItem(childrenFd, item, common::PathBelow(path, item.name), locked);
    if (err && !first) first = std::move(err);
  }
  ::closedir(directory);
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = common::SystemError("rmdir", path, errno);
  }
  return first;
}

}  // namespace

common::Error RemoveTreeAt(int dirFd, const std::string& name, const std::string& path, LockedDirectories locked) {
  if (common::HoldsNul(name)) return common::SystemError("remove", path, EINVAL);
  // Whatever the listing would say, a name is tried as a file first: the
  // common case costs one call, and a directory is found by the refusal.
  return removeItem(dirFd, {name, false}, path, locked);
}

std::pair<Fd, int> OpenParentAt(int rootFd, std::string_view relative) {
  if (rootFd < 0) return {Fd(), ENOENT};
  Fd current(::openat(rootFd, ".", kDirectoryFlags));
  if (!current) return {Fd(), errno};
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {std::move(current), 0};
  int failure = 0;
  common::ForEachElement(relative.substr(0, slash), [&](std::string_view element) {
    if (failure != 0) return;
    auto [next, err] = OpenDirectoryAt(current.Get(), std::string(element));
    failure = err;
    current = std::move(next);
  });
  if (failure != 0) return {Fd(), failure};
  return {std::move(current), 0};
}

std::string LastElement(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

}  // namespace fsutils
