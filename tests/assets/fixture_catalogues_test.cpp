// Payload selection over small fixture catalogues, each built into its own
// store: CATALOGUE picks which one this executable carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.h"
#include "resources/resources.h"
#include "testsupport/files.h"
#include "testsupport/machine.h"

namespace {

// Copies the bytes by length, so zero bytes inside an archive survive and do not cut the string
// short.
std::string asText(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Turning errors into their texts lets one vector comparison check their number, order and wording
// together. Only some of the catalogue branches below call it, hence maybe_unused.
[[maybe_unused]] std::vector<std::string> texts(const std::vector<common::Error>& errors) {
  std::vector<std::string> result;
  for (const common::Error& err : errors) result.push_back(err.Text());
  return result;
}

// What the fixture archives hold: the text naming each one.
bool holds(const common::Bytes& archive, const std::string& text) {
  // The search runs over the raw archive bytes, so a fixture's naming text has to be stored in its
  // archive uncompressed to be found.
  return asText(archive).find(text) != std::string::npos;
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

// The first failure must not stop the second load: both errors are collected, bootstrapper before
// launcher. Each is also recorded on its own asset, whose content stays empty.
TEST(DamagedMembers, FailBothLoadsInRoleOrderOnX86_64) {
  testsupport::ScopedProcTranslated control(std::nullopt);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_EQ(texts(errors), (std::vector<std::string>{kBootstrapperError, kLauncherError}));
  EXPECT_EQ(loaded.Bootstrapper.Error.Text(), kBootstrapperError);
  EXPECT_EQ(loaded.Launcher.Error.Text(), kLauncherError);
  EXPECT_TRUE(loaded.Bootstrapper.Content.empty());
  EXPECT_TRUE(loaded.Launcher.Content.empty());
  // An empty path is how an archive that was not selected shows up; it is not reported as an
  // error.
  EXPECT_EQ(loaded.LauncherArm64.Path, "");
}

// The sound arm64 launcher is loaded and chosen although the run as a whole reports two errors, so
// a caller has to look at the error list and not just at the launcher it gets.
TEST(DamagedMembers, StillLoadTheArm64LauncherOnArm64) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets();
  // The x86_64 launcher would not be installed here, yet its damage fails the run.
  EXPECT_EQ(texts(errors), (std::vector<std::string>{kBootstrapperError, kLauncherError}));
  EXPECT_FALSE(loaded.LauncherArm64.Error);
  EXPECT_TRUE(holds(loaded.LauncherArm64.Content, "sound arm64 launcher"));
  // Comparing addresses, not bytes, shows that the result is a view into the loaded content, so
  // `loaded` has to outlive it.
  EXPECT_EQ(assets::GetLauncherToInstall(loaded).data(), loaded.LauncherArm64.Content.data());
}

// CheckedOnly drops the content of the launcher that is not installed, but must still decode it:
// the truncated archive gives the same error as a full load.
TEST(DamagedMembers, FailTheRunWhenOnlyCheckedToo) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets(assets::UninstalledLauncher::CheckedOnly);
  EXPECT_EQ(texts(errors), (std::vector<std::string>{kBootstrapperError, kLauncherError}));
  EXPECT_EQ(loaded.Launcher.Error.Text(), kLauncherError);
  EXPECT_TRUE(holds(loaded.LauncherArm64.Content, "sound arm64 launcher"));
  // A backslash name finds the same member. The outer text repeats the backslash while the inner
  // one shows the forward slash of the stored name.
  EXPECT_EQ(resources::CheckAsset("resources\\launcher-v2.zip").Text(),
            "Asset resources\\launcher-v2.zip can't read by error: Read \"resources/launcher-v2.zip\": "
            "unexpected end of data before the gzip trailer");
}

// Reading through the store directly gives the same text as the check above, and no partial bytes
// are handed out with the error.
TEST(DamagedMembers, OuterMessageShowsTheNameAsPassed) {
  auto [bytes, err] = resources::Asset("resources\\launcher-v2.zip");
  EXPECT_EQ(err.Text(),
            "Asset resources\\launcher-v2.zip can't read by error: Read \"resources/launcher-v2.zip\": "
            "unexpected end of data before the gzip trailer");
  EXPECT_TRUE(bytes.empty());
}

#elif defined(CATALOGUE_NO_ARM64)

// CheckedOnly applies to the launcher that is not installed. With no arm64 archive to prefer, the
// x86_64 launcher is the one to install even on arm64, so its content must be kept.
TEST(CatalogueWithoutArm64, KeepsTheX86_64LauncherAnArm64MachineInstalls) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets(assets::UninstalledLauncher::CheckedOnly);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(holds(loaded.Launcher.Content, "launcher without arm64"));
  EXPECT_EQ(assets::GetLauncherToInstall(loaded).data(), loaded.Launcher.Content.data());
}

// A missing arm64 launcher is a normal state: its path stays empty, no error is recorded and the
// x86_64 launcher is chosen. A missing bootstrapper, by contrast, is an error.
TEST(CatalogueWithoutArm64, FallsBackToTheX86_64LauncherWithoutError) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(loaded.LauncherArm64.Path, "");
  EXPECT_FALSE(loaded.LauncherArm64.Error);
  EXPECT_TRUE(holds(loaded.Bootstrapper.Content, "bootstrapper without arm64"));
  EXPECT_EQ(assets::GetLauncherToInstall(loaded).data(), loaded.Launcher.Content.data());
  EXPECT_TRUE(holds(loaded.Launcher.Content, "launcher without arm64"));
}

#elif defined(CATALOGUE_RENAMED)

// Roles come from name patterns, not fixed names: "-v2.0.1" and "-v2-arm64_7" still match with
// their suffixes of digits and punctuation. The two blanks in the expected error surround the
// empty bootstrapper name.
TEST(RenamedCatalogue, SortsSuffixedNamesIntoRolesAndMissesTheBootstrapper) {
  testsupport::ScopedProcTranslated control(testsupport::kArm64);
  auto [loaded, errors] = assets::GetAssets();
  // No name is a bootstrapper's: the load is still attempted, with the empty name.
  EXPECT_EQ(texts(errors), std::vector<std::string>{"Asset  not found"});
  EXPECT_EQ(loaded.Bootstrapper.Path, "");
  EXPECT_EQ(loaded.Launcher.Path, "resources/launcher-v2.0.1.zip");
  EXPECT_EQ(loaded.LauncherArm64.Path, "resources/launcher-v2-arm64_7.zip");
  EXPECT_TRUE(holds(loaded.Launcher.Content, "renamed launcher"));
  EXPECT_TRUE(holds(loaded.LauncherArm64.Content, "renamed arm64 launcher"));
  EXPECT_EQ(assets::GetLauncherToInstall(loaded).data(), loaded.LauncherArm64.Content.data());
}

// The arm64 archive is in the catalogue, but its path is not even recorded here. The missing
// bootstrapper gives the same single error as on arm64.
TEST(RenamedCatalogue, IgnoresTheArm64NameOnX86_64) {
  testsupport::ScopedProcTranslated control(std::nullopt);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_EQ(texts(errors), std::vector<std::string>{"Asset  not found"});
  EXPECT_EQ(loaded.LauncherArm64.Path, "");
  EXPECT_EQ(assets::GetLauncherToInstall(loaded).data(), loaded.Launcher.Content.data());
}

#endif

}  // namespace
