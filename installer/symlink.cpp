#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/file_system.h"
#include "common/format.h"
#include "symlink.h"

namespace installer {
namespace {

// The longest target the system stores (PATH_MAX less its NUL on Linux; less
// on macOS, where symlink itself refuses longer ones). A link entry claiming
// more is not read whole into memory.
constexpr std::size_t kMaxSymlinkTarget = 4095;

}  // namespace

common::Result<std::string> readSymlinkTarget(common::Reader& reader) {
  std::string target;
  if (auto err = common::ReadToEnd(reader, target, kMaxSymlinkTarget, "the symlink target")) {
    return {"", common::Errorf("Couldn't read symlink (%s)", err)};
  }
  return {std::move(target), {}};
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

}  // namespace installer
