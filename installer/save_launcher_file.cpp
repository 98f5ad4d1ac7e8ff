/*
 * Both overloads store the bootstrapper path as the launcher file's whole content through
 * saveRecord, differing only in the transaction.
 */
#include "installer/installer.h"
#include "save_file.h"

namespace installer {

common::Result<std::string> SaveLauncherFile(const std::string& bootstrapperFilePath,
                                             const std::string& launcherFilePath) {
  // Null means no earlier launcher file is kept, so a later failure cannot restore it.
  return saveRecord(bootstrapperFilePath, launcherFilePath, nullptr);
}

common::Result<std::string> SaveLauncherFile(const std::string& bootstrapperFilePath,
                                             const std::string& launcherFilePath, rollback::Transaction& transaction) {
  return saveRecord(bootstrapperFilePath, launcherFilePath, &transaction);
}

}  // namespace installer
