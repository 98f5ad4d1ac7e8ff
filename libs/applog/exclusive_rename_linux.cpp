// Linux: renameat2(RENAME_NOREPLACE), which the kernel makes atomic.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "exclusive_rename.h"

namespace applog {

int RenameExclusive(int directoryFd, const std::string& from, const std::string& to) {
  if (::renameat2(directoryFd, from.c_str(), directoryFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Some file systems (and old kernels) do not offer the flag.
  if (errno == EINVAL || errno == ENOSYS) return RenameByLink(directoryFd, from, to);
  return errno;
}

}  // namespace applog
