#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path.h"
#include "extraction.h"
#include "installer/installer.h"
#include "rollback/transaction.h"
#include "testsupport/arriving_image.h"
#include "testsupport/zip.h"

// Install run on an archive image, for the tests that link the installer
// and its internals.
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
  return transaction.Begin(directory, rollback::OneRecord(common::JoinPath({directory, "records", "launcherpath"}), S_IFREG | 0755), {}).Text();
}

// How the suites hand images to Install: held whole, or, when the
// environment's EXTRACTION says "arriving" (ctest runs each suite so too),
// as an ArrivingImage through a ring of 4 KiB windows: every image arrives
// window by window, its headers and data across their edges, and one of more
// than the ring's 160 KiB (the longest local header and two windows more)
// wraps it.
inline bool Arriving() {
  const char* delivery = std::getenv("EXTRACTION");
  return delivery != nullptr && std::string_view(delivery) == "arriving";
}

inline installer::ExtractionHooks SmallRing(installer::ExtractionHooks hooks = {}) {
  if (hooks.windowSize == 0) hooks.windowSize = 4096;
  if (hooks.windows == 0) hooks.windows = 40;
  return hooks;
}

// installWithHooks on the image, held whole or arriving as Arriving() says.
inline common::Result<std::string> InstallImage(const std::string& image, const std::string& target,
                                                installer::ExistingTarget existing, const installer::Callback& callback,
                                                rollback::Transaction& transaction,
                                                const installer::ExtractionHooks& hooks = {}) {
  const bool remove = existing == installer::ExistingTarget::Remove;
  if (!Arriving()) return installer::installWithHooks(Bytes(image), target, remove, callback, transaction, hooks);
  ArrivingImage source(image);
  return installer::installWithHooks(source, target, remove, callback, transaction, SmallRing(hooks));
}

// installer::ReadEveryEntry on the image, held whole or arriving.
inline std::optional<installer::UnreadableEntry> ReadEveryEntry(const std::string& image) {
  if (!Arriving()) return installer::ReadEveryEntry(Bytes(image));
  ArrivingImage source(image);
  return installer::readEveryEntryArriving(source, SmallRing());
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
  auto [path, err] = InstallImage(
      image, target, existing, [&run](const std::string& message) { run.messages.push_back(message); }, transaction);
  run.path = path;
  run.error = err.Text();
  if (auto commitErr = transaction.Commit({})) run.error += " (the commit failed: " + commitErr.Text() + ")";
  return run;
}

}  // namespace testsupport
