#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "fsutils/descriptors.h"
#include "installer/installer.h"
#include "symlink.h"

namespace installer {
namespace {

// The longest target the system stores (PATH_MAX less its NUL on Linux; less
// on macOS, where symlink itself refuses longer ones). A link entry claiming
// more is not read whole into memory.
constexpr std::size_t kMaxSymlinkTarget = 4095;

}  // namespace

common::Result<std::string> readSymlinkTarget(Reader& reader) {
  std::array<std::uint8_t, kMaxSymlinkTarget + 1> buffer;
  std::size_t length = 0;
  while (true) {
    if (length == buffer.size()) {
      return {"", common::Errorf("Couldn't read symlink (%s)",
                                 common::Format("the symlink target is longer than %d bytes", kMaxSymlinkTarget))};
    }
    auto [count, err] = reader.Read(std::span(buffer).subspan(length));
    if (err) return {"", common::Errorf("Couldn't read symlink (%s)", err)};
    if (count == 0) break;
    length += count;
  }
  return {std::string(reinterpret_cast<const char*>(buffer.data()), length), {}};
}

common::Error createSymlinkAt(const std::string& target, int dirFd, const std::string& name,
                              const std::string& pathToFile) {
  // The target is used exactly as stored, so one holding a NUL byte cannot be.
  int linkErrno = EINVAL;
  if (!common::HoldsNul(target) && !common::HoldsNul(name)) {
    if (::symlinkat(target.c_str(), dirFd, name.c_str()) == 0) return {};
    linkErrno = errno;
  }
  return common::Errorf("Couldn't create symlink in %s (%s)", pathToFile,
                        common::SystemError("symlink", pathToFile, linkErrno));
}

common::Error SaveSymlink(Reader& reader, const std::string& pathToFile) {
  auto [target, err] = readSymlinkTarget(reader);
  if (err) return std::move(err);
  auto [directory, dirErr] = fsutils::MakeAndOpenDirectory(common::DirPath(pathToFile), 0755);
  if (dirErr) return common::Errorf("Couldn't create directory %s (%s)", pathToFile, dirErr);
  const std::string cleaned = common::CleanPath(pathToFile);
  const std::size_t slash = cleaned.rfind('/');
  return createSymlinkAt(target, directory.Get(), slash == std::string::npos ? cleaned : cleaned.substr(slash + 1),
                         pathToFile);
}

}  // namespace installer
