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

std::size_t indexOf(cfg::ArchiveRole role) { return static_cast<std::size_t>(role); }

}  // namespace

common::Error PayloadArchive::Decode(common::ByteSink& sink) {
  outcome_ = asset_.Content.Decode(sink);
  return *outcome_;
}

common::Error PayloadArchive::Verify() {
  if (!outcome_) outcome_ = check(asset_.Content);
  return *outcome_;
}

installer::ExistingTarget PayloadArchive::Existing() const {
  return row_.existing == cfg::Existing::Replace ? installer::ExistingTarget::Remove
                                                  : installer::ExistingTarget::ExtractInto;
}

Payload::Payload(const assets::Assets& loaded) : loaded_(loaded) {
  for (const cfg::ArchiveRoleRow& row : cfg::kArchiveRoles) {
    if (assets::InstalledAt(loaded, row.destination) == row.role) {
      installed_[indexOf(row.role)].emplace(loaded[row.role], row);
    }
  }
  const std::vector<cfg::ArchiveRole> uninstalled = assets::UninstalledRoles(loaded);
  if (uninstalled.empty()) return;
  const auto checkUninstalled = [&loaded, uninstalled] {
    ByRole outcomes;
    for (const cfg::ArchiveRole role : uninstalled) outcomes[indexOf(role)] = check(loaded[role].Content);
    return outcomes;
  };
  try {
    uninstalledCheck_ = std::async(std::launch::async, checkUninstalled);
  } catch (const std::system_error&) {
    // No thread to be had: checked here, before anything is installed.
    std::promise<ByRole> checked;
    checked.set_value(checkUninstalled());
    uninstalledCheck_ = checked.get_future();
  }
}

Payload::~Payload() {
  if (uninstalledCheck_.valid()) uninstalledCheck_.wait();
}

PayloadArchive& Payload::At(cfg::Destination destination) {
  return *installed_[indexOf(assets::InstalledAt(loaded_, destination))];
}

std::vector<common::Error> Payload::Verify() {
  if (uninstalledCheck_.valid()) uninstalled_ = uninstalledCheck_.get();
  std::vector<common::Error> damaged;
  for (const cfg::ArchiveRole role : assets::NeededRoles(loaded_)) {
    common::Error err;
    if (loaded_[role].Error) {
      err = loaded_[role].Error;  // one that could not even be opened is told by that failure
    } else if (std::optional<PayloadArchive>& installed = installed_[indexOf(role)]) {
      err = installed->Verify();
    } else {
      err = uninstalled_[indexOf(role)];
    }
    if (err) damaged.push_back(std::move(err));
  }
  return damaged;
}

}  // namespace app
