#include "common/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/format.h"

namespace common {

std::string SystemErrorText(int errorNumber) { return std::generic_category().message(errorNumber); }

Error SystemError(std::string_view operation, const std::string& path, int errorNumber) {
  return Errorf("%s %s: %s", operation, path, SystemErrorText(errorNumber));
}

bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<std::string> ReadWholeFile(const std::string& path, LinkAtPath link) {
  if (HoldsNul(path)) return {"", SystemError("open", path, EINVAL)};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (link == LinkAtPath::Refused ? O_NOFOLLOW : 0));
  if (fd < 0) return {"", SystemError("open", path, errno)};
  std::string content;
  // Room for a regular file's whole content at once, so that a large archive
  // is not copied over as the text grows.
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[1 << 16];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      Error err = SystemError("read", path, errno);
      ::close(fd);
      return {"", std::move(err)};
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return {std::move(content), {}};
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
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = MakeDirectories(path.substr(0, start - 1), mode, created)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int mkdirErrno = errno;
    // Someone else may have made it in the meantime; a directory is all we need.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return SystemError("mkdir", path, mkdirErrno);
  }
  if (created != nullptr) created->push_back(path);
  return {};
}

}  // namespace common
