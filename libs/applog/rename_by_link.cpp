#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exclusive_rename.h"

namespace applog {

int RenameByLink(const std::string& from, const std::string& to) {
  struct stat linked;
  if (::lstat(from.c_str(), &linked) != 0) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // Between the link and the removal another installer may have rotated the
  // file and started a new one at `from`: that one is not ours to remove.
  // (The rotated file then stays under two backup names, ours and its own.)
  struct stat current;
  if (::lstat(from.c_str(), &current) == 0 && current.st_dev == linked.st_dev && current.st_ino == linked.st_ino) {
    ::unlink(from.c_str());
  }
  return 0;
}

}  // namespace applog
