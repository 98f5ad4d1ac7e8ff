// macOS: renameatx_np(RENAME_EXCL), atomic on APFS and HFS+.
#include <stdio.h>

#include <cerrno>

#include "exclusive_rename.h"

namespace applog {

int RenameExclusive(int directoryFd, const std::string& from, const std::string& to) {
  if (::renameatx_np(directoryFd, from.c_str(), directoryFd, to.c_str(), RENAME_EXCL) == 0) return 0;
  // File systems that do not offer the flag (some network volumes).
  if (errno == ENOTSUP || errno == EINVAL) return RenameByLink(directoryFd, from, to);
  return errno;
}

}  // namespace applog
