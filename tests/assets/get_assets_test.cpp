// Payload selection over the installer's own store (the sample payload), on
// an x86_64 machine and on arm64 ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "assets/assets.h"
#include "testsupport/files.h"
#include "testsupport/machine.h"
#include "testsupport/tables.h"

namespace {

std::string asText(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads the original archive from the folder the build passes as PAYLOAD_DIR, so the embedded copy
// is compared with its source byte for byte.
std::string payloadFile(const std::string& name) {
  return testsupport::ReadFile(std::string(PAYLOAD_DIR) + "/" + name);
}

// `control` is the reading to simulate, written as hex text with two digits per byte; no value
// stands for an unknown reading. `arm64` is the machine type that should follow from it.
struct MachineCase {
  std::string name;
  std::optional<std::string> control;
  bool arm64;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output.
void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class GetAssets : public testing::TestWithParam<MachineCase> {};

// Both x86_64 archives are loaded on every machine in the table; only the arm64 one depends on the
// machine. Content is compared with the payload files, and the choice of launcher by address.
TEST_P(GetAssets, LoadsWhatTheMachineNeedsAndPicksItsLauncher) {
  const MachineCase& c = GetParam();
  testsupport::ScopedProcTranslated control(c.control);
  auto [loaded, errors] = assets::GetAssets();
  EXPECT_TRUE(errors.empty());

  EXPECT_EQ(loaded.Bootstrapper.Path, "resources/bootstrapper-v2.zip");
  EXPECT_EQ(loaded.Launcher.Path, "resources/launcher-v2.zip");
  EXPECT_EQ(asText(loaded.Bootstrapper.Content), payloadFile("bootstrapper-v2.zip"));
  EXPECT_EQ(asText(loaded.Launcher.Content), payloadFile("launcher-v2.zip"));
  EXPECT_FALSE(loaded.Bootstrapper.Error || loaded.Launcher.Error || loaded.LauncherArm64.Error);

  // A view into `loaded`, not a copy, which is why the address comparisons below can tell which
  // launcher was picked.
  const std::span<const std::uint8_t> chosen = assets::GetLauncherToInstall(loaded);
  if (c.arm64) {
    EXPECT_EQ(loaded.LauncherArm64.Path, "resources/launcher-v2-arm64.zip");
    EXPECT_EQ(asText(loaded.LauncherArm64.Content), payloadFile("launcher-v2-arm64.zip"));
    EXPECT_EQ(chosen.data(), loaded.LauncherArm64.Content.data());
    EXPECT_TRUE(assets::ShouldUseArmLauncher(loaded.LauncherArm64));
  } else {
    // The arm64 name is ignored, so that archive is never decompressed.
    EXPECT_EQ(loaded.LauncherArm64.Path, "");
    EXPECT_TRUE(loaded.LauncherArm64.Content.empty());
    EXPECT_EQ(chosen.data(), loaded.Launcher.Content.data());
    EXPECT_FALSE(assets::ShouldUseArmLauncher(loaded.LauncherArm64));
  }
  // The address alone would not notice a view that is too short, so the length is checked as well.
  EXPECT_EQ(chosen.size(), c.arm64 ? loaded.LauncherArm64.Content.size() : loaded.Launcher.Content.size());
}

// Only four bytes holding the little-endian value one mean arm64. "01000000" passes, while the
// value two, an empty reading and eight bytes that begin the same way all count as x86_64.
INSTANTIATE_TEST_SUITE_P(Machines, GetAssets,
                         testing::Values(MachineCase{"ControlUnknown", std::nullopt, false},
                                         MachineCase{"ControlOne", "01000000", true},
                                         MachineCase{"ControlZeroIsNative", "00000000", false},
                                         MachineCase{"ControlTwo", "02000000", false},
                                         MachineCase{"ControlEightBytes", "0100000000000000", false},
                                         MachineCase{"ControlEmpty", "", false}),
                         testsupport::CaseName());

// Checking the launcher a machine does not install decodes and verifies it
// all the same, but keeps nothing of it; the launcher a machine installs is
// kept whatever the choice.
TEST_P(GetAssets, ChecksWithoutKeepingOnlyTheLauncherTheMachineDoesNotInstall) {
  const MachineCase& c = GetParam();
  testsupport::ScopedProcTranslated control(c.control);
  auto [loaded, errors] = assets::GetAssets(assets::UninstalledLauncher::CheckedOnly);
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(loaded.Bootstrapper.Error || loaded.Launcher.Error || loaded.LauncherArm64.Error);
  EXPECT_EQ(asText(loaded.Bootstrapper.Content), payloadFile("bootstrapper-v2.zip"));
  EXPECT_EQ(loaded.Launcher.Path, "resources/launcher-v2.zip");
  // On arm64 the x86_64 launcher keeps its path and has no error, yet its content is empty. Empty
  // content by itself therefore does not mean that the load failed.
  EXPECT_EQ(asText(loaded.Launcher.Content), c.arm64 ? "" : payloadFile("launcher-v2.zip"));
  EXPECT_EQ(asText(assets::GetLauncherToInstall(loaded)),
            payloadFile(c.arm64 ? "launcher-v2-arm64.zip" : "launcher-v2.zip"));
}

// The asset starts with three bytes of content, so finding it empty afterwards proves that a
// successful check clears old content and not merely that it adds none.
TEST(CheckAsset, VerifiesLikeFillAssetButKeepsNothing) {
  assets::AssetFile asset{"resources\\launcher-v2.zip", common::Bytes(3), {}};
  EXPECT_FALSE(assets::checkAsset(asset));
  EXPECT_FALSE(asset.Error);
  EXPECT_TRUE(asset.Content.empty());

  asset.Path = "resources/missing.zip";
  // The error is both returned and stored in the asset, and the two must agree.
  EXPECT_EQ(assets::checkAsset(asset).Text(), "Asset resources/missing.zip not found");
  EXPECT_EQ(asset.Error.Text(), "Asset resources/missing.zip not found");
}

// One asset goes through success, failure and success again. The failure must clear the earlier
// content, and the later success must clear the recorded error, or a reused asset would mix the
// results of two loads.
TEST(FillAsset, RecordsAFailureAndDropsEarlierContent) {
  assets::AssetFile asset{"resources/bootstrapper-v2.zip", {}, {}};
  ASSERT_FALSE(assets::fillAsset(asset));
  EXPECT_FALSE(asset.Content.empty());

  asset.Path = "resources/missing.zip";
  const common::Error err = assets::fillAsset(asset);
  EXPECT_EQ(err.Text(), "Asset resources/missing.zip not found");
  EXPECT_EQ(asset.Error.Text(), "Asset resources/missing.zip not found");
  EXPECT_TRUE(asset.Content.empty());

  asset.Path = "resources\\launcher-v2.zip";  // passed to the store unchanged
  EXPECT_FALSE(assets::fillAsset(asset));
  EXPECT_FALSE(asset.Error);
  EXPECT_EQ(asText(asset.Content), payloadFile("launcher-v2.zip"));
}

// A path without content already counts as existing, so the answer says nothing about whether the
// archive was loaded.
TEST(IsAssetExist, IsAboutThePathOnly) {
  EXPECT_FALSE(assets::IsAssetExist(assets::AssetFile{}));
  EXPECT_TRUE(assets::IsAssetExist(assets::AssetFile{"resources/launcher-v2-arm64.zip", {}, {}}));
  // Even on an arm64 machine an asset without a path is not used: the machine and the archive must
  // both fit.
  testsupport::ScopedProcTranslated arm64(testsupport::kArm64);
  EXPECT_FALSE(assets::ShouldUseArmLauncher(assets::AssetFile{}));
}

}  // namespace
