#include "common/format.h"
#include "fsutils/descriptors.h"
#include "installer/installer.h"

namespace installer {

void CleanUp(const std::vector<std::string>& paths, const Callback& callback) {
  for (const std::string& path : paths) {
    if (callback) callback(common::Format("Cleaning %s after error", path));
    // What this run made is its own to remove, whatever mode a folder of it
    // has been given meanwhile.
    if (auto err = fsutils::RemoveTree(path, fsutils::LockedDirectories::MakeWritable)) {
      if (callback) callback(common::Format("Error while trying to clean %s (%s)", path, err));
    }
  }
}

}  // namespace installer
