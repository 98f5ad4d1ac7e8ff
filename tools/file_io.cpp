/*
 * Writes the content to a sibling file, closes it and renames it over the target; a failure after
 * the open removes the sibling.
 */
#include "tools/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/write.h"

namespace tools {

common::Error WriteFileAtomically(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".partial";
  // O_TRUNC clears whatever an interrupted run left under this name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Errorf("Couldn't create %s (%s)", temporary, std::strerror(errno));
  if (!common::WriteAll(fd, content)) {
    // Copied first, since close and unlink can overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return common::Errorf("Couldn't write %s (%s)", temporary, reason);
  }
  // A failed close skips the rename, so the target keeps its old content.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return common::Errorf("Couldn't write %s (%s)", path, reason);
  }
  return {};
}

}  // namespace tools
