#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

// Work on the file system through directory descriptors. A directory that has
// been opened is the one written into, whatever is renamed or swapped in at
// its path meanwhile, and nothing below it is resolved from "/" again: a
// path is looked up once, and paths of any length work.
namespace fsutils {

// An open descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens the directory at path as any path is looked up, links on the way
// followed. A path longer than the system takes at once is opened an element
// at a time. Fails with "open PATH: reason".
common::Result<Fd> OpenDirectory(const std::string& path);

// The same, making each missing directory on the way with mode (the
// file-creation mask applies); an existing directory, also one reached
// through a link, keeps its mode. Each directory made is appended to created,
// parents first. Fails with "mkdir PATH: reason" naming the element that is
// in the way, as making the directories one by one would.
common::Result<Fd> MakeAndOpenDirectory(const std::string& path, mode_t mode,
                                        std::vector<std::string>* created = nullptr);

// Opens the directory name in dirFd itself, never a link standing there:
// the system's errno on failure (ENOTDIR or ELOOP for anything but a
// directory), 0 and the descriptor on success.
std::pair<Fd, int> OpenDirectoryAt(int dirFd, const std::string& name);

// What stands at name in dirFd, a link not followed: 0 when nothing does,
// otherwise the mode word. errnoOut receives the errno of any other failure.
mode_t KindAt(int dirFd, const std::string& name, int* errnoOut = nullptr);

// What a removal may do with a directory whose mode keeps it from being
// emptied.
enum class LockedDirectories {
  Fail,        // the removal fails there, as rm does
  MakeWritable  // the removal's user owns it: its mode gains u+rwx first
};

// Removes what stands at name in dirFd: a file, a link (never what it points
// to) or a directory with everything beneath it. Directories are opened and
// emptied through their descriptors, so a directory that is swapped for a
// link meanwhile is never followed. Missing is a success. After a failure
// the rest is still attempted; the first failure is returned, as
// "unlink P: reason", "rmdir P: reason" or "open P: reason", where P is path
// (the name's full path, for the message) extended below it.
common::Error RemoveTreeAt(int dirFd, const std::string& name, const std::string& path,
                           LockedDirectories locked = LockedDirectories::Fail);

// The directory holding `relative` (a clean relative path below the directory
// open as rootFd), reached an element at a time without following any link:
// the descriptor, or the errno that stopped the walk (ENOENT when something on
// the way is missing, ELOOP or ENOTDIR when a link or a file stands there).
std::pair<Fd, int> OpenParentAt(int rootFd, std::string_view relative);

// The last element of a clean relative path.
std::string LastElement(std::string_view relative);

// The names in the directory, "." and ".." left out; each read error fails.
common::Result<std::vector<std::string>> ListDirectory(int dirFd, const std::string& path);

}  // namespace fsutils
