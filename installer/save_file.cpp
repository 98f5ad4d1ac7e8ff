#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/format.h"
#include "common/path.h"
#include "common/write.h"
#include "installer/file_system.h"
#include "installer/installer.h"

namespace installer {
namespace {

// Large enough that a write costs little next to decompressing what fills it,
// small enough to stay out of the way of the archives held in memory.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// The bits a new file takes from its mode word: permissions, set-user-ID,
// set-group-ID and sticky; the kind bits play no part.
constexpr std::uint32_t kCreationBits = S_ISUID | S_ISGID | S_ISVTX | 0777;

common::Error copyStream(Reader& reader, int fd, const std::string& pathToFile) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  while (true) {
    auto [count, err] = reader.Read({buffer.get(), kCopyBufferSize});
    if (err) return std::move(err);
    if (count == 0) return {};
    if (!common::WriteAll(fd, {reinterpret_cast<const char*>(buffer.get()), count})) {
      return common::SystemError("write", pathToFile, errno);
    }
  }
}

}  // namespace

common::Error SaveFile(Reader& reader, const std::string& pathToFile, std::uint32_t fileMode) {
  if (auto err = common::MakeDirectories(common::DirPath(pathToFile), 0755)) {
    return common::Errorf("Couldn't create file %s (%s)", pathToFile, err);
  }

  if (holdsNul(pathToFile)) {
    return common::Errorf("Couldn't open file in write mode %s (%s)", pathToFile,
                          common::SystemError("open", pathToFile, EINVAL));
  }
  // The mode is applied by the system, less the file-creation mask, only when
  // the file is new: an existing file keeps its mode and owner.
  const int fd = ::open(pathToFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode & kCreationBits);
  if (fd < 0) {
    return common::Errorf("Couldn't open file in write mode %s (%s)", pathToFile,
                          common::SystemError("open", pathToFile, errno));
  }

  common::Error copyErr = copyStream(reader, fd, pathToFile);
  // Not a failure of its own: every write has been checked already.
  ::close(fd);
  if (copyErr) return common::Errorf("Couldn't copy content of file %s (%s)", pathToFile, copyErr);
  return {};
}

}  // namespace installer
