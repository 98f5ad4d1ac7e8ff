#include <fcntl.h>

#include "common/file_system.h"
#include "fsutils/exists.h"
#include "installer/installer.h"

namespace installer {
namespace {

// The longest path the record can name: longer than any path the system
// takes, so a larger file is not a record this installer wrote.
constexpr std::size_t kMaxRecordSize = 4096;

}  // namespace

common::Result<std::string> FindExistingInstallation(const std::string& launcherpathRecord) {
  if (!fsutils::Exists(launcherpathRecord)) return {};
  // Read without waiting, and only a regular file of a path's length: a pipe
  // or a device at the record's place is leftovers, never a wait or an
  // endless read.
  auto [currentInstallationPath, err] =
      common::ReadFileAt(AT_FDCWD, launcherpathRecord, launcherpathRecord, common::LinkAtPath::Followed, kMaxRecordSize);
  if (err) return {"", std::move(err)};
  // The record's bytes are the path, a trailing blank or line break included.
  if (!fsutils::Exists(currentInstallationPath)) return {};
  return {std::move(currentInstallationPath), {}};
}

}  // namespace installer
