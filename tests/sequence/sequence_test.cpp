// Whole-process tests of the installation sequence: the built installer (and
// variants of it) runs with a scratch HOME and a fixed umask; its exit status,
// standard output and error, the installed tree with its modes and link
// targets, the two records and the log's lines are compared with what the
// embedded archives hold. Where the installer would show its error box, the
// stand-in writes the box's text to standard error and reports that no
// window could be shown, which the log records as an ERROR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "expected_run.h"
#include "fsutils/descriptors.h"
#include "runs.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

namespace fs = std::filesystem;
using namespace sequencetest;
using testsupport::ListTree;
using testsupport::Mode;
using testsupport::PathExists;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Finished installations

struct FirstInstallationCase {
  std::string name;
  std::string executable;
  Machine machine;
  mode_t umask;
  std::string betaBranch;
  std::string homeName;  // HOME's folder inside the scratch folder
};

void PrintTo(const FirstInstallationCase& c, std::ostream* os) { *os << c.name; }

class FirstInstallationTest : public testing::TestWithParam<FirstInstallationCase> {};

TEST_P(FirstInstallationTest, InstallsTheMachinesLauncherAndLogsEveryStep) {
  const FirstInstallationCase& c = GetParam();
  const ScratchDir scratch;
  const std::string home = scratch / c.homeName;
  const Locations at = LocationsFor(home, c.betaBranch);
  const ProcessResult result = runInstaller(home, {c.executable, c.machine, c.umask});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");  // the log goes to its file
  EXPECT_EQ(result.err, "");

  EXPECT_EQ(logOf(at), concat({untilAssets(c.machine),
                               {kLooking},
                               launcherSteps(at, c.machine),
                               bootstrapperSteps(at),
                               recordSteps(at, c.betaBranch)}));
  EXPECT_EQ(ListTree(applicationSupport(home)), Lines(installedTree(at, c.machine, c.umask, c.betaBranch)));
  EXPECT_EQ(FilesDifferingFrom(launcherArchive(c.machine), at.launcherDir), Strings{});
  EXPECT_EQ(FilesDifferingFrom(bootstrapperArchive(), at.installDir), Strings{});
  EXPECT_EQ(ReadFile(at.launcherDir + "/Orvessa Launcher.app/Contents/Resources/architecture"),
            c.machine == Machine::Arm64 ? "arm64\n" : "x86_64\n");

  EXPECT_EQ(ReadFile(at.launcherpathRecord), at.installDir);
  EXPECT_EQ(Mode(at.launcherpathRecord), 0755 & ~c.umask);
  if (c.betaBranch != "none") {
    EXPECT_EQ(ReadFile(at.betaBranchRecord), c.betaBranch);
  }
  EXPECT_EQ(PathsUnder(home + "/Library/Preferences"),
            (Strings{"Orvessa", "Orvessa/launcher-v2", "Orvessa/launcher-v2/logs",
                     "Orvessa/launcher-v2/logs/launcher-installer.log", "Orvessa/launcherpath"}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FirstInstallationTest,
    testing::Values(FirstInstallationCase{"X86_64", INSTALLER_EXE, Machine::X86_64, 022, "none", "home"},
                    FirstInstallationCase{"Arm64", INSTALLER_EXE, Machine::Arm64, 027, "none", "home"},
                    // The arm64 archive is not even decompressed on an x86_64 machine.
                    FirstInstallationCase{"X86_64WithDamagedArm64Archive", variant("payload-damaged-arm64"),
                                          Machine::X86_64, 022, "none", "home"},
                    FirstInstallationCase{"BetaBranch", variant("beta-branch"), Machine::X86_64, 022, "B", "home"},
                    // Paths reach the log character for character, never read as formats.
                    FirstInstallationCase{"HomeHoldingPerCent", INSTALLER_EXE, Machine::X86_64, 022, "none",
                                          "100%s %d%% %q home"}),
    testsupport::CaseName());

TEST(SequenceTest, SecondInstallationReplacesTheLauncherAndRewritesTheRest) {
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  ASSERT_EQ(runInstaller(home).exitStatus, 0);
  const Strings firstRun = logOf(at);

  // Leftovers of an older launcher build, a user's edits and a file of their own.
  WriteFile(at.launcherDir + "/stale.txt", "from an older build\n");
  fs::create_directories(at.launcherDir + "/Orvessa Launcher.app/Contents/Stale");
  WriteFile(at.installDir + "/LICENSE.txt", "edited\n", 0600);
  ASSERT_EQ(::chmod((at.installDir + "/bootstrapper").c_str(), 0750), 0);
  WriteFile(at.installDir + "/notes.txt", "the user's own\n", 0644);
  const timeval longAgo[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimes(at.launcherpathRecord.c_str(), longAgo), 0);

  const ProcessResult result = runInstaller(home);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(
      logOf(at),
      concat({firstRun,
              untilAssets(Machine::X86_64),
              {kLooking, "INFO Found another instance of bootstrapper and launcher file in " + at.installDir + " "},
              launcherSteps(at, Machine::X86_64, true),
              bootstrapperSteps(at),
              recordSteps(at)}));

  // The launcher directory holds the archive alone; the bootstrapper's files
  // are rewritten in place and keep their modes; the user's file stays.
  Tree expected = installedTree(at, Machine::X86_64, 022);
  AddFile(expected, "Orvessa/bootstrapper", 0750);
  AddFile(expected, "Orvessa/notes.txt", 0644);
  EXPECT_EQ(ListTree(applicationSupport(home)), Lines(expected));
  EXPECT_EQ(FilesDifferingFrom(launcherArchive(Machine::X86_64), at.launcherDir), Strings{});
  EXPECT_EQ(FilesDifferingFrom(bootstrapperArchive(), at.installDir), Strings{});

  EXPECT_EQ(ReadFile(at.launcherpathRecord), at.installDir);
  struct stat record;
  ASSERT_EQ(::stat(at.launcherpathRecord.c_str(), &record), 0);
  EXPECT_GT(record.st_mtime, longAgo[1].tv_sec);  // rewritten, not left alone
}

// A HOME so long that the installed tree reaches past the longest path the
// system takes at once: every run ends as a short HOME's does, and leaves
// none of the installer's own files.
TEST(SequenceTest, ReinstallingUnderAVeryLongHomeLeavesNothingOfTheInstallersOwn) {
  const ScratchDir scratch;
  std::string home = scratch / "home";
  while (home.size() < 3950) home += "/" + std::string(std::min<std::size_t>(200, 3950 - home.size()), 'h');
  const Locations at = LocationsFor(home);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ProcessResult result = runInstaller(home);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(logOf(at).empty());
    EXPECT_EQ(logOf(at).back(), "INFO Installation finished");
    testsupport::RunOptions find;
    find.args = {scratch.path(), "-name", ".launcher-installer-*"};
    EXPECT_EQ(testsupport::RunProcess("/usr/bin/find", find).out, "");
  }
  EXPECT_EQ(ReadFile(at.launcherpathRecord), at.installDir);
  // The tree goes through descriptors: its paths are too long to name.
  EXPECT_EQ(testsupport::RemoveTree(scratch / "home"), "");
}

struct ProbeCase {
  std::string name;
  std::string record;  // a leading "~" stands for HOME
  bool found;          // the row-6 INFO line names HOME/elsewhere
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class EarlierInstallationProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(EarlierInstallationProbeTest, LogsWhatTheRecordNamesAndInstallsAllTheSame) {
  const ProbeCase& c = GetParam();
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  fs::create_directories(home + "/elsewhere");
  WriteFile(at.launcherpathRecord, c.record.starts_with("~") ? home + c.record.substr(1) : c.record, 0640);

  const ProcessResult result = runInstaller(home);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  Strings probe;
  if (c.found)
    probe.push_back("INFO Found another instance of bootstrapper and launcher file in " + home + "/elsewhere ");
  EXPECT_EQ(logOf(at), concat({untilAssets(Machine::X86_64),
                               {kLooking},
                               probe,
                               launcherSteps(at, Machine::X86_64),
                               bootstrapperSteps(at),
                               recordSteps(at)}));
  EXPECT_EQ(ListTree(applicationSupport(home)), Lines(installedTree(at, Machine::X86_64, 022)));
  EXPECT_EQ(ReadFile(at.launcherpathRecord), at.installDir);
  EXPECT_EQ(Mode(at.launcherpathRecord), 0640u);  // an existing record keeps its mode
}

INSTANTIATE_TEST_SUITE_P(Records, EarlierInstallationProbeTest,
                         testing::Values(ProbeCase{"NamesAnExistingDirectory", "~/elsewhere", true},
                                         ProbeCase{"NamesAMissingPath", "~/gone", false},
                                         ProbeCase{"EndsInALineBreak", "~/elsewhere\n", false},
                                         ProbeCase{"IsEmpty", "", false}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// Failures before anything is installed: status 1

struct NoHomeCase {
  std::string name;
  bool set;  // HOME set to the empty text, or not set at all
};

void PrintTo(const NoHomeCase& c, std::ostream* os) { *os << c.name; }

class NoHomeTest : public testing::TestWithParam<NoHomeCase> {};

TEST_P(NoHomeTest, LogsOneCriticalLineToStandardOutputAndEndsWithStatus1) {
  // Nothing may fall back to the working directory either.
  const ScratchDir workingDirectory;
  testsupport::RunOptions options;
  if (GetParam().set) options.env["HOME"] = "";
  options.workingDirectory = workingDirectory.path();
  const ProcessResult result = testsupport::RunProcess(INSTALLER_EXE, options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ListTree(workingDirectory.path()), Strings{});
  EXPECT_EQ(LogLines(result.out),
            (Strings{"INFO Operating system info. os: darwin, arch: amd64",
                     "INFO Installation of launcher v. 2023.13 started", "INFO Getting launcher specific paths",
                     "CRITICAL Couldn't retrieve bootstrapper path $HOME is not defined"}));
}

INSTANTIATE_TEST_SUITE_P(Homes, NoHomeTest, testing::Values(NoHomeCase{"Unset", false}, NoHomeCase{"Empty", true}),
                         testsupport::CaseName());

std::string assetError(const std::string& archiveName, const std::string& fault) {
  return "ERROR Error while retrieving assets from bundle Asset resources/" + archiveName +
         " can't read by error: Read \"resources/" + archiveName + "\": " + fault;
}

// Where a damaged payload stops the run.
enum class MetAt {
  Opening,       // an archive cannot even be opened: nothing is installed
  Launcher,      // the launcher's archive, before anything of it is written
  Bootstrapper,  // the bootstrapper's, once the launcher is installed
};

struct DamagedPayloadCase {
  std::string name;
  std::string variantName;
  Machine machine;
  Strings errors;  // one ERROR line per failed archive, in role order
  MetAt metAt;
};

void PrintTo(const DamagedPayloadCase& c, std::ostream* os) { *os << c.name; }

class DamagedPayloadTest : public testing::TestWithParam<DamagedPayloadCase> {};

// Each archive is decoded while it is installed, or, for the x86_64 launcher
// an arm64 machine does not install, beside the installation: a damaged one
// is met on the way. What the run installed is undone, and the run ends as one
// whose payload cannot be loaded: the box, one line per damaged archive,
// status 1. When an archive cannot even be opened, every other one the run
// needs is decoded before the box all the same. Either way HOME holds nothing
// but the log afterwards: the installation directory and its parents that
// the run made go too.
TEST_P(DamagedPayloadTest, ShowsTheBoxLogsEachDamagedArchiveAndLeavesOnlyTheLog) {
  const DamagedPayloadCase& c = GetParam();
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  const ProcessResult result = runInstaller(home, {variant(c.variantName), c.machine});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kBoxCorrupted);
  Strings installed;
  Strings cleaned;
  if (c.metAt != MetAt::Opening) {
    installed = c.metAt == MetAt::Bootstrapper
                    ? concat({{kLooking}, launcherSteps(at, c.machine), {"INFO Installing bootstrapper"}})
                    : Strings{kLooking, "INFO Installing launcher"};
    cleaned = {"INFO Cleaning " + at.launcherDir + " after error"};
  }
  EXPECT_EQ(logOf(at), concat({untilAssets(c.machine),
                               installed,
                               {kNoDialog},
                               c.errors,
                               {"CRITICAL Installation failed. Getting assets file returned error"},
                               cleaned}));
  EXPECT_EQ(PathsUnder(home), kLogOnly);
}

const Strings kBootstrapperAndLauncherDamaged = {
    assetError("bootstrapper-v2.zip", "CRC-32 in the gzip trailer does not match the data"),
    assetError("launcher-v2.zip", "unexpected end of data before the gzip trailer")};

const Strings kBootstrapperMissingLauncherDamaged = {
    "ERROR Error while retrieving assets from bundle Asset  not found",
    assetError("launcher-v2.zip", "unexpected end of data before the gzip trailer")};

INSTANTIATE_TEST_SUITE_P(
    Payloads, DamagedPayloadTest,
    testing::Values(DamagedPayloadCase{"Arm64ArchiveOnArm64",
                                       "payload-damaged-arm64",
                                       Machine::Arm64,
                                       {assetError("launcher-v2-arm64.zip",
                                                   "length in the gzip trailer does not match the data")},
                                       MetAt::Launcher},
                    DamagedPayloadCase{"TwoArchivesOnX86_64", "payload-damaged-two", Machine::X86_64,
                                       kBootstrapperAndLauncherDamaged, MetAt::Launcher},
                    // The x86_64 launcher is checked on arm64 machines too, though not installed: the
                    // sound arm64 launcher is installed, then the bootstrapper is met.
                    DamagedPayloadCase{"TwoArchivesOnArm64", "payload-damaged-two", Machine::Arm64,
                                       kBootstrapperAndLauncherDamaged, MetAt::Bootstrapper},
                    // The missing bootstrapper stops the run before anything is installed; the
                    // launcher cut short is told too, and on arm64 the sound arm64 launcher is
                    // decoded without a word.
                    DamagedPayloadCase{"BootstrapperMissingOnX86_64", "payload-bootstrapper-missing",
                                       Machine::X86_64, kBootstrapperMissingLauncherDamaged, MetAt::Opening},
                    DamagedPayloadCase{"BootstrapperMissingOnArm64", "payload-bootstrapper-missing",
                                       Machine::Arm64, kBootstrapperMissingLauncherDamaged, MetAt::Opening}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Failures while installing: the box, the CRITICAL line, the clean-up, status 0

TEST(SequenceTest, LauncherExtractionFailureRemovesTheLauncherDirectoryAndWritesNoRecord) {
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  const std::string earlierRecord = home + "/old installation";  // a path that is gone
  WriteFile(at.launcherpathRecord, earlierRecord, 0755);

  const ProcessResult result = runInstaller(home, {variant("payload-bad-entries")});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kBoxFailed);
  const BadEntry bad = badEntryOf("launcher-v2.zip");
  EXPECT_EQ(logOf(at), concat({untilAssets(Machine::X86_64),
                               {kLooking, "INFO Installing launcher"},
                               ProgressLines(launcherArchive(Machine::X86_64), at.launcherDir, bad.index),
                               failureSteps("Launcher installation failed (" + badEntryError(bad, at.launcherDir) + ")",
                                            {at.launcherDir})}));
  // The installation directory came into being as the launcher's parent; it stays.
  EXPECT_EQ(ListTree(applicationSupport(home)), Strings{"d 0755 Orvessa"});
  EXPECT_EQ(ReadFile(at.launcherpathRecord), earlierRecord);
}

// A name the system would read as ".." (a NUL after it) is refused as it is
// met, even by a build whose payload check is off: nothing is made beside the
// launcher directory, and ~/Library/LaunchAgents never comes into being.
TEST(SequenceTest, NamesHoldingANulAreRefusedWhateverTheBuildChecked) {
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);

  const ProcessResult result = runInstaller(home, {variant("payload-nul-names")});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, kBoxFailed);
  EXPECT_EQ(logOf(at),
            concat({untilAssets(Machine::X86_64),
                    {kLooking, "INFO Installing launcher"},
                    failureSteps("Launcher installation failed (Couldn't create file \"..\\x00/\" (the entry's name "
                                 "holds the control character 0x00))",
                                 {at.launcherDir})}));
  EXPECT_FALSE(PathExists(home + "/Library/LaunchAgents"));
  EXPECT_EQ(ListTree(applicationSupport(home)), Strings{"d 0755 Orvessa"});
}

// On an arm64 machine the sound arm64 launcher is installed, and the
// bootstrapper archive of the same payload fails at its last file.
TEST(SequenceTest, BootstrapperExtractionFailureRemovesOnlyWhatThisRunCreated) {
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  // An earlier installation: another launcher version, the licence the
  // bootstrapper archive also writes, and the record naming the directory.
  WriteFile(at.installDir + "/launcher-v2.2022.50/Orvessa Launcher.app/Contents/Info.plist", "<plist/>\n");
  WriteFile(at.installDir + "/LICENSE.txt", "earlier licence\n", 0644);
  WriteFile(at.launcherpathRecord, at.installDir, 0755);

  const ProcessResult result = runInstaller(home, {variant("payload-bad-entries"), Machine::Arm64});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kBoxFailed);
  const BadEntry bad = badEntryOf("bootstrapper-v2.zip");
  EXPECT_EQ(
      logOf(at),
      concat({untilAssets(Machine::Arm64),
              {kLooking, "INFO Found another instance of bootstrapper and launcher file in " + at.installDir + " "},
              launcherSteps(at, Machine::Arm64),
              {"INFO Installing bootstrapper"},
              ProgressLines(bootstrapperArchive(), at.installDir, bad.index),
              failureSteps("Bootstrapper installation failed (" + badEntryError(bad, at.installDir) + ")",
                           {at.launcherDir, at.installDir + "/.patchinfo", at.installDir + "/bootstrapper"},
                           {at.installDir + "/LICENSE.txt"})}));
  EXPECT_EQ(PathsUnder(at.installDir),
            (Strings{"LICENSE.txt", "launcher-v2.2022.50", "launcher-v2.2022.50/Orvessa Launcher.app",
                     "launcher-v2.2022.50/Orvessa Launcher.app/Contents",
                     "launcher-v2.2022.50/Orvessa Launcher.app/Contents/Info.plist"}));
  // The licence was rewritten before the failure; the earlier one is put back.
  EXPECT_EQ(ReadFile(at.installDir + "/LICENSE.txt"), "earlier licence\n");
  EXPECT_EQ(Mode(at.installDir + "/LICENSE.txt"), 0644u);
  EXPECT_EQ(ReadFile(at.launcherpathRecord), at.installDir);
}

enum class Blocked { LauncherpathByDirectory, LauncherpathReadOnly, BetaBranchByDirectory };

struct RecordFailureCase {
  std::string name;
  std::string betaBranch;  // "none": the installer as built; otherwise the beta-branch variant
  Blocked blocked;
  bool earlierBetaBranch;  // a beta_branch record from an earlier installation
};

void PrintTo(const RecordFailureCase& c, std::ostream* os) { *os << c.name; }

class RecordFailureTest : public testing::TestWithParam<RecordFailureCase> {};

TEST_P(RecordFailureTest, ShowsTheBoxAndRemovesWhatThisRunInstalled) {
  const RecordFailureCase& c = GetParam();
  if (c.blocked == Blocked::LauncherpathReadOnly && !testsupport::RunningAsRoot()) {
    GTEST_SKIP() << "only root can run the installer as the user nobody";
  }
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home, c.betaBranch);
  const std::string earlierRecord = home + "/old installation";
  Invocation run{c.betaBranch == "none" ? INSTALLER_EXE : variant("beta-branch")};
  Strings probe;  // row 6
  std::string critical;
  switch (c.blocked) {
    case Blocked::LauncherpathByDirectory:
      fs::create_directories(at.launcherpathRecord);
      probe = {"WARNING Found some leftovers from previous instance in " + at.launcherpathRecord + ", ignoring those"};
      critical = "Couldn't save launcherfile (" + openError(at.launcherpathRecord, "Is a directory") + ")";
      break;
    case Blocked::LauncherpathReadOnly:
      WriteFile(at.launcherpathRecord, earlierRecord, 0444);
      run.asNobody = true;  // root would write it all the same
      critical = "Couldn't save launcherfile (" + openError(at.launcherpathRecord, "Permission denied") + ")";
      break;
    case Blocked::BetaBranchByDirectory:
      fs::create_directories(at.betaBranchRecord);
      critical = "Couldn't save beta_branch file (" + openError(at.betaBranchRecord, "Is a directory") + ")";
      break;
  }
  if (c.earlierBetaBranch) WriteFile(at.betaBranchRecord, "A", 0600);
  if (run.asNobody) testsupport::ChownToNobody(scratch.path());

  const ProcessResult result = runInstaller(home, run);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kBoxFailed);
  const bool betaBuild = c.betaBranch != "none";
  const bool savesBetaBranch = betaBuild && c.blocked != Blocked::BetaBranchByDirectory;
  Strings cleaned = {at.launcherDir, at.installDir + "/.patchinfo", at.installDir + "/LICENSE.txt",
                     at.installDir + "/bootstrapper"};
  if (savesBetaBranch && !c.earlierBetaBranch) cleaned.push_back(at.betaBranchRecord);  // this run's own
  Strings betaBranchSaved;
  if (savesBetaBranch) betaBranchSaved.push_back("INFO beta_branch file saved in " + at.betaBranchRecord + " ");
  Strings restored;  // an earlier record that this run replaced
  if (savesBetaBranch && c.earlierBetaBranch) restored.push_back(at.betaBranchRecord);
  EXPECT_EQ(logOf(at), concat({untilAssets(Machine::X86_64),
                               {kLooking},
                               probe,
                               launcherSteps(at, Machine::X86_64),
                               bootstrapperSteps(at),
                               betaBranchSaved,
                               failureSteps(critical, cleaned, restored)}));

  // Left: the installation directory and what stood in it before the run.
  Strings left = {"Orvessa"};
  if (c.blocked == Blocked::BetaBranchByDirectory || c.earlierBetaBranch) left.push_back("Orvessa/beta_branch");
  EXPECT_EQ(PathsUnder(applicationSupport(home)), left);
  if (c.earlierBetaBranch) {
    EXPECT_EQ(ReadFile(at.betaBranchRecord), "A");  // rewritten, then put back; never removed
    EXPECT_EQ(Mode(at.betaBranchRecord), 0600u);
  }
  switch (c.blocked) {
    case Blocked::LauncherpathByDirectory:
      EXPECT_TRUE(fs::is_directory(at.launcherpathRecord));
      break;
    case Blocked::LauncherpathReadOnly:
      EXPECT_EQ(ReadFile(at.launcherpathRecord), earlierRecord);
      EXPECT_EQ(Mode(at.launcherpathRecord), 0444u);
      break;
    case Blocked::BetaBranchByDirectory:
      EXPECT_TRUE(fs::is_directory(at.betaBranchRecord));
      EXPECT_FALSE(PathExists(at.launcherpathRecord));  // the record is written last
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordFailureTest,
    testing::Values(RecordFailureCase{"LauncherpathIsADirectory", "none", Blocked::LauncherpathByDirectory, false},
                    RecordFailureCase{"LauncherpathIsReadOnlyForNobody", "none", Blocked::LauncherpathReadOnly, false},
                    RecordFailureCase{"BetaBranchIsADirectory", "B", Blocked::BetaBranchByDirectory, false},
                    RecordFailureCase{"BetaBuildRemovesItsNewBetaBranch", "B", Blocked::LauncherpathByDirectory, false},
                    RecordFailureCase{"BetaBuildKeepsAnEarlierBetaBranch", "B", Blocked::LauncherpathByDirectory,
                                      true}),
    testsupport::CaseName());

}  // namespace
