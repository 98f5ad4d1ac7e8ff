// Faults that no file system state can plant, injected into whole runs from
// outside with the fault library (LD_PRELOAD, tests/support/fault_shim.cpp):
// a home folder without advisory locks, a write of the journal's last record
// that fails, a close that reports a write error, memory that runs out on
// either thread, an error box left open. Each run must leave the user's
// installation whole (the earlier one put back, or this build's installed),
// nothing of the installer's own behind and every sentinel as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sweep.h"
#include "testsupport/tables.h"

namespace {

using namespace faulttest;
using sequencetest::fromCritical;
using sequencetest::kBoxFailed;
using sequencetest::variant;
using Env = std::map<std::string, std::string>;

testsupport::ProcessResult runWith(const Workbench& bench, const Env& faults,
                                   const std::string& executable = INSTALLER_EXE) {
  testsupport::RunOptions options = sequencetest::optionsFor(bench.home(), bench.invocation(executable));
  options.env["LD_PRELOAD"] = FAULT_SHIM;
  // The library comes before the sanitizer's runtime, which then must not
  // insist on being first; its allocations are the runtime's own malloc's.
  options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  for (const auto& [name, value] : faults) options.env[name] = value;
  return testsupport::RunProcess(executable, options);
}

// What a failed run must leave: the installation as it was before, none of
// the installer's own names, nothing changed outside.
Strings problemsOfAFailedRun(const testsupport::ProcessResult& run, const Workbench& bench, const Strings& before) {
  Strings problems;
  if (run.exitStatus != 0) problems.push_back("exit status " + std::to_string(run.exitStatus));
  if (run.err != kBoxFailed) problems.push_back("standard error: " + run.err);
  if (InstalledState(bench.at()) != before) problems.push_back("the earlier installation was not put back");
  if (const Strings left = OwnHiddenPaths(bench.home()); !left.empty()) problems.push_back("left: " + left.front());
  if (const Strings changes = bench.ChangesOutside(); !changes.empty()) problems.push_back("outside: " + changes.front());
  return problems;
}

// An upgrade from an earlier version's installation, saved as "base", and the
// state an uninterrupted upgrade makes of it.
class InjectedFault : public testing::Test {
 protected:
  void SetUp() override {
    InstallEarlier(bench, EarlierVersionInstaller(), LauncherDirOf(bench.at(), kEarlierVersion));
    bench.Save("base");
    ASSERT_EQ(bench.Run().exitStatus, 0);
    reference = InstalledState(bench.at(), OwnHiddenNames::Dropped);
    bench.Load("base");
    before = InstalledState(bench.at());
  }

  Strings newLines() {
    const Strings log = sequencetest::logOf(bench.at());
    Strings lines(log.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore, log.size())), log.end());
    linesBefore = log.size();
    return lines;
  }

  Workbench bench;
  Strings reference;
  Strings before;
  std::size_t linesBefore = 0;
};

// Without the "committed" record the next run would undo the installation:
// a failure to write it fails the run, which puts everything back.
TEST_F(InjectedFault, TheCommittedRecordNotWrittenFailsTheRunAndPutsEverythingBack) {
  linesBefore = sequencetest::logOf(bench.at()).size();
  const testsupport::ProcessResult run = runWith(bench, {{"FAULT_JOURNAL_STEP", "C"}});
  EXPECT_EQ(problemsOfAFailedRun(run, bench, before), Strings{});
  const Strings critical = fromCritical(newLines());
  ASSERT_FALSE(critical.empty());
  EXPECT_TRUE(critical[0].starts_with("CRITICAL Couldn't finish the installation (write " + bench.at().installDir +
                                      "/.launcher-installer-rollback-"))
      << critical[0];
  EXPECT_TRUE(critical[0].ends_with("/journal: No space left on device)")) << critical[0];
  EXPECT_EQ(critical[1], "INFO Cleaning " + bench.at().launcherDir + " after error");

  // The run after installs as an uninterrupted one.
  EXPECT_EQ(Judge(bench.Run(), bench, {reference}), Strings{});
}

