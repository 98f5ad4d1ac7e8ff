#include "installer/file_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/format.h"

namespace installer {

common::Error systemError(std::string_view operation, const std::string& path, int errorNumber) {
  return common::Errorf("%s %s: %s", operation, path, std::generic_category().message(errorNumber));
}

bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

common::Error mkdirAll(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return systemError("mkdir", path, EINVAL);
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return systemError("mkdir", path, ENOTDIR);
  }

  // The parent first: the path without its last element and trailing slashes.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto err = mkdirAll(path.substr(0, start - 1), mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int mkdirErrno = errno;
    // Someone else may have made it in the meantime; a directory is all we need.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return systemError("mkdir", path, mkdirErrno);
  }
  return {};
}

common::Error removeAll(const std::string& path) {
  if (path.empty()) return {};
  if (holdsNul(path)) return systemError("remove", path, EINVAL);
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return systemError("lstat", path, errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return systemError("unlink", path, errno);
  }

  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    const int openErrno = errno;
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};  // an empty directory we may not read
    return systemError("open", path, openErrno);
  }
  // The names are collected before anything is removed, so that removal never
  // races the directory stream.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = ::readdir(directory)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErrno = errno;
  ::closedir(directory);

  common::Error first;
  if (readErrno != 0) first = systemError("readdir", path, readErrno);
  for (const std::string& name : names) {
    common::Error err = removeAll(path + "/" + name);
    if (err && !first) first = std::move(err);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = systemError("rmdir", path, errno);
  return first;
}

}  // namespace installer
