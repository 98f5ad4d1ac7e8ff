#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exclusive_rename.h"

namespace applog {

int RenameByLink(int directoryFd, const std::string& from, const std::string& to) {
  struct stat linked;
  if (::fstatat(directoryFd, from.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (::linkat(directoryFd, from.c_str(), directoryFd, to.c_str(), 0) != 0) return errno;
  // Between the link and the removal another installer may have rotated the
  // file and started a new one at `from`: that one is not ours to remove.
  // (The rotated file then stays under two backup names, ours and its own.)
  struct stat current;
  if (::fstatat(directoryFd, from.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && current.st_dev == linked.st_dev &&
      current.st_ino == linked.st_ino) {
    ::unlinkat(directoryFd, from.c_str(), 0);
  }
  return 0;
}

}  // namespace applog
