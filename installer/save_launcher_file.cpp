#include <sys/stat.h>

#include "installer/installer.h"

namespace installer {

common::Result<std::string> SaveLauncherFile(const std::string& bootstrapperFilePath,
                                             const std::string& launcherFilePath) {
  BytesReader reader(bootstrapperFilePath);
  if (auto err = SaveFile(reader, launcherFilePath, S_IFREG | 0755)) return {"", std::move(err)};
  return {launcherFilePath, {}};
}

}  // namespace installer
