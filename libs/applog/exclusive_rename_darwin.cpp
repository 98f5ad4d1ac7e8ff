// macOS: renamex_np(RENAME_EXCL), atomic on APFS and HFS+.
#include <stdio.h>

#include <cerrno>

#include "exclusive_rename.h"

namespace applog {

int RenameExclusive(const std::string& from, const std::string& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  // File systems that do not offer the flag (some network volumes).
  if (errno == ENOTSUP || errno == EINVAL) return RenameByLink(from, to);
  return errno;
}

}  // namespace applog
