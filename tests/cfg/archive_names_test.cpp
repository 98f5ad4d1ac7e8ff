#include <gtest/gtest.h>

#include "cfg/config.h"

namespace {

struct NameCase {
  std::string name;
  bool bootstrapper;
  bool launcher;
  bool launcherArm64;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class ArchiveNamesTest : public testing::TestWithParam<NameCase> {};

TEST_P(ArchiveNamesTest, MatchesThePatterns) {
  const NameCase& c = GetParam();
  EXPECT_EQ(cfg::IsBootstrapperArchive(c.name), c.bootstrapper) << c.name;
  EXPECT_EQ(cfg::IsLauncherArchive(c.name), c.launcher) << c.name;
  EXPECT_EQ(cfg::IsLauncherArm64Archive(c.name), c.launcherArm64) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ArchiveNamesTest,
    testing::Values(NameCase{"resources/bootstrapper-v2.zip", true, false, false},
                    NameCase{"resources/launcher-v2.zip", false, true, false},
                    NameCase{"resources/launcher-v2-arm64.zip", false, false, true},
                    NameCase{"launcher-v2.zip", false, true, false},
                    NameCase{"x/launcher-v2-1.2_3.zip", false, true, false},     // version suffix
                    NameCase{"launcher-v22.zip", false, true, false},            // the stem's own digit
                    NameCase{"launcher-v2-arm64-2023.13.zip", false, false, true},
                    NameCase{"bootstrapper-v2..--__.zip", true, false, false},
                    NameCase{"launcher-v2a.zip", false, false, false},           // letters in the suffix
                    NameCase{"launcher-v2.zip.bak", false, false, false},        // text after .zip
                    NameCase{"launcher-v2.zip\n", false, false, false},          // $ is the very end
                    NameCase{"Launcher-v2.zip", false, false, false},            // capitalised stem
                    NameCase{"launcher-v2.ZIP", false, false, false},
                    NameCase{"launcher-v2-arm64x.zip", false, false, false},
                    NameCase{"mybootstrapper-v2.zip", true, false, false},       // unanchored start
                    NameCase{".zip", false, false, false}, NameCase{"", false, false, false}));

}  // namespace
