#pragma once

#include <string>
#include <vector>

#include "common/path.h"
#include "installer/installer.h"
#include "rollback/transaction.h"
#include "testsupport/zip.h"

// Install run on an archive image, for the tests that link the installer.
namespace testsupport {

// What one Install call returned and reported.
struct Extraction {
  std::string path;
  std::string error;  // empty when none
  std::vector<std::string> messages;
};

// A transaction over the target's parent directory, as the installation has
// one over its installation directory; the launcherpath record, never written
// here, would lie in "records" beside the target.
inline std::string BeginOver(rollback::Transaction& transaction, const std::string& target) {
  const std::string directory = common::DirPath(target);
  return transaction.Begin(directory, common::JoinPath({directory, "records", "launcherpath"}), {}).Text();
}

// Install within a transaction that is committed whatever Install returned,
// so that what it wrote stays as Install left it and nothing of the
// installer's own does.
inline Extraction Extract(const std::string& image, const std::string& target,
                          installer::ExistingTarget existing = installer::ExistingTarget::ExtractInto) {
  Extraction run;
  rollback::Transaction transaction;
  if (const std::string err = BeginOver(transaction, target); !err.empty()) {
    run.error = "the transaction could not begin: " + err;
    return run;
  }
  auto [path, err] = installer::Install(Bytes(image), target, existing,
                                        [&run](const std::string& message) { run.messages.push_back(message); },
                                        transaction);
  run.path = path;
  run.error = err.Text();
  if (auto commitErr = transaction.Commit({})) run.error += " (the commit failed: " + commitErr.Text() + ")";
  return run;
}

}  // namespace testsupport
