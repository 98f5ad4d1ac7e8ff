#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

// Payload selection: sorts the store's catalogue names into the three archive
// roles, loads the archives this machine needs and picks the launcher to
// install.
namespace assets {

// One archive role.
struct AssetFile {
  std::string Path;       // catalogue name chosen for the role; empty when none
  common::Bytes Content;  // the decompressed ZIP archive; empty until loaded and after a failed load
  common::Error Error;    // the load failure; none when loaded or not attempted
};

struct Assets {
  AssetFile Bootstrapper;
  AssetFile Launcher;       // for x86_64 machines; never loaded by the arm64 slice
  AssetFile LauncherArm64;  // for arm64 machines; its Path stays empty on other machines
};

// What GetAssets returns: the archives, which live as long as this value,
// and every load failure in role order (at most three).
struct LoadedAssets {
  Assets assets;
  std::vector<common::Error> errors;
};

// What becomes of the x86_64 launcher on an arm64 machine that installs the
// arm64 one: kept like every archive loaded, or only checked (decompressed in
// full and verified, so that a damaged one fails the run all the same, but
// not kept, so that the run never holds both launchers at once).
enum class UninstalledLauncher { Kept, CheckedOnly };

// Lists the catalogue, gives each name its role and loads the bootstrapper,
// the x86_64 launcher and, on arm64 machines whose catalogue has it, the arm64
// launcher, side by side. The arm64 slice of the executable loads the
// bootstrapper and the arm64 launcher alone, and fails without the latter
// ("Asset  not found"). A failed load never stops the next one.
//   auto [loaded, errors] = assets::GetAssets();
LoadedAssets GetAssets(UninstalledLauncher uninstalled = UninstalledLauncher::Kept);

// True when the role has a catalogue name.
bool IsAssetExist(const AssetFile& asset);

// True on an arm64 machine when the role has a catalogue name.
bool ShouldUseArmLauncher(const AssetFile& asset);

// The launcher archive to install: the arm64 one when ShouldUseArmLauncher
// holds for it, the x86_64 one otherwise. A view into loaded, which must
// outlive it.
std::span<const std::uint8_t> GetLauncherToInstall(const Assets& loaded);

// Loads one role's archive from the store by its Path (even an empty one),
// recording the outcome in the record; returns the error, or none.
common::Error fillAsset(AssetFile& asset);

// fillAsset that keeps no content: the archive is decompressed and verified,
// the outcome recorded in the record, and Content left empty.
common::Error checkAsset(AssetFile& asset);

}  // namespace assets
