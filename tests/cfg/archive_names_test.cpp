#include <gtest/gtest.h>

#include "cfg/config.h"
#include "testsupport/tables.h"

namespace {

struct NameCase {
  std::string name;
  std::string archive;
  bool bootstrapper;
  bool launcher;
  bool launcherArm64;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << testing::PrintToString(c.archive); }

class ArchiveNamesTest : public testing::TestWithParam<NameCase> {};

TEST_P(ArchiveNamesTest, MatchesThePatterns) {
  const NameCase& c = GetParam();
  EXPECT_EQ(cfg::IsBootstrapperArchive(c.archive), c.bootstrapper) << c.archive;
  EXPECT_EQ(cfg::IsLauncherArchive(c.archive), c.launcher) << c.archive;
  EXPECT_EQ(cfg::IsLauncherArm64Archive(c.archive), c.launcherArm64) << c.archive;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ArchiveNamesTest,
    testing::Values(NameCase{"Bootstrapper", "resources/bootstrapper-v2.zip", true, false, false},
                    NameCase{"Launcher", "resources/launcher-v2.zip", false, true, false},
                    NameCase{"LauncherArm64", "resources/launcher-v2-arm64.zip", false, false, true},
                    NameCase{"NoFolder", "launcher-v2.zip", false, true, false},
                    NameCase{"VersionSuffix", "x/launcher-v2-1.2_3.zip", false, true, false},
                    NameCase{"DigitAfterTheStem", "launcher-v22.zip", false, true, false},  // the stem's own digit
                    NameCase{"Arm64VersionSuffix", "launcher-v2-arm64-2023.13.zip", false, false, true},
                    NameCase{"OnlySuffixCharacters", "bootstrapper-v2..--__.zip", true, false, false},
                    NameCase{"LettersInTheSuffix", "launcher-v2a.zip", false, false, false},
                    NameCase{"TextAfterZip", "launcher-v2.zip.bak", false, false, false},
                    NameCase{"LineBreakAfterZip", "launcher-v2.zip\n", false, false, false},  // $ is the very end
                    NameCase{"CapitalisedStem", "Launcher-v2.zip", false, false, false},
                    NameCase{"CapitalisedZip", "launcher-v2.ZIP", false, false, false},
                    NameCase{"LetterAfterArm64", "launcher-v2-arm64x.zip", false, false, false},
                    NameCase{"TextBeforeTheStem", "mybootstrapper-v2.zip", true, false, false},  // unanchored start
                    NameCase{"ZipAlone", ".zip", false, false, false}, NameCase{"Empty", "", false, false, false}),
    testsupport::CaseName());

}  // namespace
