/*
 * Reads whole files and creates chains of directories through POSIX calls, turning failures into
 * error texts that name the path. Reading by path is the directory-relative read with AT_FDCWD, so
 * both share the same checks. Creating a directory recurses to its parent first and stops at the
 * first ancestor that exists.
 */
#include "common/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/format.h"
#include "common/reader.h"

namespace common {

std::string SystemErrorText(int errorNumber) { return std::generic_category().message(errorNumber); }

Error SystemError(std::string_view operation, const std::string& path, int errorNumber) {
  return Errorf("%s %s: %s", operation, path, SystemErrorText(errorNumber));
}

bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<std::string> ReadFileAt(int dirFd, const std::string& name, const std::string& path, LinkAtPath link,
                               std::size_t limit) {
  if (HoldsNul(name)) return {"", SystemError("open", path, EINVAL)};
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (link == LinkAtPath::Refused ? O_NOFOLLOW : 0);
  const int fd = ::openat(dirFd, name.c_str(), flags);
  if (fd < 0) return {"", SystemError("open", path, errno)};
  std::string content;
  Error err;
  struct stat status;
  // Asking the open descriptor rather than the name makes the checks below apply to the very file
  // that is read.
  if (::fstat(fd, &status) != 0) {
    err = SystemError("stat", path, errno);
  } else if (!S_ISREG(status.st_mode)) {
    err = Errorf("%s is not a regular file", path);
  } else if (static_cast<std::uint64_t>(status.st_size) > limit) {
    err = Errorf("%s is longer than %d bytes", path, limit);
  } else {
    // Room for the whole content at once, so that a large archive is not
    // copied over as the text grows.
    content.reserve(static_cast<std::size_t>(status.st_size));
    FdReader reader(fd, path);
    // The limit is passed again because the file may grow after fstat reported its size.
    err = ReadToEnd(reader, content, limit, path);
  }
  ::close(fd);
  if (err) return {"", std::move(err)};
  return {std::move(content), {}};
}

Result<std::string> ReadWholeFile(const std::string& path, LinkAtPath link) {
  return ReadFileAt(AT_FDCWD, path, path, link);
}

Error MakeDirectories(const std::string& path, mode_t mode, std::vector<std::string>* created) {
  if (HoldsNul(path)) return SystemError("mkdir", path, EINVAL);
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return SystemError("mkdir", path, ENOTDIR);
  }

  // The parent first: the path without its last element and trailing slashes.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b/" end becomes 4 and start 3, so the parent is "/a". A start of 0 or 1 means a single
  // relative element or a child of the root, which ends the recursion.
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = MakeDirectories(path.substr(0, start - 1), mode, created)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, because the lstat below may overwrite errno and the error should give mkdir's
    // own reason.
    const int mkdirErrno = errno;
    // Someone else may have made it in the meantime; a directory is all we need.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return SystemError("mkdir", path, mkdirErrno);
  }
  // Reached only when this call made the directory, so one that somebody else made first is not
  // listed. Entries stay in the list even if a deeper directory then fails.
  if (created != nullptr) created->push_back(path);
  return {};
}

}  // namespace common
