// Payload selection over small fixture catalogues, each built into its own
// store: CATALOGUE picks which one this executable carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "decoded.h"
#include "resources/resources.h"
#include "testsupport/files.h"
#include "testsupport/machine.h"

namespace {

using Role = cfg::ArchiveRole;
using Roles = std::vector<cfg::ArchiveRole>;

// Turning errors into their texts lets one vector comparison check their number, order and wording
// together. Only some of the catalogue branches below call it, hence maybe_unused.
[[maybe_unused]] std::vector<std::string> texts(const std::vector<common::Error>& errors) {
  std::vector<std::string> result;
  for (const common::Error& err : errors) result.push_back(err.Text());
  return result;
}

// What the fixture archives hold: the text naming each one.
bool holds(const assets::AssetFile& asset, const std::string& text) {
  return decoded(asset).find(text) != std::string::npos;
}

#if defined(CATALOGUE_DAMAGED)

// The message has two layers: the outer part carries the name the caller passed, the inner part
// the name the store read. Here the data decompresses, but its checksum disagrees.
const std::string kBootstrapperError =
    "Asset resources/bootstrapper-v2.zip can't read by error: Read \"resources/bootstrapper-v2.zip\": "
    "CRC-32 in the gzip trailer does not match the data";
// This member is cut short instead, so the two expected texts differ in cause as well as in name
// and a swapped order would show.
const std::string kLauncherError =
    "Asset resources/launcher-v2.zip can't read by error: Read \"resources/launcher-v2.zip\": "
    "unexpected end of data before the gzip trailer";

// Opening decodes nothing: a damaged member is found when it is decoded,
// which the installation does while it extracts the archive or, for the
// x86_64 launcher an arm64 machine does not install, beside it.
TEST(DamagedMembers, OpenWithoutErrorAndFailWhenDecoded) {
  testsupport::ScopedProcTranslated control(std::nullopt);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(decoded(loaded[Role::Bootstrapper]), kBootstrapperError);
  EXPECT_EQ(decoded(loaded[Role::Launcher]), kLauncherError);
  EXPECT_EQ(loaded[Role::LauncherArm64].Path, "");
  // Members handed over unchecked carry no tail: they are decoded whole first.
  EXPECT_TRUE(loaded[Role::Bootstrapper].Content.RecordedTail().empty());
  EXPECT_TRUE(loaded[Role::Launcher].Content.RecordedTail().empty());
}

TEST(DamagedMembers, TheArm64LauncherStillDecodesOnArm64) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(loaded[Role::LauncherArm64].Error);
  EXPECT_TRUE(holds(loaded[Role::LauncherArm64], "sound arm64 launcher"));
  EXPECT_EQ(&assets::GetLauncherToInstall(loaded), &loaded[Role::LauncherArm64]);
  // The x86_64 launcher would not be installed here, yet it is checked.
  EXPECT_EQ(assets::UninstalledRoles(loaded), Roles{Role::Launcher});
  EXPECT_EQ(decoded(loaded[Role::Launcher]), kLauncherError);
}

TEST(DamagedMembers, OuterMessageShowsTheNameAsPassed) {
  const std::string expected =
      "Asset resources\\launcher-v2.zip can't read by error: Read \"resources/launcher-v2.zip\": "
      "unexpected end of data before the gzip trailer";
  auto [bytes, err] = resources::Asset("resources\\launcher-v2.zip");
  EXPECT_EQ(err.Text(), expected);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(resources::CheckAsset("resources\\launcher-v2.zip").Text(), expected);
}

#elif defined(CATALOGUE_NO_ARM64)

TEST(CatalogueWithoutArm64, FallsBackToTheX86_64LauncherWithoutError) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(loaded[Role::LauncherArm64].Path, "");
  EXPECT_FALSE(loaded[Role::LauncherArm64].Error);
  EXPECT_TRUE(holds(loaded[Role::Bootstrapper], "bootstrapper without arm64"));
  EXPECT_EQ(&assets::GetLauncherToInstall(loaded), &loaded[Role::Launcher]);
  EXPECT_EQ(assets::UninstalledRoles(loaded), Roles{}) << "it is the one installed";
  EXPECT_TRUE(holds(loaded[Role::Launcher], "launcher without arm64"));
}

#elif defined(CATALOGUE_RENAMED)

TEST(RenamedCatalogue, SortsSuffixedNamesIntoRolesAndMissesTheBootstrapper) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets();
  // No name is a bootstrapper's: the load is still attempted, with the empty name.
  EXPECT_EQ(texts(errors), std::vector<std::string>{"Asset  not found"});
  EXPECT_EQ(loaded[Role::Bootstrapper].Path, "");
  EXPECT_EQ(loaded[Role::Launcher].Path, "resources/launcher-v2.0.1.zip");
  EXPECT_EQ(loaded[Role::LauncherArm64].Path, "resources/launcher-v2-arm64_7.zip");
  EXPECT_TRUE(holds(loaded[Role::Launcher], "renamed launcher"));
  EXPECT_TRUE(holds(loaded[Role::LauncherArm64], "renamed arm64 launcher"));
  EXPECT_EQ(&assets::GetLauncherToInstall(loaded), &loaded[Role::LauncherArm64]);
}

TEST(RenamedCatalogue, IgnoresTheArm64NameOnX86_64) {
  testsupport::ScopedProcTranslated control(std::nullopt);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_EQ(texts(errors), std::vector<std::string>{"Asset  not found"});
  EXPECT_EQ(loaded[Role::LauncherArm64].Path, "");
  EXPECT_EQ(&assets::GetLauncherToInstall(loaded), &loaded[Role::Launcher]);
}

#endif

}  // namespace
