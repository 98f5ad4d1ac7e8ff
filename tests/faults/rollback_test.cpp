// Whole-process tests of the unhappy paths over what the user already has: a
// run that fails (a full disk, a damaged entry), is killed or meets another
// installer must never leave the user worse off than before it started, and
// nothing may be written through a link to outside. Every case keeps a
// sentinel beside HOME that must stay as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expected_run.h"
#include "runs.h"
#include "sweep.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

namespace fs = std::filesystem;
using namespace sequencetest;
using faulttest::InstallEarlier;
using testsupport::InstalledState;
using testsupport::OwnHiddenPaths;
using testsupport::FillLeaving;
using testsupport::ListTreeWithContents;
using testsupport::PathExists;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

constexpr std::size_t kBlock = 4096;

// A scratch folder with HOME in it and a sentinel tree beside HOME.
class Scene : public testing::Test {
 protected:
  explicit Scene(const std::string& homeName = "home") : home(scratch / homeName), at(LocationsFor(home)) {
    WriteFile(scratch / "outside/sentinel", "precious");
    WriteFile(scratch / "outside/folder/sentinel", "precious too");
    outsideBefore = ListTreeWithContents(scratch / "outside");
  }

  void TearDown() override {
    EXPECT_EQ(ListTreeWithContents(scratch / "outside"), outsideBefore) << "something outside HOME changed";
  }

  // A disk of its own for a folder under HOME; unmounted before the scratch
  // folder goes (testsupport::CanMount says who may mount).
  void mountTmpfs(const std::string& path, std::size_t bytes) {
    mounts.push_back(std::make_unique<testsupport::TmpfsMount>(path, bytes));
  }

  const ScratchDir scratch;
  const std::string home;
  const Locations at;
  Strings outsideBefore;
  std::vector<std::unique_ptr<testsupport::TmpfsMount>> mounts;
};

// The log lines of the latest run: those after the last line of the run before.
Strings linesAfter(const Strings& all, std::size_t earlierCount) {
  return Strings(all.begin() + static_cast<std::ptrdiff_t>(std::min(earlierCount, all.size())), all.end());
}

// The extracted files an archive holds before its entry `count`, as target paths.
Strings filesBefore(const std::vector<ArchiveEntry>& entries, const std::string& target, std::size_t count) {
  Strings files;
  for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
    if (entries[i].kind == 'f') files.push_back(target + "/" + entries[i].name);
  }
  return files;
}

std::size_t blocksOf(const std::vector<ArchiveEntry>& entries) {
  std::size_t blocks = 0;
  for (const ArchiveEntry& entry : entries) {
    if (entry.kind == 'f') blocks += (entry.content.size() + kBlock - 1) / kBlock;
  }
  return blocks;
}

// The lines of the paths put back after an error, given in the order the run
// replaced them: newest first.
Strings restoredAfterError(const Strings& paths) {
  Strings lines;
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) lines.push_back("INFO Restoring " + *path + " after error");
  return lines;
}

std::string noSpace(const std::string& path) {
  return "Couldn't copy content of file " + path + " (write " + path + ": No space left on device)";
}

// ---------------------------------------------------------------------------
// A full disk at each step of a reinstallation

enum class FullAt { Start, LauncherExtraction, BootstrapperExtraction, Launcherpath, NewLauncherpath };

