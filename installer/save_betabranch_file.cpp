#include <sys/stat.h>

#include "installer/installer.h"

namespace installer {

common::Result<std::string> SaveBetaBranchFile(const std::string& betaBranchName,
                                               const std::string& betaBranchFilePath) {
  BytesReader reader(betaBranchName);
  if (auto err = SaveFile(reader, betaBranchFilePath, S_IFREG | 0755)) return {"", std::move(err)};
  return {betaBranchFilePath, {}};
}

}  // namespace installer
