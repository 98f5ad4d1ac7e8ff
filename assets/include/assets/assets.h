#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "resources/resources.h"

// Payload selection: sorts the store's catalogue names into the three archive
// roles, opens the archives this machine needs and picks the launcher to
// install. Nothing is decoded here: an archive is decoded while it is
// extracted, or checked by whoever needs it checked.
namespace assets {

// One archive role.
struct AssetFile {
  std::string Path;            // catalogue name chosen for the role; empty when none
  resources::Archive Content;  // the archive as the store holds it; a default one until opened and after a failure
  common::Error Error;         // the failure to open it; none when opened or not attempted
};

struct Assets {
  AssetFile Bootstrapper;
  AssetFile Launcher;       // for x86_64 machines; never opened by the arm64 slice
  AssetFile LauncherArm64;  // for arm64 machines; its Path stays empty on other machines
};

// What GetAssets returns: the archives, which live as long as this value,
// and every failure to open one, in role order (at most three).
struct LoadedAssets {
  Assets assets;
  std::vector<common::Error> errors;
};

// Lists the catalogue, gives each name its role and opens the bootstrapper,
// the x86_64 launcher and, on arm64 machines whose catalogue has it, the arm64
// launcher. The arm64 slice of the executable opens the bootstrapper and the
// arm64 launcher alone, and fails without the latter ("Asset  not found"). A
// failure never stops the next one.
//   auto [loaded, errors] = assets::GetAssets();
LoadedAssets GetAssets();

// The roles whose archives GetAssets opens on this machine, in role order:
// the bootstrapper, the x86_64 launcher (not in the arm64 slice), the arm64
// launcher (on arm64 machines whose catalogue has it). Parts of loaded.
std::vector<const AssetFile*> NeededAssets(const Assets& loaded);

// True when the role has a catalogue name.
bool IsAssetExist(const AssetFile& asset);

// True on an arm64 machine when the role has a catalogue name.
bool ShouldUseArmLauncher(const AssetFile& asset);

// The launcher archive to install: the arm64 one when ShouldUseArmLauncher
// holds for it, the x86_64 one otherwise. A part of loaded, which must
// outlive it.
const AssetFile& GetLauncherToInstall(const Assets& loaded);

// The x86_64 launcher when this machine opened it without installing it (an
// arm64 machine running the x86_64 slice): it is checked all the same, so
// that a damaged payload fails the run. Null otherwise.
const AssetFile* GetUninstalledLauncher(const Assets& loaded);

// Opens one role's archive from the store by its Path (even an empty one),
// recording the outcome in the record; returns the error, or none.
common::Error fillAsset(AssetFile& asset);

}  // namespace assets
