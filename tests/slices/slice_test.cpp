// The arm64 slice of the executable, run whole through its stand-in: it knows
// its machine from its build, whatever the system control says or whether
// there is one, carries no x86_64 launcher and never asks for it, and does
// exactly what the x86_64 executable does on an arm64 machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kArm64Slice = std::string(INSTALLER_VARIANTS_DIR) + "/arm64-slice/launcher-installer";

struct Outcome {
  testsupport::ProcessResult result;
  Strings log;        // "[LEVEL] message", HOME written as $HOME
  Strings installed;  // the tree under Application Support, with contents
  std::string architectureMarker;
};

// Runs an installer on a fresh HOME with the system control's stand-in set
// to control (nullopt: the system does not know the control).
Outcome install(const std::string& executable, const std::optional<std::string>& control) {
  const testsupport::ScratchDir scratch;
  const std::string home = scratch / "home";
  testsupport::RunOptions options;
  options.env = {{"HOME", home}};
  if (control) options.env["INSTALLER_SYSCTL_PROC_TRANSLATED"] = *control;
  Outcome run{testsupport::RunProcess(executable, options), {}, {}, {}};

  // Each line is a colour, the time, " [main] [LEVEL]", a colour reset and
  // the message; the time differs from run to run.
  const std::string log =
      testsupport::ReadFile(home + "/Library/Preferences/Orvessa/launcher-v2/logs/launcher-installer.log");
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    const std::size_t level = line.find(" [main] ");
    const std::size_t reset = line.find("\x1b[0m ");
    if (level == std::string::npos || reset == std::string::npos) {
      run.log.push_back("UNPARSED " + line);
      continue;
    }
    run.log.push_back(testsupport::Expand(
        line.substr(level + 8, reset - level - 8) + " " + line.substr(reset + 5), {{home, "$HOME"}}));
  }
  if (start != log.size()) run.log.push_back("UNTERMINATED " + log.substr(start));

  const std::string orvessa = home + "/Library/Application Support/Orvessa";
  if (testsupport::PathExists(orvessa)) run.installed = testsupport::ListTreeWithContents(orvessa);
  const std::string marker = orvessa + "/launcher-v2.2023.13/Orvessa Launcher.app/Contents/Resources/architecture";
  if (testsupport::PathExists(marker)) run.architectureMarker = testsupport::ReadFile(marker);
  return run;
}

struct ControlCase {
  std::string name;
  std::optional<std::string> control;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class Arm64Slice : public testing::TestWithParam<ControlCase> {};

TEST_P(Arm64Slice, InstallsAsTheX86_64ExecutableDoesOnAnArm64Machine) {
  static const Outcome reference = install(INSTALLER_EXE, "01000000");
  ASSERT_EQ(reference.result.exitStatus, 0) << reference.result.err;
  ASSERT_FALSE(reference.log.empty());
  ASSERT_EQ(reference.log.front(), "[INFO] Operating system info. os: darwin, arch: arm64");
  ASSERT_EQ(reference.architectureMarker, "arm64\n");

  const Outcome slice = install(kArm64Slice, GetParam().control);
  EXPECT_EQ(slice.result.exitStatus, 0);
  EXPECT_EQ(slice.result.out, "");  // the log goes to its file
  EXPECT_EQ(slice.result.err, "");
  EXPECT_EQ(slice.log, reference.log);
  EXPECT_EQ(slice.installed, reference.installed);
  EXPECT_EQ(slice.architectureMarker, "arm64\n");
}

INSTANTIATE_TEST_SUITE_P(Controls, Arm64Slice,
                         testing::Values(ControlCase{"NoControl", std::nullopt},
                                         // What an Intel Mac would answer: never asked.
                                         ControlCase{"ControlSaysNative", "00000000"},
                                         ControlCase{"ControlSaysTranslated", "01000000"}),
                         testsupport::CaseName());

bool imageHolds(const std::string& image, const std::string& bytes) {
  return std::search(image.begin(), image.end(), std::boyer_moore_horspool_searcher(bytes.begin(), bytes.end())) !=
         image.end();
}

// The run above would fail had the slice asked for the x86_64 launcher: its
// member is damaged. It is not even in the executable.
TEST(Arm64SliceImage, CarriesTheBootstrapperAndTheArm64LauncherAlone) {
  const std::string image = testsupport::ReadFile(kArm64Slice);
  for (const char* archive : {"bootstrapper-v2.zip", "launcher-v2-arm64.zip"}) {
    const std::string member = testsupport::ReadFile(std::string(ARM64_SLICE_MEMBERS_DIR) + "/" + archive + ".gz");
    EXPECT_TRUE(imageHolds(image, member)) << kArm64Slice << " lacks the member of " << archive;
  }
  EXPECT_FALSE(imageHolds(image, testsupport::ReadFile(DAMAGED_X86_64_MEMBER)));
}

}  // namespace
