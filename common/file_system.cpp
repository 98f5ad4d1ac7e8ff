#include "common/file_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/format.h"

namespace common {

std::string SystemErrorText(int errorNumber) { return std::generic_category().message(errorNumber); }

Error SystemError(std::string_view operation, const std::string& path, int errorNumber) {
  return Errorf("%s %s: %s", operation, path, SystemErrorText(errorNumber));
}

Error MakeDirectories(const std::string& path, mode_t mode) {
  // A NUL byte would cut the path short where the system reads it.
  if (path.find('\0') != std::string::npos) return SystemError("mkdir", path, EINVAL);
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return SystemError("mkdir", path, ENOTDIR);
  }

  // The parent first: the path without its last element and trailing slashes.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = MakeDirectories(path.substr(0, start - 1), mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int mkdirErrno = errno;
    // Someone else may have made it in the meantime; a directory is all we need.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return SystemError("mkdir", path, mkdirErrno);
  }
  return {};
}

}  // namespace common
