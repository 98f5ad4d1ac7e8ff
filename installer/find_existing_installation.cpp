#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_system.h"
#include "fsutils/exists.h"
#include "installer/installer.h"

namespace installer {
namespace {

common::Result<std::string> readWholeFile(const std::string& path) {
  if (holdsNul(path)) return {"", common::SystemError("open", path, EINVAL)};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", common::SystemError("open", path, errno)};
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      common::Error err = common::SystemError("read", path, errno);
      ::close(fd);
      return {"", std::move(err)};
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return {std::move(content), {}};
}

}  // namespace

common::Result<std::string> FindExistingInstallation(const std::string& launcherFilePath) {
  if (!fsutils::Exists(launcherFilePath)) return {};
  auto [currentInstallationPath, err] = readWholeFile(launcherFilePath);
  if (err) return {"", std::move(err)};
  // The record's bytes are the path, a trailing blank or line break included.
  if (!fsutils::Exists(currentInstallationPath)) return {};
  return {std::move(currentInstallationPath), {}};
}

}  // namespace installer
