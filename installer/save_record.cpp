#include <sys/stat.h>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "common/reader.h"
#include "fsutils/descriptors.h"
#include "installer/installer.h"

namespace installer {
namespace {

// The body both records share: the text as the whole content, never left
// empty or partly written; a new record is this run's own, an earlier one is
// kept until the installation ends. A new one gets the mode its record set
// gives it, or, in the installation directory, 0755.
common::Result<std::string> saveRecord(const std::string& text, const std::string& path,
                                       rollback::Transaction& transaction) {
  auto notCreated = [&](const common::Error& err) -> common::Result<std::string> {
    return {"", common::Errorf("Couldn't create file %s (%s)", path, err)};
  };
  auto [place, placeErr] = transaction.PlaceOf(path);
  if (placeErr) return notCreated(placeErr);
  fsutils::Fd parent;
  int dirFd = -1;
  std::uint32_t mode = S_IFREG | 0755;
  if (place.root == rollback::Root::Records) {
    mode = transaction.RecordMode(place);
    auto [recordsFd, err] = transaction.RecordsFd();
    if (err) return notCreated(err);
    dirFd = recordsFd;
  } else {
    auto [opened, walkErrno] = fsutils::OpenParentAt(transaction.InstallationFd(), place.relative);
    if (!opened) {
      return notCreated(common::SystemError("open", common::DirPath(path), walkErrno));
    }
    parent = std::move(opened);
    dirFd = parent.Get();
  }
  const std::string name = fsutils::LastElement(place.relative);
  if (fsutils::KindAt(dirFd, name) == 0) {
    // If the run is killed, the next one removes it.
    if (auto err = transaction.WillCreate({place})) {
      return {"", common::Errorf("Couldn't open file in write mode %s (%s)", path, err)};
    }
  }
  common::BytesReader reader(text);
  if (auto err = transaction.WriteFileAt({dirFd, name, place, path}, mode, reader,
                                         rollback::Transaction::NewFile::Whole)) {
    return {"", std::move(err)};
  }
  return {path, {}};
}

}  // namespace

common::Result<std::string> SaveBetaBranchFile(const std::string& betaBranchName, const std::string& betaBranchFilePath,
                                               rollback::Transaction& transaction) {
  return saveRecord(betaBranchName, betaBranchFilePath, transaction);
}

common::Result<std::string> SaveLauncherFile(const std::string& bootstrapperFilePath,
                                             const std::string& launcherpathRecord, rollback::Transaction& transaction) {
  return saveRecord(bootstrapperFilePath, launcherpathRecord, transaction);
}

}  // namespace installer
