#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "cfg/config.h"
#include "common/error.h"
#include "resources/resources.h"

// Payload selection: sorts the store's catalogue names into the archive roles
// (cfg::kArchiveRoles), opens the archives this machine needs and picks the
// ones to install. Nothing is decoded here: an archive is decoded while it is
// extracted, or checked by whoever needs it checked.
namespace assets {

// One archive role.
struct AssetFile {
  std::string Path;            // catalogue name chosen for the role; empty when none
  resources::Archive Content;  // the archive as the store holds it; a default one until opened and after a failure
  common::Error Error;         // the failure to open it; none when opened or not attempted
};

// One AssetFile for each archive role, by its role (cfg::kArchiveRoles).
struct Assets {
  std::array<AssetFile, cfg::kArchiveRoleCount> files;

  AssetFile& operator[](cfg::ArchiveRole role) { return files[static_cast<std::size_t>(role)]; }
  const AssetFile& operator[](cfg::ArchiveRole role) const { return files[static_cast<std::size_t>(role)]; }
};

// What GetAssets returns: the archives, which live as long as this value,
// and every failure to open one, in role order.
struct LoadedAssets {
  Assets assets;
  std::vector<common::Error> errors;
};

// Lists the catalogue, gives each name its role and opens the archives this
// run needs (NeededRoles). A later name for a role replaces an earlier one. A
// failure never stops the next one.
//   auto [loaded, errors] = assets::GetAssets();
LoadedAssets GetAssets();

// The roles whose archives GetAssets opens, in role order: each that this
// slice requires, even without a catalogue name ("Asset  not found"), and each
// other that has one. The arm64 launcher has a name only on arm64 machines, so
// an x86_64 slice opens the bootstrapper and the x86_64 launcher, and the
// arm64 launcher too on arm64 machines whose catalogue has it; the arm64
// slice, which carries no x86_64 launcher, opens the bootstrapper and the
// arm64 launcher.
std::vector<cfg::ArchiveRole> NeededRoles(const Assets& loaded);

// The role whose archive the run installs at a destination: of the roles that
// share it, the one for this machine (for the launcher directory, that of
// GetLauncherToInstall).
cfg::ArchiveRole InstalledAt(const Assets& loaded, cfg::Destination destination);

// True when the role has a catalogue name.
bool IsAssetExist(const AssetFile& asset);

// True on an arm64 machine when the role has a catalogue name.
bool ShouldUseArmLauncher(const AssetFile& asset);

// The launcher archive to install: the arm64 one when ShouldUseArmLauncher
// holds for it, the x86_64 one otherwise. A part of loaded, which must
// outlive it.
const AssetFile& GetLauncherToInstall(const Assets& loaded);

// The roles whose archives this machine opened without installing them, in
// role order: the x86_64 launcher on an arm64 machine running the x86_64
// slice. They are checked all the same, so that a damaged payload fails the
// run.
std::vector<cfg::ArchiveRole> UninstalledRoles(const Assets& loaded);

// Opens one role's archive from the store by its Path (even an empty one),
// recording the outcome in the record; returns the error, or none.
common::Error fillAsset(AssetFile& asset);

}  // namespace assets
