// Payload selection over the installer's own store (the sample payload), on
// an x86_64 machine and on arm64 ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "assets/assets.h"
#include "decoded.h"
#include "installer/installer.h"
#include "testsupport/files.h"
#include "testsupport/machine.h"
#include "testsupport/tables.h"
#include "testsupport/zip.h"

namespace {

using Role = cfg::ArchiveRole;
using Roles = std::vector<cfg::ArchiveRole>;

// Reads the archive from the payload folder, so the expected bytes do not pass through the store
// under test.
std::string payloadFile(const std::string& name) {
  return testsupport::ReadFile(std::string(PAYLOAD_DIR) + "/" + name);
}

// The archive as the build recorded it for the installer: its size, and its
// tail from where its directory is read.
void expectRecorded(const assets::AssetFile& asset, const std::string& file) {
  // The start is worked out again from the file's own bytes and then compared with what the store
  // carries. With a start of 900 in a file of 1000 bytes, the tail would be the last 100.
  auto [start, err] = installer::RecordedTailStart(testsupport::Bytes(file));
  // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(asset.Content.RecordedSize(), file.size());
  const std::span<const std::uint8_t> tail = asset.Content.RecordedTail();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), tail.size()), file.substr(start));
}

struct MachineCase {
  std::string name;
  // No value and an empty string are different inputs: the first stands for an unknown control,
  // the second for one that is present but empty. Both expect an x86_64 machine.
  std::optional<std::string> control;
  bool arm64;
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class GetAssets : public testing::TestWithParam<MachineCase> {};

// Opening decodes nothing; each archive decodes to its payload file, and
// carries its tail as the build recorded it.
TEST_P(GetAssets, OpensWhatTheMachineNeedsAndPicksItsLauncher) {
  const MachineCase& c = GetParam();
  // Must stand before GetAssets, which selects by machine, and lives to the end of the test
  // because ShouldUseArmLauncher depends on the machine too.
  testsupport::ScopedProcTranslated control(c.control);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_TRUE(errors.empty());

  EXPECT_EQ(loaded[Role::Bootstrapper].Path, "resources/bootstrapper-v2.zip");
  EXPECT_EQ(loaded[Role::Launcher].Path, "resources/launcher-v2.zip");
  EXPECT_EQ(decoded(loaded[Role::Bootstrapper]), payloadFile("bootstrapper-v2.zip"));
  EXPECT_EQ(decoded(loaded[Role::Launcher]), payloadFile("launcher-v2.zip"));
  expectRecorded(loaded[Role::Bootstrapper], payloadFile("bootstrapper-v2.zip"));
  expectRecorded(loaded[Role::Launcher], payloadFile("launcher-v2.zip"));
  EXPECT_FALSE(loaded[Role::Bootstrapper].Error || loaded[Role::Launcher].Error || loaded[Role::LauncherArm64].Error);

  if (c.arm64) {
    EXPECT_EQ(loaded[Role::LauncherArm64].Path, "resources/launcher-v2-arm64.zip");
    EXPECT_EQ(decoded(loaded[Role::LauncherArm64]), payloadFile("launcher-v2-arm64.zip"));
    expectRecorded(loaded[Role::LauncherArm64], payloadFile("launcher-v2-arm64.zip"));
    // Compares addresses: the function must hand back the entry inside `loaded`, not a copy or an
    // equal one.
    EXPECT_EQ(&assets::GetLauncherToInstall(loaded), &loaded[Role::LauncherArm64]);
    EXPECT_EQ(assets::UninstalledRoles(loaded), Roles{Role::Launcher}) << "checked, though not installed";
    EXPECT_TRUE(assets::ShouldUseArmLauncher(loaded[Role::LauncherArm64]));
  } else {
    // The arm64 name is ignored, so that archive is never touched.
    EXPECT_EQ(loaded[Role::LauncherArm64].Path, "");
    EXPECT_EQ(loaded[Role::LauncherArm64].Content.Name(), "");
    EXPECT_EQ(&assets::GetLauncherToInstall(loaded), &loaded[Role::Launcher]);
    EXPECT_EQ(assets::UninstalledRoles(loaded), Roles{});
    EXPECT_FALSE(assets::ShouldUseArmLauncher(loaded[Role::LauncherArm64]));
  }
}

// Only the four-byte one counts as arm64. Zero, two, an empty value and a longer value that starts
// with the same digits all expect the x86_64 selection.
INSTANTIATE_TEST_SUITE_P(Machines, GetAssets,
                         testing::Values(MachineCase{"ControlUnknown", std::nullopt, false},
                                         MachineCase{"ControlOne", "01000000", true},
                                         MachineCase{"ControlZeroIsNative", "00000000", false},
                                         MachineCase{"ControlTwo", "02000000", false},
                                         MachineCase{"ControlEightBytes", "0100000000000000", false},
                                         MachineCase{"ControlEmpty", "", false}),
                         testsupport::CaseName());

// Fills one object three times, with a success, a failure and another success, to show that
// nothing of an earlier fill remains.
TEST(FillAsset, RecordsAFailureAndDropsAnEarlierArchive) {
  assets::AssetFile asset{"resources/bootstrapper-v2.zip", {}, {}};
  ASSERT_FALSE(assets::fillAsset(asset));
  EXPECT_EQ(asset.Content.Name(), "resources/bootstrapper-v2.zip");

  asset.Path = "resources/missing.zip";
  // The failure is both returned and stored in the asset, so the two texts must agree.
  const common::Error err = assets::fillAsset(asset);
  EXPECT_EQ(err.Text(), "Asset resources/missing.zip not found");
  EXPECT_EQ(asset.Error.Text(), "Asset resources/missing.zip not found");
  // The first fill had set a name and a size. Were they kept, the asset would carry an error
  // together with the wrong archive.
  EXPECT_EQ(asset.Content.Name(), "");
  EXPECT_EQ(asset.Content.RecordedSize(), 0u);

  asset.Path = "resources\\launcher-v2.zip";  // passed to the store unchanged
  EXPECT_FALSE(assets::fillAsset(asset));
  // The error from the missing path must be gone after a successful fill.
  EXPECT_FALSE(asset.Error);
  EXPECT_EQ(asset.Content.Name(), "resources\\launcher-v2.zip");
  EXPECT_EQ(decoded(asset), payloadFile("launcher-v2.zip"));
}

TEST(IsAssetExist, IsAboutThePathOnly) {
  EXPECT_FALSE(assets::IsAssetExist(assets::AssetFile{}));
  // Nothing was opened for this asset; a path that is not empty is enough.
  EXPECT_TRUE(assets::IsAssetExist(assets::AssetFile{"resources/launcher-v2-arm64.zip", {}, {}}));
  testsupport::ScopedProcTranslated arm64(testsupport::kArm64);
  // An arm64 machine alone does not select the arm64 launcher; the asset needs a path as well.
  EXPECT_FALSE(assets::ShouldUseArmLauncher(assets::AssetFile{}));
}

}  // namespace
