// Whole-process tests of the command line: exact standard output, standard
// error and exit status of the built executable.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

using testsupport::RunProcess;
using testsupport::RunOptions;

// Compared whole, newline included, so one extra byte on standard output fails the row. The tree's
// own build prints no " - " suffix; the env-dev and env-empty variants further down do.
const std::string kVersionLine = "Launcher 2023.13\n";
// Relative on purpose: it is joined to the scratch HOME of the row that ran.
const std::string kLogFile = "Library/Preferences/Orvessa/launcher-v2/logs/launcher-installer.log";
const std::string kProgram = "./bin/launcher-installer";  // argv[0] as a user might type it
// The first line repeats kProgram and must change with it. Standard error is compared with the
// whole text, so the tab, the blanks and the final newline count too.
const std::string kUsage =
    "Usage of ./bin/launcher-installer:\n"
    "  -v\tPrint version of launcher\n"
    "  -version\n"
    "    \tAlias to -v\n";

// Picks the branch that judges a row. VersionLine and Installs both exit with 0 and differ in what
// they leave: a line on standard output, or a log in the home folder. Usage exits with 2, even
// where help was asked for.
enum class Expect { VersionLine, Installs, Usage };

struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  Expect expect;
  // Given without its newline, which the test adds. The default lets the help rows leave it out:
  // for them standard error starts straight with the usage text.
  std::string diagnostic = "";  // for Usage: the line before the usage text, if any
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandLineCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {
 protected:
  // INSTALLER_EXE is the file that gets started, kProgram just the name it is told it has; the
  // usage text must show the latter. HOME points at the scratch folder, which is where the
  // Installs branch looks for the log.
  testsupport::ProcessResult runInstaller(const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    options.argv0 = kProgram;
    options.env = {{"HOME", home_.path()}};
    return RunProcess(INSTALLER_EXE, options);
  }

  // GoogleTest builds a new fixture for each row, so a log found here was written by that row's
  // run and not by an earlier one.
  testsupport::ScratchDir home_;
};

TEST_P(CommandLineTest, PrintsTheVersionInstallsOrRefusesWithTheUsage) {
  const CommandLineCase& c = GetParam();
  const testsupport::ProcessResult result = runInstaller(c.args);
  switch (c.expect) {
    case Expect::VersionLine:
      EXPECT_EQ(result.out, kVersionLine);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exitStatus, 0);
      break;
    // A successful installation prints nothing, so silence and status 0 alone would also fit a run
    // that did nothing. The end of the log is the proof that it installed.
    case Expect::Installs:
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_TRUE(testsupport::ReadFile(home_ / kLogFile).ends_with("Installation finished\n"));
      break;
    case Expect::Usage:
      EXPECT_EQ(result.out, "");
      // The row for "-V" expects "flag provided but not defined: -V", a newline, then kUsage. With
      // an empty diagnostic no blank line may come first, hence the condition.
      EXPECT_EQ(result.err, (c.diagnostic.empty() ? "" : c.diagnostic + "\n") + kUsage);
      EXPECT_EQ(result.exitStatus, 2);
      break;
  }
}

// The rows fix how a command line is scanned. A value counts only after "=": in "-v false" the
// word is a non-option that ends the scan, and -v stays on. A repeated option takes its last
// value, so "-v -v=false" installs, but -v and -version are held apart, so "-v=false -version"
// prints the version. The scan finishes before anything is acted on: "-v -x" is refused although
// -v came first, whereas "-v install" stops at "install" and prints the version.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    testing::Values(
        CommandLineCase{"Dash_v", {"-v"}, Expect::VersionLine},
        CommandLineCase{"DashDash_v", {"--v"}, Expect::VersionLine},
        CommandLineCase{"Dash_version", {"-version"}, Expect::VersionLine},
        CommandLineCase{"DashDash_version", {"--version"}, Expect::VersionLine},
        CommandLineCase{"v_eq_true", {"-v=true"}, Expect::VersionLine},
        CommandLineCase{"v_eq_1", {"-v=1"}, Expect::VersionLine},
        CommandLineCase{"version_eq_T", {"-version=T"}, Expect::VersionLine},
        CommandLineCase{"v_eq_false", {"-v=false"}, Expect::Installs},
        CommandLineCase{"v_eq_0", {"-v=0"}, Expect::Installs},
        CommandLineCase{"EitherOptionSuffices", {"-v=false", "-version"}, Expect::VersionLine},
        CommandLineCase{"LastOccurrenceWins", {"-v", "-v=false"}, Expect::Installs},
        CommandLineCase{"NextArgumentIsNoValue", {"-v", "false"}, Expect::VersionLine},
        CommandLineCase{"v_eq_yes", {"-v=yes"}, Expect::Usage,
                        R"(invalid boolean value "yes" for -v: parse error)"},
        CommandLineCase{"v_eq_empty", {"-v="}, Expect::Usage,
                        R"(invalid boolean value "" for -v: parse error)"},
        CommandLineCase{"version_eq_tab", {"-version=\t"}, Expect::Usage,
                        R"(invalid boolean value "\t" for -version: parse error)"},
        CommandLineCase{"CapitalV", {"-V"}, Expect::Usage, "flag provided but not defined: -V"},
        CommandLineCase{"UndefinedWithValue", {"--x=1"}, Expect::Usage, "flag provided but not defined: -x"},
        CommandLineCase{"ThreeDashes", {"---v"}, Expect::Usage, "bad flag syntax: ---v"},
        CommandLineCase{"DashEquals", {"-=v"}, Expect::Usage, "bad flag syntax: -=v"},
        CommandLineCase{"DashDashEquals", {"--=v"}, Expect::Usage, "bad flag syntax: --=v"},
        CommandLineCase{"NonOptionEndsScan", {"install", "-v"}, Expect::Installs},
        CommandLineCase{"LoneDashEndsScan", {"-", "-v"}, Expect::Installs},
        CommandLineCase{"DoubleDashEndsScan", {"--", "-v"}, Expect::Installs},
        CommandLineCase{"LaterArgumentsIgnored", {"-v", "install"}, Expect::VersionLine},
        CommandLineCase{"FirstBadArgumentStops", {"-v", "-x"}, Expect::Usage,
                        "flag provided but not defined: -x"},
        CommandLineCase{"BadBeforeDoubleDash", {"-x", "--"}, Expect::Usage,
                        "flag provided but not defined: -x"},
        CommandLineCase{"Dash_h", {"-h"}, Expect::Usage},
        CommandLineCase{"Dash_help", {"-help"}, Expect::Usage},
        CommandLineCase{"DashDash_help", {"--help"}, Expect::Usage},
        CommandLineCase{"help_eq_1", {"-help=1"}, Expect::Usage},
        CommandLineCase{"HelpAfterVersion", {"-v", "-h"}, Expect::Usage},
        CommandLineCase{"NoArguments", {}, Expect::Installs}),
    testsupport::CaseName());