// The write error of a file that the file system reports only when the file
// is closed (network home folders, quotas) fails its entry like any other.
TEST_F(InjectedFault, AWriteErrorReportedAtCloseFailsTheEntry) {
  linesBefore = sequencetest::logOf(bench.at()).size();
  const testsupport::ProcessResult run =
      runWith(bench, {{"FAULT_CLOSE_SUFFIX", "/LICENSE.txt"}, {"FAULT_CLOSE_ERRNO", "122"}});
  EXPECT_EQ(problemsOfAFailedRun(run, bench, before), Strings{});
  const Strings critical = fromCritical(newLines());
  ASSERT_FALSE(critical.empty());
  const std::string file = bench.at().launcherDir + "/LICENSE.txt";
  EXPECT_EQ(critical[0], "CRITICAL Launcher installation failed (Couldn't create file LICENSE.txt (Couldn't copy "
                         "content of file " + file + " (close " + file + ": Disk quota exceeded)))");
}

struct MemoryCase {
  std::string name;
  std::string thread;  // where the allocation fails: "main" or "other"
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public InjectedFault, public testing::WithParamInterface<MemoryCase> {};

// Memory that runs out, on the thread that reads the archive or on one that
// writes files, fails the run like any other error: the box, the critical
// line, the clean-up and the putting back.
TEST_P(OutOfMemory, FailsTheRunAndPutsEverythingBack) {
  linesBefore = sequencetest::logOf(bench.at()).size();
  // The size of the buffers that files are written with: the main thread
  // allocates one for what it decodes, each worker one per file.
  const testsupport::ProcessResult run =
      runWith(bench, {{"FAULT_NEW_SIZE", "262144"}, {"FAULT_NEW_THREAD", GetParam().thread}});
  EXPECT_EQ(problemsOfAFailedRun(run, bench, before), Strings{});
  const Strings critical = fromCritical(newLines());
  ASSERT_FALSE(critical.empty());
  // Which entry fails depends on where the allocation falls; how it fails does not.
  EXPECT_TRUE(critical[0].starts_with("CRITICAL ")) << critical[0];
  EXPECT_TRUE(critical[0].ends_with(" (out of memory))")) << critical[0];
}

INSTANTIATE_TEST_SUITE_P(Threads, OutOfMemory,
                         testing::Values(MemoryCase{"OnTheMainThread", "main"}, MemoryCase{"OnAWorker", "other"}),
                         testsupport::CaseName());

struct LockCase {
  std::string name;
  std::string flockErrno;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class WithoutFlock : public InjectedFault, public testing::WithParamInterface<LockCase> {};

// Where flock is not offered, the lock falls back to a link naming its
// holder: two runs at once still take turns, and both install whole.
TEST_P(WithoutFlock, TwoRunsAtOnceTakeTurns) {
  const Env faults = {{"FAULT_FLOCK_ERRNO", GetParam().flockErrno}};
  for (int pair = 0; pair < 4; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    bench.Load("base");
    testsupport::ProcessResult second;
    std::thread other([&] { second = runWith(bench, faults); });
    const testsupport::ProcessResult first = runWith(bench, faults);
    other.join();
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_TRUE(sequencetest::AtMostOneWaited(first.err, second.err, bench.at().installDir))
        << first.err << second.err;
    EXPECT_EQ(Judge(first, bench, {reference}), Strings{});
    const Strings log = sequencetest::logOf(bench.at());
    EXPECT_EQ(std::count(log.begin(), log.end(), "INFO Installation finished"), 3) << "the base's and both runs'";
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, WithoutFlock,
                         testing::Values(LockCase{"NoLocks", "37"}, LockCase{"NotSupported", "95"}),
                         testsupport::CaseName());

// The lock is given up before the error box is shown: a second installer
// started while the box of a failed one stays open installs at once.
TEST_F(InjectedFault, AnErrorBoxLeftOpenKeepsNoOtherRunWaiting) {
  const std::string release = bench.home() + "/../box-closed";
  const std::string held = release + ".held";
  testsupport::ProcessResult failed;
  std::thread failing([&] { failed = runWith(bench, {{"FAULT_HOLD_BOX", release}}, variant("payload-bad-entries")); });
  for (int waited = 0; waited < 6000 && !testsupport::PathExists(held); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool shown = testsupport::PathExists(held);
  const testsupport::ProcessResult next = shown ? bench.Run() : testsupport::ProcessResult{};
  testsupport::WriteFile(release, "");
  failing.join();
  ::unlink(release.c_str());
  ::unlink(held.c_str());
  ASSERT_TRUE(shown) << "the failing run showed no box: " << failed.err;

  EXPECT_EQ(next.exitStatus, 0);
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(failed.exitStatus, 0);
  EXPECT_EQ(failed.err, kBoxFailed);
  EXPECT_EQ(InstalledState(bench.at(), OwnHiddenNames::Dropped), reference);
  EXPECT_EQ(OwnHiddenPaths(bench.home()), Strings{});
}

}  // namespace
