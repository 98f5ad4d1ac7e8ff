/*
 * Checks the folders and files that the configuration derives from HOME, the target environment,
 * the beta branch and the launcher version. A scoped override sets HOME for each test, the table
 * cases compare every derived path with its full expected text, and further cases cover a missing
 * HOME and the environment suffix. HOME belongs to the whole process, so these tests must not run
 * in parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cfg/config.h"
#include "testsupport/tables.h"

namespace {

// Sets HOME (or unsets it) for one test and puts the old value back.
class HomeOverride {
 public:
  // Without a value HOME is removed, which differs from setting it to an empty string.
  explicit HomeOverride(std::optional<std::string> home) {
    // The text is copied at once because the pointer from getenv may become invalid when setenv or
    // unsetenv runs.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set before, so that the destructor unsets it again and does not leave
  // an empty value behind.
  std::optional<std::string> old_;
};

// The first fields are the inputs and the rest the paths they should give. The bootstrapper folder
// has no field of its own because it must equal the installation folder.
struct LocationCase {
  std::string name;
  std::string home;
  std::string targetEnv;
  std::string betaBranch;
  std::string launcherVersion;
  // Expected results:
  std::string installationDir;
  std::string launcherDir;
  std::string betaBranchFile;
  std::string dataDir;
  std::string launcherpathFile;
  std::string logFile;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class LocationsTest : public testing::TestWithParam<LocationCase> {};

TEST_P(LocationsTest, DerivesEveryLocation) {
  const LocationCase& c = GetParam();
  HomeOverride home(c.home);
  // A failure is reported at the line inside this lambda, not at the call, so the expected path in
  // the message is what tells the locations apart.
  auto expectPath = [](common::Result<std::string> result, const std::string& expected) {
    EXPECT_FALSE(result.err) << result.err.Text();
    EXPECT_EQ(result.value, expected);
  };
  expectPath(cfg::GetInstallationDir(c.targetEnv), c.installationDir);
  expectPath(cfg::GetBootstrapperDirPath(c.targetEnv), c.installationDir);
  expectPath(cfg::GetLauncherDirPath(c.launcherVersion, c.targetEnv, c.betaBranch), c.launcherDir);
  expectPath(cfg::GetBetaBranchFilePath(c.targetEnv), c.betaBranchFile);
  // Takes no environment: the data folder is shared by all of them, and only the file names inside
  // it carry the suffix.
  expectPath(cfg::GetDataDir(), c.dataDir);
  expectPath(cfg::GetLauncherpathFilePath(c.targetEnv), c.launcherpathFile);
  expectPath(cfg::GetLogFilePath(c.targetEnv), c.logFile);
}

// Both prefixes assume the home "/Users/a"; cases with a different base folder spell their paths
// out.
const std::string kAppSupport = "/Users/a/Library/Application Support/Orvessa";
const std::string kPrefs = "/Users/a/Library/Preferences/Orvessa";

// Only the exact branch "none" gives the plain folder "launcher-v2.<version>". Any other value is
// placed between double dashes, so "None" counts as a branch and an empty one leaves four dashes
// in a row. In the last case "launcher-x/../../y" first cancels "launcher-x" and then the folder
// above it, which leaves "Application Support/y". The log path loses "logs" in the same way and
// ends in "launcher-v2/y.log".
INSTANTIATE_TEST_SUITE_P(
    Cases, LocationsTest,
    testing::Values(
        LocationCase{"Production", "/Users/a", "prod", "none", "2023.13", kAppSupport,
                     kAppSupport + "/launcher-v2.2023.13", kAppSupport + "/beta_branch", kPrefs,
                     kPrefs + "/launcherpath", kPrefs + "/launcher-v2/logs/launcher-installer.log"},
        LocationCase{"HomeWithTrailingSlash", "/Users/a/", "prod", "none", "2023.13", kAppSupport,
                     kAppSupport + "/launcher-v2.2023.13", kAppSupport + "/beta_branch", kPrefs,
                     kPrefs + "/launcherpath", kPrefs + "/launcher-v2/logs/launcher-installer.log"},
        LocationCase{"HomeIsRoot", "/", "prod", "none", "2023.13", "/Library/Application Support/Orvessa",
                     "/Library/Application Support/Orvessa/launcher-v2.2023.13",
                     "/Library/Application Support/Orvessa/beta_branch", "/Library/Preferences/Orvessa",
                     "/Library/Preferences/Orvessa/launcherpath",
                     "/Library/Preferences/Orvessa/launcher-v2/logs/launcher-installer.log"},
        LocationCase{"RelativeHomeStaysRelative", "home/../u", "prod", "none", "1",
                     "u/Library/Application Support/Orvessa",
                     "u/Library/Application Support/Orvessa/launcher-v2.1",
                     "u/Library/Application Support/Orvessa/beta_branch", "u/Library/Preferences/Orvessa",
                     "u/Library/Preferences/Orvessa/launcherpath",
                     "u/Library/Preferences/Orvessa/launcher-v2/logs/launcher-installer.log"},
        LocationCase{"CapitalProdIsNotProduction", "/Users/a", "Prod", "none", "2023.13",
                     kAppSupport + "/launcher-Prod", kAppSupport + "/launcher-Prod/launcher-v2.2023.13",
                     kAppSupport + "/launcher-Prod/beta_branch", kPrefs, kPrefs + "/launcherpath-Prod",
                     kPrefs + "/launcher-v2/logs/launcher-installer-Prod.log"},
        LocationCase{"EmptyEnvironment", "/Users/a", "", "none", "2023.13", kAppSupport + "/launcher-",
                     kAppSupport + "/launcher-/launcher-v2.2023.13", kAppSupport + "/launcher-/beta_branch",
                     kPrefs, kPrefs + "/launcherpath-", kPrefs + "/launcher-v2/logs/launcher-installer-.log"},
        LocationCase{"BetaBranch", "/Users/a", "prod", "None", "2023.13", kAppSupport,
                     kAppSupport + "/launcher-v2--None--2023.13", kAppSupport + "/beta_branch", kPrefs,
                     kPrefs + "/launcherpath", kPrefs + "/launcher-v2/logs/launcher-installer.log"},
        LocationCase{"EmptyBetaBranch", "/Users/a", "prod", "", "development", kAppSupport,
                     kAppSupport + "/launcher-v2----development", kAppSupport + "/beta_branch", kPrefs,
                     kPrefs + "/launcherpath", kPrefs + "/launcher-v2/logs/launcher-installer.log"},
        // Settings are not sanitised: "/" separates and ".." is resolved lexically.
        LocationCase{"SlashAndDotDotInSettings", "/Users/a", "x/../../y", "b/c", "2023.13",
                     "/Users/a/Library/Application Support/y", "/Users/a/Library/Application Support/y/launcher-v2--b/c--2023.13",
                     "/Users/a/Library/Application Support/y/beta_branch", kPrefs,
                     "/Users/a/Library/Preferences/y", kPrefs + "/launcher-v2/y.log"}),
    testsupport::CaseName());

struct MissingHomeCase {
  std::string name;
  std::optional<std::string> home;
};

void PrintTo(const MissingHomeCase& c, std::ostream* os) { *os << c.name; }

class MissingHomeTest : public testing::TestWithParam<MissingHomeCase> {};

// Unset and empty HOME must fail alike, with the same message and an empty value, so that no path
// is built from the root or the current folder by accident.
TEST_P(MissingHomeTest, EveryLocationFails) {
  HomeOverride home(GetParam().home);
  // The list is built completely before the loop starts, so all the calls run while the override
  // is in place.
  for (const common::Result<std::string>& result :
       {cfg::GetInstallationDir("prod"), cfg::GetBootstrapperDirPath("dev"), cfg::GetDataDir(),
        cfg::GetLauncherDirPath("2023.13", "prod", "none"), cfg::GetBetaBranchFilePath("prod"),
        cfg::GetLauncherpathFilePath("prod"), cfg::GetLogFilePath("prod")}) {
    EXPECT_TRUE(result.err);
    EXPECT_EQ(result.err.Text(), "$HOME is not defined");
    EXPECT_EQ(result.value, "");
  }
  // These two depend only on their argument and keep working without HOME.
  EXPECT_TRUE(cfg::IsProduction("prod"));
  EXPECT_EQ(cfg::GetTargetEnvSuffix("dev"), "-dev");
}

INSTANTIATE_TEST_SUITE_P(UnsetOrEmpty, MissingHomeTest,
                         testing::Values(MissingHomeCase{"Unset", std::nullopt}, MissingHomeCase{"Empty", ""}),
                         testsupport::CaseName());

// HOME must not be cached between calls. The overrides nest: `second` is destroyed first and
// restores "/one", then `first` restores the value from before the test.
TEST(LocationsTest, HomeIsReadOnEveryCall) {
  HomeOverride first("/one");
  EXPECT_EQ(cfg::GetDataDir().value, "/one/Library/Preferences/Orvessa");
  HomeOverride second("/two");
  EXPECT_EQ(cfg::GetDataDir().value, "/two/Library/Preferences/Orvessa");
}

// The comparison is exact, so a different case or a stray blank makes another environment. The
// suffix is a dash followed by the text unchanged: " prod" gives "- prod", and an empty name gives
// a lone "-".
TEST(EnvironmentSuffixTest, OnlyExactProdIsProduction) {
  EXPECT_EQ(cfg::GetTargetEnvSuffix("prod"), "");
  for (const char* env : {"Prod", "PROD", " prod", "prod ", ""}) {
    EXPECT_FALSE(cfg::IsProduction(env)) << env;
    EXPECT_EQ(cfg::GetTargetEnvSuffix(env), std::string("-") + env);
  }
}

}  // namespace
