#include "tools/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace tools {
namespace {

std::string systemError() { return std::strerror(errno); }

}  // namespace

common::Result<std::vector<unsigned char>> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, common::Errorf("Couldn't open %s (%s)", path, systemError())};
  struct stat status;
  std::vector<unsigned char> content;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) content.reserve(static_cast<size_t>(status.st_size));
  unsigned char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = systemError();
      ::close(fd);
      return {{}, common::Errorf("Couldn't read %s (%s)", path, reason)};
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  ::close(fd);
  return {std::move(content), {}};
}

common::Error WriteFileAtomically(const std::string& path, std::span<const unsigned char> content) {
  const std::string temporary = path + ".partial";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Errorf("Couldn't create %s (%s)", temporary, systemError());
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = systemError();
      ::close(fd);
      ::unlink(temporary.c_str());
      return common::Errorf("Couldn't write %s (%s)", temporary, reason);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = systemError();
    ::unlink(temporary.c_str());
    return common::Errorf("Couldn't write %s (%s)", path, reason);
  }
  return {};
}

common::Error WriteFileAtomically(const std::string& path, const std::string& content) {
  return WriteFileAtomically(path, std::span(reinterpret_cast<const unsigned char*>(content.data()), content.size()));
}

}  // namespace tools
