/*
 * Deletes a path depth first: the function calls itself on each child and then removes the emptied
 * directory, passing the first error up.
 */
#include "file_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.h"

namespace installer {

common::Error removeAll(const std::string& path) {
  if (path.empty()) return {};
  // c_str() would end at the NUL, so "a\0b" would remove "a" instead.
  if (common::HoldsNul(path)) return common::SystemError("remove", path, EINVAL);
  struct stat status;
  // lstat sees a link itself, so a link to a directory is unlinked below, never descended into.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return common::SystemError("lstat", path, errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return common::SystemError("unlink", path, errno);
  }

  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    // Saved because a failing rmdir overwrites errno.
    const int openErrno = errno;
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};  // an empty directory we may not read
    return common::SystemError("open", path, openErrno);
  }
  // The names are collected before anything is removed, so that removal never
  // races the directory stream.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only an errno cleared beforehand tells them
  // apart.
  errno = 0;
  while (const dirent* item = ::readdir(directory)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErrno = errno;
  ::closedir(directory);

  common::Error first;
  if (readErrno != 0) first = common::SystemError("readdir", path, readErrno);
  for (const std::string& name : names) {
    common::Error err = removeAll(path + "/" + name);
    if (err && !first) first = std::move(err);
  }
  // A child left behind makes this fail too; its earlier error is kept.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = common::SystemError("rmdir", path, errno);
  return first;
}

}  // namespace installer
