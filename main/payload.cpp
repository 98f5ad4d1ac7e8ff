#include "payload.h"

#include <exception>
#include <new>
#include <system_error>

#include "common/byte_sink.h"

namespace app {
namespace {

// The archive decoded through a small window and verified. Memory running
// out is thrown on: it is no outcome of the archive, and never damage.
common::Error check(const resources::Archive& archive) {
  try {
    common::DiscardingSink dropped;
    return archive.Decode(dropped);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return common::ExceptionError(std::current_exception());
  }
}

}  // namespace

common::Error PayloadArchive::Decode(common::ByteSink& sink) {
  outcome_ = asset_.Content.Decode(sink);
  return *outcome_;
}

common::Error PayloadArchive::Verify() {
  if (!outcome_) outcome_ = check(asset_.Content);
  return *outcome_;
}

Payload::Payload(const assets::Assets& loaded)
    : loaded_(loaded), launcher_(assets::GetLauncherToInstall(loaded)), bootstrapper_(loaded.Bootstrapper) {
  const assets::AssetFile* uninstalled = assets::GetUninstalledLauncher(loaded);
  if (uninstalled == nullptr) return;
  try {
    uninstalledCheck_ = std::async(std::launch::async, [uninstalled] { return check(uninstalled->Content); });
  } catch (const std::system_error&) {
    // No thread to be had: checked here, before anything is installed.
    std::promise<common::Error> checked;
    checked.set_value(check(uninstalled->Content));
    uninstalledCheck_ = checked.get_future();
  }
}

Payload::~Payload() {
  if (uninstalledCheck_.valid()) uninstalledCheck_.wait();
}

std::vector<common::Error> Payload::Verify() {
  if (uninstalledCheck_.valid()) uninstalled_ = uninstalledCheck_.get();
  std::vector<common::Error> damaged;
  for (const assets::AssetFile* role : assets::NeededAssets(loaded_)) {
    common::Error err;
    if (role->Error) {
      err = role->Error;  // one that could not even be opened is told by that failure
    } else if (role == &loaded_.Bootstrapper) {
      err = bootstrapper_.Verify();
    } else if (role == &assets::GetLauncherToInstall(loaded_)) {
      err = launcher_.Verify();
    } else if (role == assets::GetUninstalledLauncher(loaded_)) {
      err = uninstalled_;
    }
    if (err) damaged.push_back(std::move(err));
  }
  return damaged;
}

}  // namespace app
