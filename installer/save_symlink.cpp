#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/format.h"
#include "common/path.h"
#include "file_system.h"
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

common::Error createSymlink(const std::string& target, const std::string& pathToFile,
                            std::vector<std::string>* created) {
  if (auto err = common::MakeDirectories(common::DirPath(pathToFile), 0755, created)) {
    return common::Errorf("Couldn't create directory %s (%s)", pathToFile, err);
  }
  // The target is used exactly as stored, so one holding a NUL byte cannot be.
  int linkErrno = EINVAL;
  if (!common::HoldsNul(target) && !common::HoldsNul(pathToFile)) {
    if (::symlink(target.c_str(), pathToFile.c_str()) == 0) {
      if (created != nullptr) created->push_back(pathToFile);
      return {};
    }
    linkErrno = errno;
  }
  return common::Errorf("Couldn't create symlink in %s (%s)", pathToFile, common::SystemError("symlink", pathToFile, linkErrno));
}

common::Error SaveSymlink(Reader& reader, const std::string& pathToFile) {
  auto [target, err] = readSymlinkTarget(reader);
  if (err) return std::move(err);
  return createSymlink(target, pathToFile);
}

}  // namespace installer
