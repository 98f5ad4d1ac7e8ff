/*
 * Saves a branch name as a file's entire content, with or without rollback.
 */
#include "installer/installer.h"
#include "save_file.h"

namespace installer {

common::Result<std::string> SaveBetaBranchFile(const std::string& betaBranchName,
                                               const std::string& betaBranchFilePath) {
  // Without a transaction, an existing device or pipe is written to instead of being refused.
  return saveRecord(betaBranchName, betaBranchFilePath, nullptr);
}

common::Result<std::string> SaveBetaBranchFile(const std::string& betaBranchName,
                                               const std::string& betaBranchFilePath, rollback::Transaction& transaction) {
  return saveRecord(betaBranchName, betaBranchFilePath, &transaction);
}

}  // namespace installer
