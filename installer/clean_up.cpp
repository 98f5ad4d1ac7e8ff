#include "common/format.h"
#include "file_system.h"
#include "installer/installer.h"

namespace installer {

void CleanUp(const std::vector<std::string>& paths, const Callback& callback) {
  for (const std::string& path : paths) {
    if (callback) callback(common::Format("Cleaning %s after error", path));
    if (auto err = removeAll(path)) {
      if (callback) callback(common::Format("Error while trying to clean %s (%s)", path, err));
    }
  }
}

}  // namespace installer
