#include "libs/applog/directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/format.h"

namespace applog {

std::string SystemErrorText(int errorNumber) { return std::generic_category().message(errorNumber); }

common::Error MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return common::Errorf("couldn't create directory %s (%s)", path, SystemErrorText(ENOTDIR));
  }

  // Parent first: skip trailing separators, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (common::Error err = MakeDirectories(path.substr(0, start - 1), mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int mkdirError = errno;
    // Someone else may have created it meanwhile; that is as good.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return common::Errorf("couldn't create directory %s (%s)", path, SystemErrorText(mkdirError));
  }
  return {};
}

}  // namespace applog
