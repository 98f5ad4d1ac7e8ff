/*
 * Checks how archive names are sorted into roles by pattern. Each table row runs one name through
 * the three yes-or-no matchers and through the function that returns a single role, so the two
 * views cannot drift apart. The matching is case-sensitive, open at the front and closed at the
 * end: any folder or text may precede the stem, but nothing may follow ".zip".
 */
#include <gtest/gtest.h>

#include "cfg/config.h"
#include "testsupport/tables.h"

namespace {

// At most one of the three flags is true in a row, and `role` names that one, or None when all are
// false. Keep new rows consistent in this way.
struct NameCase {
  std::string name;
  std::string archive;
  bool bootstrapper;
  bool launcher;
  bool launcherArm64;
  cfg::ArchiveRole role;
};

// PrintToString quotes and escapes the name, so the line break in one of the cases stays visible
// in the output.
void PrintTo(const NameCase& c, std::ostream* os) { *os << testing::PrintToString(c.archive); }

using R = cfg::ArchiveRole;

class ArchiveNamesTest : public testing::TestWithParam<NameCase> {};

TEST_P(ArchiveNamesTest, MatchesThePatterns) {
  const NameCase& c = GetParam();
  EXPECT_EQ(cfg::IsBootstrapperArchive(c.archive), c.bootstrapper) << c.archive;
  EXPECT_EQ(cfg::IsLauncherArchive(c.archive), c.launcher) << c.archive;
  EXPECT_EQ(cfg::IsLauncherArm64Archive(c.archive), c.launcherArm64) << c.archive;
  EXPECT_EQ(cfg::ArchiveRoleOf(c.archive), c.role) << c.archive;
}

// The suffix may hold digits, dots, dashes and underscores but no letters. That keeps the launcher
// roles apart: in "launcher-v2-arm64-2023.13.zip" the letters of "arm64" rule out the plain
// launcher pattern, and "-2023.13" is then the suffix of the arm64 one.
INSTANTIATE_TEST_SUITE_P(
    Names, ArchiveNamesTest,
    testing::Values(
        NameCase{"Bootstrapper", "resources/bootstrapper-v2.zip", true, false, false, R::Bootstrapper},
        NameCase{"Launcher", "resources/launcher-v2.zip", false, true, false, R::Launcher},
        NameCase{"LauncherArm64", "resources/launcher-v2-arm64.zip", false, false, true, R::LauncherArm64},
        NameCase{"NoFolder", "launcher-v2.zip", false, true, false, R::Launcher},
        NameCase{"VersionSuffix", "x/launcher-v2-1.2_3.zip", false, true, false, R::Launcher},
        NameCase{"DigitAfterTheStem", "launcher-v22.zip", false, true, false, R::Launcher},  // the stem's own digit
        NameCase{"Arm64VersionSuffix", "launcher-v2-arm64-2023.13.zip", false, false, true, R::LauncherArm64},
        NameCase{"OnlySuffixCharacters", "bootstrapper-v2..--__.zip", true, false, false, R::Bootstrapper},
        NameCase{"LettersInTheSuffix", "launcher-v2a.zip", false, false, false, R::None},
        NameCase{"TextAfterZip", "launcher-v2.zip.bak", false, false, false, R::None},
        NameCase{"LineBreakAfterZip", "launcher-v2.zip\n", false, false, false, R::None},  // $ is the very end
        NameCase{"CapitalisedStem", "Launcher-v2.zip", false, false, false, R::None},
        NameCase{"CapitalisedZip", "launcher-v2.ZIP", false, false, false, R::None},
        NameCase{"LetterAfterArm64", "launcher-v2-arm64x.zip", false, false, false, R::None},
        NameCase{"TextBeforeTheStem", "mybootstrapper-v2.zip", true, false, false, R::Bootstrapper},  // unanchored
        NameCase{"ZipAlone", ".zip", false, false, false, R::None},
        NameCase{"Empty", "", false, false, false, R::None}),
    testsupport::CaseName());

}  // namespace