// The name is shown as given, blanks and all, without quotes. No scratch HOME is set here, so the
// arguments must stay ones that end at the usage text; a run that installs would need one.
TEST(CommandLineUsageTest, NamesTheProgramAsInvoked) {
  RunOptions options;
  options.args = {"-h"};
  options.argv0 = "some name with blanks";
  const testsupport::ProcessResult result = RunProcess(INSTALLER_EXE, options);
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "Usage of some name with blanks:");
  EXPECT_EQ(result.exitStatus, 2);
}

struct VariantCase {
  std::string name;
  // Name of the folder under INSTALLER_VARIANTS_DIR that holds this variant's executable.
  std::string variant;
  // Read by VersionLineTest alone; the InstallerVariant rows leave it empty.
  std::string versionLine;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class VersionLineTest : public testing::TestWithParam<VariantCase> {};

TEST_P(VersionLineTest, ReflectsTheBuildSettings) {
  const testsupport::ScratchDir home;  // the log goes to its file there, not to standard output
  RunOptions options;
  options.args = {"-version"};
  options.env = {{"HOME", home.path()}};
  // For "env-dev" this gives INSTALLER_VARIANTS_DIR/env-dev/launcher-installer. The std::string
  // around the macro is needed because two string literals cannot be joined with +.
  const std::string executable =
      std::string(INSTALLER_VARIANTS_DIR) + "/" + GetParam().variant + "/launcher-installer";
  const testsupport::ProcessResult result = RunProcess(executable, options);
  EXPECT_EQ(result.out, GetParam().versionLine);
  EXPECT_EQ(result.exitStatus, 0);
}

// An environment that is set but empty still brings its separator, so that line ends in " - " with
// a trailing blank. An empty version is replaced by "development".
INSTANTIATE_TEST_SUITE_P(Variants, VersionLineTest,
                         testing::Values(VariantCase{"OtherEnvironment", "env-dev", "Launcher 2023.13 - DEV\n"},
                                         VariantCase{"EmptyEnvironment", "env-empty", "Launcher 2023.13 - \n"},
                                         VariantCase{"EmptyVersion", "version-empty", "Launcher development\n"}),
                         testsupport::CaseName());

// What an executable shows of how it was built: the sanitizer runtimes it
// calls and whether it carries debug information.
std::set<std::string> buildTraits(const std::string& executable) {
  const std::string image = testsupport::ReadFile(executable);
  std::set<std::string> traits;
  // The names are searched for as plain bytes anywhere in the file. "__ubsan_handle_" is a prefix,
  // since that sanitizer has one handler per kind of error and no single entry point to look for.
  for (const char* marker : {"__asan_init", "__tsan_init", "__ubsan_handle_", ".debug_info"}) {
    if (image.find(marker) != std::string::npos) traits.insert(marker);
  }
  return traits;
}

class InstallerVariant : public testing::TestWithParam<VariantCase> {};

// In a sanitizer's tree the variants run sanitized as well, or the suites
// that run them would miss what the sanitizer reports; a debug tree has
// debug variants.
TEST_P(InstallerVariant, IsBuiltAsTheTreesInstallerIs) {
  const std::set<std::string> installer = buildTraits(INSTALLER_EXE);
#if defined(__SANITIZE_ADDRESS__)
  // The macro tells how this test itself was compiled. Comparing two sets is not enough: if the
  // marker were no longer found in any executable, both would lack it and still be equal.
  EXPECT_TRUE(installer.contains("__asan_init"));
#endif
#if defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(installer.contains("__tsan_init"));
#endif
  // Equality works both ways: a variant with a trait the installer lacks fails just like one that
  // misses a trait.
  EXPECT_EQ(buildTraits(std::string(INSTALLER_VARIANTS_DIR) + "/" + GetParam().variant + "/launcher-installer"),
            installer);
}

INSTANTIATE_TEST_SUITE_P(Variants, InstallerVariant,
                         testing::Values(VariantCase{"OtherEnvironment", "env-dev", ""},
                                         VariantCase{"EmptyEnvironment", "env-empty", ""},
                                         VariantCase{"EmptyVersion", "version-empty", ""}),
                         testsupport::CaseName());

}  // namespace