struct DiskFullCase {
  std::string name;
  FullAt fullAt;
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public Scene, public testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFull, LeavesTheEarlierInstallationExactlyAsItWas) {
  if (!testsupport::CanMount()) GTEST_SKIP() << "a full disk is a small tmpfs, which this process may not mount";
  const FullAt fullAt = GetParam().fullAt;
  const bool recordsDisk = fullAt == FullAt::Launcherpath || fullAt == FullAt::NewLauncherpath;
  if (recordsDisk) {
    // The records' folder on a small disk; the log on one of its own inside it.
    mountTmpfs(home + "/Library/Preferences/Orvessa", 16 * kBlock);
    mountTmpfs(home + "/Library/Preferences/Orvessa/launcher-v2/logs", 4 << 20);
  } else {
    mountTmpfs(applicationSupport(home), 32 << 20);
  }
  InstallEarlier(home, {}, at.launcherDir);
  if (fullAt == FullAt::NewLauncherpath) fs::remove(at.launcherpathRecord);

  const std::vector<ArchiveEntry>& launcher = launcherArchive(Machine::X86_64);
  const std::vector<ArchiveEntry>& bootstrapper = bootstrapperArchive();
  const std::size_t launcherBlocks = blocksOf(launcher);
  switch (fullAt) {
    case FullAt::Start:
      FillLeaving(applicationSupport(home), 0);
      break;
    case FullAt::LauncherExtraction:
      FillLeaving(applicationSupport(home), launcherBlocks / 2 * kBlock);
      break;
    case FullAt::BootstrapperExtraction:
      // The launcher and the journal fit; the bootstrapper executable does not.
      FillLeaving(applicationSupport(home), (launcherBlocks + 2 + blocksOf(bootstrapper) / 2) * kBlock);
      break;
    case FullAt::Launcherpath:
    case FullAt::NewLauncherpath:
      FillLeaving(home + "/Library/Preferences/Orvessa", 0);
      break;
  }
  const Strings before = InstalledState(at);
  const std::size_t earlierLines = logOf(at).size();

  const ProcessResult result = runInstaller(home);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, kBoxFailed);
  EXPECT_EQ(InstalledState(at), before);
  EXPECT_EQ(OwnHiddenPaths(home), Strings{});

  const Strings run = linesAfter(logOf(at), earlierLines);
  const Strings replacedBootstrapperFiles = filesBefore(bootstrapper, at.installDir, bootstrapper.size());
  switch (fullAt) {
    case FullAt::Start: {
      // The token that names the directory in a journal cannot be written:
      // nothing has been touched yet, and the launcher directory heads the
      // clean-up all the same.
      EXPECT_EQ(fromCritical(run), (Strings{"CRITICAL Launcher installation failed (write " + at.installDir +
                                            "/.launcher-installer-id: No space left on device)",
                                            "INFO Cleaning " + at.launcherDir + " after error"}));
      break;
    }
    case FullAt::LauncherExtraction: {
      const Strings tail = fromCritical(run);
      ASSERT_FALSE(tail.empty());
      EXPECT_TRUE(tail[0].starts_with("CRITICAL Launcher installation failed (Couldn't create file ")) << tail[0];
      EXPECT_TRUE(tail[0].ends_with(": No space left on device)))")) << tail[0];
      EXPECT_EQ(Strings(tail.begin() + 1, tail.end()),
                (Strings{"INFO Cleaning " + at.launcherDir + " after error",
                         "INFO Restoring " + at.launcherDir + " after error"}));
      break;
    }
    case FullAt::BootstrapperExtraction: {
      const std::string executable = at.installDir + "/bootstrapper";
      EXPECT_EQ(fromCritical(run),
                concat({{"CRITICAL Bootstrapper installation failed (Couldn't create file bootstrapper (" +
                         noSpace(executable) + "))",
                         "INFO Cleaning " + at.launcherDir + " after error"},
                        // The launcher directory was set aside first, then every
                        // file before the executable replaced.
                        restoredAfterError(concat({{at.launcherDir},
                                                   filesBefore(bootstrapper, at.installDir, bootstrapper.size() - 1)}))}));
      break;
    }
    case FullAt::Launcherpath:
    case FullAt::NewLauncherpath:
      EXPECT_EQ(fromCritical(run),
                concat({{"CRITICAL Couldn't save launcherfile (" + noSpace(at.launcherpathRecord) + ")",
                         "INFO Cleaning " + at.launcherDir + " after error"},
                        restoredAfterError(concat({{at.launcherDir}, replacedBootstrapperFiles}))}));
      EXPECT_EQ(PathExists(at.launcherpathRecord), fullAt == FullAt::Launcherpath) << "no empty or partial record";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, DiskFull,
                         testing::Values(DiskFullCase{"AtTheStart", FullAt::Start},
                                         DiskFullCase{"InTheLauncherExtraction", FullAt::LauncherExtraction},
                                         DiskFullCase{"InTheBootstrapperExtraction", FullAt::BootstrapperExtraction},
                                         DiskFullCase{"AtTheLauncherpathRecord", FullAt::Launcherpath},
                                         DiskFullCase{"AtANewLauncherpathRecord", FullAt::NewLauncherpath}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// A failed reinstallation of the same version

// Where the reinstallation fails. After every failure the clean-up lines are
// the same in kind: the launcher directory first, whether or not anything
// stands there, then what the run wrote into the installation directory and
// removed again, then what it put back, newest first.
enum class FailsAt {
  LauncherEntry,      // an entry of the x86_64 launcher whose data does not match its CRC-32
  BootstrapperEntry,  // the same in the bootstrapper, on arm64, after the arm64 launcher
  LauncherNotAZip,    // an x86_64 launcher that is no ZIP archive: nothing of it is written
  LauncherGap,        // an arm64 launcher with bytes between its directory and its end record
  BootstrapperLink,   // a link of the bootstrapper that the earlier run of the same payload made
};

struct FailedReinstallationCase {
  std::string name;
  std::string variantName;  // the payload of the failing run
  Machine machine;
  FailsAt failsAt;
};

void PrintTo(const FailedReinstallationCase& c, std::ostream* os) { *os << c.name; }

class FailedReinstallation : public Scene, public testing::WithParamInterface<FailedReinstallationCase> {};

TEST_P(FailedReinstallation, PutsBackTheEarlierLauncherAndBootstrapper) {
  const FailedReinstallationCase& c = GetParam();
  const Machine machine = c.machine;
  // The link stands only where the same payload was installed before.
  InstallEarlier(home, {c.failsAt == FailsAt::BootstrapperLink ? variant(c.variantName) : INSTALLER_EXE, machine},
                 at.launcherDir);
  const Strings before = InstalledState(at);
  const std::size_t earlierLines = logOf(at).size();

  const ProcessResult result = runInstaller(home, {variant(c.variantName), machine});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, kBoxFailed);
  EXPECT_EQ(InstalledState(at), before);
  EXPECT_EQ(OwnHiddenPaths(home), Strings{});

  const Strings found = {kLooking, "INFO Found another instance of bootstrapper and launcher file in " + at.installDir + " "};
  const std::string unreadable = "Launcher installation failed (Error while reading zip file " + at.launcherDir + " (";
  Strings run = linesAfter(logOf(at), earlierLines);
  Strings expected;
  switch (c.failsAt) {
    case FailsAt::LauncherEntry: {
      const BadEntry bad = badEntryOf("launcher-v2.zip");
      expected = concat({untilAssets(machine), found,
                         {"INFO Installing launcher", "INFO Removing directory " + at.launcherDir},
                         ProgressLines(launcherArchive(machine), at.launcherDir, bad.index),
                         failureSteps("Launcher installation failed (" + badEntryError(bad, at.launcherDir) + ")",
                                      {at.launcherDir}, {at.launcherDir})});
      break;
    }
    case FailsAt::BootstrapperEntry: {
      const BadEntry bad = badEntryOf("bootstrapper-v2.zip");
      Strings restored = {at.launcherDir};
      for (const std::string& file : filesBefore(bootstrapperArchive(), at.installDir, bad.index)) restored.push_back(file);
      expected = concat({untilAssets(machine), found, launcherSteps(at, machine, true), {"INFO Installing bootstrapper"},
                         ProgressLines(bootstrapperArchive(), at.installDir, bad.index),
                         failureSteps("Bootstrapper installation failed (" + badEntryError(bad, at.installDir) + ")",
                                      {at.launcherDir}, restored)});
      break;
    }
    case FailsAt::LauncherNotAZip:
    case FailsAt::LauncherGap:
      // The reader's own reason is its suite's (tests/installer): here the
      // critical line counts up to it.
      for (std::string& line : run) {
        if (line.starts_with("CRITICAL " + unreadable)) line = "CRITICAL " + unreadable + "...)";
      }
      expected = concat({untilAssets(machine), found,
                         {"INFO Installing launcher", "INFO Removing directory " + at.launcherDir},
                         failureSteps(unreadable + "...)", {at.launcherDir}, {at.launcherDir})});
      break;
    case FailsAt::BootstrapperLink: {
      // .patchinfo/version, the link, is the bootstrapper's entry 10; the
      // files before it are replaced, then put back.
      const std::vector<ArchiveEntry>& bootstrapper =
          ReadArchive(kFixturePayloads + "/bootstrapper-link/bootstrapper-v2.zip");
      constexpr std::size_t kLink = 10;
      const std::string link = at.installDir + "/" + bootstrapper[kLink].name;
      EXPECT_EQ(bootstrapper[kLink].kind, 'l');
      expected = concat({untilAssets(machine), found, launcherSteps(at, machine, true), {"INFO Installing bootstrapper"},
                         ProgressLines(bootstrapper, at.installDir, kLink),
                         failureSteps("Bootstrapper installation failed (Couldn't create symlink to " +
                                          bootstrapper[kLink].name + " (Couldn't create symlink in " + link +
                                          " (symlink " + link + ": File exists)))",
                                      {at.launcherDir},
                                      concat({{at.launcherDir}, filesBefore(bootstrapper, at.installDir, kLink)}))});
      break;
    }
  }
  EXPECT_EQ(run, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedReinstallation,
    testing::Values(
        FailedReinstallationCase{"InTheLauncher", "payload-bad-entries", Machine::X86_64, FailsAt::LauncherEntry},
        FailedReinstallationCase{"InTheBootstrapper", "payload-bad-entries", Machine::Arm64, FailsAt::BootstrapperEntry},
        FailedReinstallationCase{"LauncherNotAZipArchive", "payload-unreadable-launchers", Machine::X86_64,
                                 FailsAt::LauncherNotAZip},
        FailedReinstallationCase{"LauncherWithBytesBeforeItsEndRecord", "payload-unreadable-launchers",
                                 Machine::Arm64, FailsAt::LauncherGap},
        FailedReinstallationCase{"BootstrapperLinkStandsAlready", "payload-bootstrapper-link", Machine::X86_64,
                                 FailsAt::BootstrapperLink}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// Two installers at once on one HOME

// One run's lines as they read whichever of two concurrent runs it is: the
// probe's finding and the wait for the other run depend on the timing.
Strings withoutTimingLines(const Strings& lines) {
  Strings kept;
  for (const std::string& line : lines) {
    if (!line.starts_with("INFO Found another instance ") && !line.starts_with("INFO Waiting for another installation"))
      kept.push_back(line);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

struct ConcurrentCase {
  std::string name;
  bool earlier;  // over an earlier installation
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentInstallers : public Scene, public testing::WithParamInterface<ConcurrentCase> {};

TEST_P(ConcurrentInstallers, OneWaitsForTheOtherAndBothInstallWhole) {
  const bool earlier = GetParam().earlier;
  for (int pair = 0; pair < 4; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    fs::remove_all(home);
    if (earlier) InstallEarlier(home, {}, at.launcherDir);
    const std::size_t earlierLines = earlier ? logOf(at).size() : 0;

    ProcessResult first;
    ProcessResult second;
    std::thread other([&] { second = runInstaller(home); });
    first = runInstaller(home);
    other.join();
    for (const ProcessResult* result : {&first, &second}) {
      EXPECT_EQ(result->exitStatus, 0);
      EXPECT_EQ(result->out, "");
    }
    EXPECT_TRUE(sequencetest::AtMostOneWaited(first.err, second.err, at.installDir)) << first.err << second.err;

    EXPECT_EQ(testsupport::ListTree(applicationSupport(home)), Lines(installedTree(at, Machine::X86_64, 022)));
    EXPECT_EQ(FilesDifferingFrom(launcherArchive(Machine::X86_64), at.launcherDir), Strings{});
    EXPECT_EQ(FilesDifferingFrom(bootstrapperArchive(), at.installDir), Strings{});
    EXPECT_EQ(ReadFile(at.launcherpathRecord), at.installDir);

    // Every line whole (LogLines marks any other), none lost: the runs'
    // lines interleave, but together they are two whole runs' lines. The
    // second to reach the launcher finds the first's directory.
    const Strings oneRun = concat({untilAssets(Machine::X86_64), {kLooking}, launcherSteps(at, Machine::X86_64, earlier),
                                   bootstrapperSteps(at), recordSteps(at)});
    const Strings laterRun = concat({untilAssets(Machine::X86_64), {kLooking}, launcherSteps(at, Machine::X86_64, true),
                                     bootstrapperSteps(at), recordSteps(at)});
    EXPECT_EQ(withoutTimingLines(linesAfter(logOf(at), earlierLines)), withoutTimingLines(concat({oneRun, laterRun})));
  }
}

INSTANTIATE_TEST_SUITE_P(Homes, ConcurrentInstallers,
                         testing::Values(ConcurrentCase{"Fresh", false}, ConcurrentCase{"OverAnEarlierInstallation", true}),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// A link standing where the installer writes: a folder's link that leads out
// (a file's place, where a link is replaced, is the extraction's own table,
// tests/installer/containment_test.cpp)

class LinkToOutside : public Scene {};

TEST_F(LinkToOutside, AtThePatchMetadataFolderNothingIsWrittenThroughIt) {
  fs::create_directories(at.installDir);
  fs::create_symlink(scratch / "outside/folder", at.installDir + "/.patchinfo");

  const ProcessResult result = runInstaller(home);
  EXPECT_EQ(result.exitStatus, 0);
  // The first entry below the link is refused; the link, not this run's, stays.
  EXPECT_EQ(result.err, kBoxFailed);
  const std::string patchinfo = at.installDir + "/.patchinfo";
  EXPECT_EQ(fromCritical(logOf(at)),
            (Strings{"CRITICAL Bootstrapper installation failed (Couldn't create file .patchinfo/ (the entry's "
                     "directory " + patchinfo + " leads outside the target directory through the symlink " +
                     patchinfo + "))",
                     "INFO Cleaning " + at.launcherDir + " after error"}))
      << "only what the run made is cleaned: nothing of the bootstrapper was";
  EXPECT_EQ(testsupport::ListTree(applicationSupport(home)),
            (Strings{"d 0755 Orvessa", "l Orvessa/.patchinfo -> " + scratch / "outside/folder"}));
}

// A link inside the installation directory that the user made before the run
// (the patch metadata kept in a folder of its own): the extraction writes
// through it, and what it makes there is journaled where it is made, so that
// a failure after it takes it all away again and leaves the folder as it was.
TEST_F(LinkToOutside, InsideTheInstallationWhatIsMadeThroughItIsUndone) {
  fs::create_directories(at.installDir + "/realpatch");
  WriteFile(at.installDir + "/realpatch/notes", "the user's own");
  fs::create_symlink("realpatch", at.installDir + "/.patchinfo");
  // The launcherpath record cannot be written: the last step fails.
  fs::create_directories(at.launcherpathRecord);
  const Strings before = testsupport::ListTreeWithContents(applicationSupport(home));

  const ProcessResult result = runInstaller(home);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, kBoxFailed);
  const Strings critical = fromCritical(logOf(at));
  ASSERT_FALSE(critical.empty());
  EXPECT_TRUE(critical[0].starts_with("CRITICAL Couldn't save launcherfile (")) << critical[0];
  EXPECT_EQ(testsupport::ListTreeWithContents(applicationSupport(home)), before)
      << "what was made through the link stays";
}

class Unhappy : public Scene {};

TEST_F(Unhappy, DanglingLinkAtTheLauncherDirectoryIsTheEarlierTarget) {
  fs::create_directories(at.installDir);
  fs::create_symlink(scratch / "outside/nowhere", at.launcherDir);

  const ProcessResult result = runInstaller(home);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(logOf(at), concat({untilAssets(Machine::X86_64), {kLooking}, launcherSteps(at, Machine::X86_64, true),
                               bootstrapperSteps(at), recordSteps(at)}));
  EXPECT_EQ(testsupport::ListTree(applicationSupport(home)), Lines(installedTree(at, Machine::X86_64, 022)));
  EXPECT_FALSE(PathExists(scratch / "outside/nowhere"));
}

TEST_F(Unhappy, ClosedLogPipeDoesNotStopTheInstallation) {
  // INSTALLER_DEBUG=1 launcher-installer | head -1
  testsupport::RunOptions options = optionsFor(home);
  options.env["INSTALLER_DEBUG"] = "1";
  options.stopAfterLine = [](const std::string&) { return true; };
  options.interrupt = testsupport::RunOptions::Interrupt::CloseOutput;
  const ProcessResult result = testsupport::RunProcess(INSTALLER_EXE, options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(LogLines(result.out), Strings{"INFO Operating system info. os: darwin, arch: amd64"});
  EXPECT_EQ(testsupport::ListTree(applicationSupport(home)), Lines(installedTree(at, Machine::X86_64, 022)));
  EXPECT_EQ(ReadFile(at.launcherpathRecord), at.installDir);
}

}  // namespace
