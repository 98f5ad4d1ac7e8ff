// Faults that no file system state can plant, injected into whole runs from
// outside with the fault library (LD_PRELOAD, tests/support/fault_shim.cpp):
// a home folder without advisory locks, a write or a sync of the journal's
// last record that fails, a close that reports a write error, memory that
// runs out anywhere on either thread, an error box left open, another
// installer stopped while it holds the lock. Each run must leave the user's
// installation whole (the earlier one put back, or this build's installed),
// nothing of the installer's own behind and every sentinel as it was; and
// what an undo writes is on disk before its journal says it is done.
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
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

testsupport::RunOptions optionsWith(const Workbench& bench, const Env& faults, const std::string& executable) {
  testsupport::RunOptions options = sequencetest::optionsFor(bench.home(), bench.invocation(executable));
  options.env["LD_PRELOAD"] = FAULT_SHIM;
  // The library comes before the sanitizer's runtime, which then must not
  // insist on being first; its allocations are the runtime's own malloc's.
  options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  for (const auto& [name, value] : faults) options.env[name] = value;
  // A run that would wait for ever fails its case instead.
  options.timeout = std::chrono::minutes(2);
  return options;
}

testsupport::ProcessResult runWith(const Workbench& bench, const Env& faults,
                                   const std::string& executable = INSTALLER_EXE) {
  return testsupport::RunProcess(executable, optionsWith(bench, faults, executable));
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
  std::size_t size;    // of the allocation that fails
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public InjectedFault, public testing::WithParamInterface<MemoryCase> {};

// Memory that runs out, on the thread that reads the archive, on one that
// writes files or on the one that decodes the archive, fails the run like any
// other error: the box, the critical line, the clean-up and the putting
// back. It is never taken for a damaged payload.
TEST_P(OutOfMemory, FailsTheRunAndPutsEverythingBack) {
  linesBefore = sequencetest::logOf(bench.at()).size();
  const testsupport::ProcessResult run = runWith(
      bench, {{"FAULT_NEW_SIZE", std::to_string(GetParam().size)}, {"FAULT_NEW_THREAD", GetParam().thread}});
  EXPECT_EQ(problemsOfAFailedRun(run, bench, before), Strings{});
  const Strings critical = fromCritical(newLines());
  ASSERT_FALSE(critical.empty());
  // Which entry or record fails depends on where the allocation falls; how it
  // fails does not.
  EXPECT_TRUE(critical[0].starts_with("CRITICAL ")) << critical[0];
  EXPECT_TRUE(critical[0].ends_with(" (out of memory))") || critical[0].ends_with(" (out of memory)")) << critical[0];
}

// The size of the buffers that files are written with (each worker allocates
// one per file it writes, the main thread one per record), and of the state
// the decoder of an archive allocates first.
constexpr std::size_t kCopyBuffer = 262144;
INSTANTIATE_TEST_SUITE_P(Threads, OutOfMemory,
                         testing::Values(MemoryCase{"OnTheMainThread", "main", kCopyBuffer},
                                         MemoryCase{"OnAWorker", "other", kCopyBuffer},
                                         MemoryCase{"DecodingAnArchive", "other", sizeof(inflate_state)}),
                         testsupport::CaseName());

struct LockCase {
  std::string name;
  std::string flockErrno;
  int runs;           // started at once
  bool staleLock;     // a lock link left by a run that is gone
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class WithoutFlock : public InjectedFault, public testing::WithParamInterface<LockCase> {};

// Where flock is not offered, the lock falls back to a link naming its
// holder: several runs at once still take turns, also when they find a
// stale lock to take over together, and all of them install whole.
TEST_P(WithoutFlock, RunsAtOnceTakeTurns) {
  const LockCase& c = GetParam();
  const Env faults = {{"FAULT_FLOCK_ERRNO", c.flockErrno}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bench.Load("base");
    if (c.staleLock) {
      // This host's, naming a process number no process has.
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      ASSERT_EQ(::symlink((std::string(host) + ":2147483646:1").c_str(),
                          (bench.at().installDir + "/.launcher-installer-lock").c_str()),
                0);
    }
    std::vector<testsupport::ProcessResult> results(static_cast<std::size_t>(c.runs));
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < results.size(); ++i) others.emplace_back([&, i] { results[i] = runWith(bench, faults); });
    results[0] = runWith(bench, faults);
    for (std::thread& other : others) other.join();
    for (const testsupport::ProcessResult& result : results) {
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_FALSE(result.timedOut);
      if (!result.err.empty()) {
        EXPECT_TRUE(sequencetest::AtMostOneWaited(result.err, "", bench.at().installDir)) << result.err;
      }
    }
    EXPECT_EQ(Judge(results[0], bench, {reference}), Strings{});
    const Strings log = sequencetest::logOf(bench.at());
    EXPECT_EQ(std::count(log.begin(), log.end(), "INFO Installation finished"), c.runs + 1) << "the base's and every run's";
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.starts_with("WARNING"); }),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, WithoutFlock,
                         testing::Values(LockCase{"NoLocks", "37", 2, false}, LockCase{"NotSupported", "95", 2, false},
                                         LockCase{"ThreeRunsAndAStaleLock", "37", 3, true},
                                         LockCase{"FourRunsAndAStaleLock", "95", 4, true}),
                         testsupport::CaseName());

// Something at the lock's name, or at its breaker's, that no installer made
// (a directory, a file) is never taken for a lock, removed or waited on: the
// run fails at once through the failure path, naming it, and touches nothing.
struct NotALockCase {
  std::string name;
  std::string planted;     // below the installation directory
  bool directory;          // else a file
  bool staleLock;          // a stale lock link, so that the breaker is needed
  std::string kind;
};

void PrintTo(const NotALockCase& c, std::ostream* os) { *os << c.name; }

class NotALock : public InjectedFault, public testing::WithParamInterface<NotALockCase> {};

TEST_P(NotALock, FailsTheRunAtOnceNamingIt) {
  const NotALockCase& c = GetParam();
  const std::string planted = bench.at().installDir + "/" + c.planted;
  if (c.directory) {
    ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
  } else {
    testsupport::WriteFile(planted, "not a lock", 0644);
  }
  if (c.staleLock) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    ASSERT_EQ(::symlink((std::string(host) + ":2147483646:1").c_str(),
                        (bench.at().installDir + "/.launcher-installer-lock").c_str()),
              0);
  }
  const Strings plantedState = InstalledState(bench.at());
  linesBefore = sequencetest::logOf(bench.at()).size();
  const auto started = std::chrono::steady_clock::now();
  const testsupport::ProcessResult run = runWith(bench, {{"FAULT_FLOCK_ERRNO", "37"}});
  EXPECT_FALSE(run.timedOut) << "the run did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the run waited";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, kBoxFailed);
  EXPECT_EQ(InstalledState(bench.at()), plantedState) << "nothing is touched, what was planted included";
  EXPECT_EQ(fromCritical(newLines()), (Strings{"CRITICAL Launcher installation failed (" + planted + " is " + c.kind +
                                                   ", not an installer's lock: remove it to install)",
                                               "INFO Cleaning " + bench.at().launcherDir + " after error"}));
}

INSTANTIATE_TEST_SUITE_P(
    Planted, NotALock,
    testing::Values(NotALockCase{"DirectoryAtTheLock", ".launcher-installer-lock", true, false, "a directory"},
                    NotALockCase{"FileAtTheLock", ".launcher-installer-lock", false, false, "a file"},
                    NotALockCase{"DirectoryAtTheBreaker", ".launcher-installer-lock-breaker", true, true, "a directory"},
                    NotALockCase{"FileAtTheBreaker", ".launcher-installer-lock-breaker", false, true, "a file"}),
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


// ---------------------------------------------------------------------------
// Memory running out at any allocation of a worker, not only in a file's copy

// Whatever allocation fails on a thread that writes files or decodes an
// archive, the run fails as any other run does, or, past the last one,
// installs: never an end through std::terminate without the box, the undo
// and the exit status 0, and never as a damaged payload, which the payload
// is not.
TEST_F(InjectedFault, MemoryRunningOutAtAnyAllocationOfAWorkerFailsTheRunOrNone) {
  Tally tally("memory running out on a worker");
  for (const std::size_t skip : Points(0, 80, Sample(16, 6))) {
    bench.Load("base");
    const testsupport::ProcessResult run = runWith(
        bench, {{"FAULT_NEW_ANY", "1"}, {"FAULT_NEW_THREAD", "other"}, {"FAULT_NEW_SKIP", std::to_string(skip)}});
    Strings problems;
    if (run.err.empty()) {
      problems = Judge(run, bench, {reference});
    } else {
      problems = problemsOfAFailedRun(run, bench, before);
      const Strings critical = fromCritical(sequencetest::logOf(bench.at()));
      // A file's worker fails its entry; the thread that decodes an archive
      // while it is extracted fails the extraction itself.
      const bool entryFailed = !critical.empty() && critical[0].ends_with(" (out of memory))");
      const bool decodingFailed = !critical.empty() && (critical[0] == "CRITICAL Launcher installation failed (out of memory)" ||
                                                        critical[0] == "CRITICAL Bootstrapper installation failed (out of memory)");
      if (!entryFailed && !decodingFailed) {
        problems.push_back("critical line: " + (critical.empty() ? std::string("none") : critical[0]));
      }
    }
    tally.Add("allocation " + std::to_string(skip) + " of a worker fails", problems);
  }
  tally.Report();
}

// ---------------------------------------------------------------------------
// Descriptors running out

// A failing run allowed only a few descriptors may not finish its own undo:
// then its journal is not marked done but left for the next run, whose
// recovery finishes it. So a failing run after it leaves exactly the earlier
// installation, and nothing of the installer's own.
TEST_F(InjectedFault, AnUndoCutShortByTooFewDescriptorsIsFinishedByTheNextRun) {
  Tally tally("a failing run with few descriptors, then a failing run");
  for (const int openFiles : {6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 20}) {
    bench.Load("base");
    testsupport::RunOptions options = optionsWith(bench, {}, variant("payload-bad-entries"));
    options.openFiles = openFiles;
    const testsupport::ProcessResult limited = testsupport::RunProcess(variant("payload-bad-entries"), options);
    const testsupport::ProcessResult failing = bench.Run(variant("payload-bad-entries"));
    Strings problems = problemsOfAFailedRun(failing, bench, before);
    if (limited.timedOut) problems.push_back("the run with few descriptors did not end");
    tally.Add(std::to_string(openFiles) + " descriptors", problems);
  }
  tally.Report();
}

// ---------------------------------------------------------------------------
// What an undo writes reaches the disk before the journal says it is done

// The lines FAULT_LOG wrote.
Strings faultLog(const std::string& path) {
  Strings lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UndoDurability, WhatTheUndoRenamedIsSyncedBeforeTheDoneRecord) {
  Workbench bench;
  ASSERT_EQ(bench.Run(EarlierVersionInstaller()).exitStatus, 0);
  InstallEarlier(bench, INSTALLER_EXE, bench.at().launcherDir);  // a reinstallation: the undo renames things back
  bench.Save("base");
  bench.Load("base");
  const Strings before = InstalledState(bench.at());
  const std::string log = testsupport::ScratchDir().path() + ".log";
  const testsupport::ProcessResult run = runWith(bench, {{"FAULT_LOG", log}}, sequencetest::variant("payload-bad-entries"));
  const Strings lines = faultLog(log);
  ::unlink(log.c_str());
  EXPECT_EQ(problemsOfAFailedRun(run, bench, before), Strings{});
  const auto done = std::find(lines.begin(), lines.end(), "journal D");
  ASSERT_NE(done, lines.end()) << "the journal was never marked done";
  std::ptrdiff_t lastRename = -1;
  std::ptrdiff_t lastSync = -1;
  for (auto line = lines.begin(); line != done; ++line) {
    if (line->starts_with("rename ")) lastRename = line - lines.begin();
    if (*line == "syncfs") lastSync = line - lines.begin();
  }
  ASSERT_GE(lastRename, 0) << "nothing was put back";
  EXPECT_GT(lastSync, lastRename) << "the undo's last rename, " << lines[static_cast<std::size_t>(lastRename)]
                                  << ", was not synced before the done record";
}

// ---------------------------------------------------------------------------
// The committed record: until it is written the run may fail; once it is, the
// installation stays

// A sync of the committed record that fails fails the run: the record is cut
// off again before anything is put back, so that an undo killed half-way is
// finished by the next run rather than read as committed, which would drop
// what the undo had not put back yet.
TEST_F(InjectedFault, ACommittedRecordThatCannotBeSyncedIsCutBeforeTheUndoStarts) {
  Tally tally("the committed record not synced, the undo killed");
  for (const std::size_t killAt : Points(1, 12, Sample(4, 2))) {
    bench.Load("base");
    testsupport::RunOptions options = optionsWith(bench, {{"FAULT_JOURNAL_SYNC_STEP", "C"}}, INSTALLER_EXE);
    const testsupport::TracedRun killed =
        testsupport::RunTraced(INSTALLER_EXE, options, {.killAt = killAt, .killAfterMark = kLauncherfileSavedMark});
    // A failing run next: it puts back what it changes, so what it leaves is
    // what the recovery left.
    const testsupport::ProcessResult failing = bench.Run(sequencetest::variant("payload-bad-entries"));
    Strings problems = problemsOfAFailedRun(failing, bench, before);
    if (!killed.killed) problems.push_back("not killed");
    tally.Add("killed at call " + std::to_string(killAt) + " after the record", problems);
  }
  tally.Report();
}

// ---------------------------------------------------------------------------
// Another installer holding the lock

// A holder that is not a live installer (no start time to tell it by, or
// another host's link that nobody refreshes) is taken over; one that is
// (stopped, say, or another host's whose link keeps being refreshed however
// far off its clock is) is waited for, and the wait is said once on standard
// error, naming it, and ends after ten minutes through the failure path, the
// holder named in the critical line. So does a wait for a run stopped while
// it takes a stale lock over.
enum class Holder {
  LinkWithoutStartTime,
  StoppedLinkHolder,
  StoppedFlockHolder,
  StoppedBreakerHolder,
  RefreshedForeignHolder,
  SilentForeignHolder
};

struct HolderCase {
  std::string name;
  Holder holder;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class LockHolder : public InjectedFault, public testing::WithParamInterface<HolderCase> {};

// A process of the test's that sleeps, stopped, until it is killed; with a
// descriptor, it takes the flock on it first.
pid_t stoppedProcess(int lockedFd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (lockedFd >= 0 && ::flock(lockedFd, LOCK_EX) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::pause();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  return pid;
}

std::string startTimeOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  std::ifstream bootId("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(bootId, boot);
  return boot + "." + field;
}

TEST_P(LockHolder, IsTakenOverWhenNotALiveInstallerAndOtherwiseWaitedForTenMinutesAtMost) {
  const Holder holder = GetParam().holder;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string lockLink = bench.at().installDir + "/.launcher-installer-lock";
  Env faults = {{"FAULT_CLOCK_SCALE", "1200"}};  // ten minutes pass in half a second
  pid_t stopped = -1;
  int lockedFd = -1;
  std::string named;
  switch (holder) {
    case Holder::LinkWithoutStartTime:
      faults["FAULT_FLOCK_ERRNO"] = "37";
      ASSERT_EQ(::symlink((std::string(host) + ":" + std::to_string(::getpid()) + ":").c_str(), lockLink.c_str()), 0);
      break;
    case Holder::StoppedLinkHolder:
      faults["FAULT_FLOCK_ERRNO"] = "37";
      stopped = stoppedProcess();
      ASSERT_EQ(::symlink((std::string(host) + ":" + std::to_string(stopped) + ":" + startTimeOf(stopped)).c_str(),
                          lockLink.c_str()),
                0);
      named = "process " + std::to_string(stopped) + " on host " + host;
      break;
    case Holder::StoppedFlockHolder:
      lockedFd = ::open(bench.at().installDir.c_str(), O_RDONLY | O_DIRECTORY);
      stopped = stoppedProcess(lockedFd);
      named = "an installer that cannot be identified";
      break;
    case Holder::StoppedBreakerHolder:
      faults["FAULT_FLOCK_ERRNO"] = "37";
      stopped = stoppedProcess();
      ASSERT_EQ(::symlink((std::string(host) + ":2147483646:1").c_str(), lockLink.c_str()), 0);
      ASSERT_EQ(::symlink((std::string(host) + ":" + std::to_string(stopped) + ":" + startTimeOf(stopped)).c_str(),
                          (lockLink + "-breaker").c_str()),
                0);
      named = "process " + std::to_string(stopped) + " on host " + host;
      break;
    case Holder::RefreshedForeignHolder:
    case Holder::SilentForeignHolder:
      // Ten minutes pass in three seconds, two without a refresh in 0.6.
      faults = {{"FAULT_CLOCK_SCALE", "200"}, {"FAULT_FLOCK_ERRNO", "37"}};
      ASSERT_EQ(::symlink("elsewhere:4242:1", lockLink.c_str()), 0);
      named = "process 4242 on host elsewhere";
      break;
  }
  // The other host's holder refreshes its link every tenth of a second (20
  // seconds of the run's clock), by a clock an hour behind.
  std::atomic<bool> runEnded = false;
  std::thread refresher;
  if (holder == Holder::RefreshedForeignHolder) {
    refresher = std::thread([&] {
      for (time_t behind = ::time(nullptr) - 3600; !runEnded; ++behind) {
        const struct timespec times[2] = {{behind, 0}, {behind, 0}};
        ::utimensat(AT_FDCWD, lockLink.c_str(), times, AT_SYMLINK_NOFOLLOW);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  linesBefore = sequencetest::logOf(bench.at()).size();
  const testsupport::ProcessResult run = runWith(bench, faults);
  runEnded = true;
  if (refresher.joinable()) refresher.join();
  ::unlink((lockLink + "-breaker").c_str());
  if (stopped > 0) {
    ::kill(stopped, SIGKILL);
    ::waitpid(stopped, nullptr, 0);
  }
  if (lockedFd >= 0) ::close(lockedFd);
  ::unlink(lockLink.c_str());
  EXPECT_FALSE(run.timedOut) << "the run waited without end";
  if (holder == Holder::LinkWithoutStartTime || holder == Holder::SilentForeignHolder) {
    EXPECT_EQ(Judge(run, bench, {reference}), Strings{});
    EXPECT_EQ(run.err, holder == Holder::SilentForeignHolder ? sequencetest::WaitingNotice(bench.at().installDir, named)
                                                             : "");
    return;
  }
  EXPECT_EQ(run.err, sequencetest::WaitingNotice(bench.at().installDir, named) + sequencetest::kBoxFailed);
  EXPECT_EQ(InstalledState(bench.at()), before) << "nothing is touched";
  const Strings lines = newLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO Waiting for another installation in " + bench.at().installDir + " to finish"),
            1);
  // Nothing was touched, yet the launcher directory heads the clean-up as after any launcher failure.
  EXPECT_EQ(fromCritical(lines), (Strings{"CRITICAL Launcher installation failed (another installation (" + named +
                                          ") has held the lock on " + bench.at().installDir +
                                          " for more than 600 seconds)",
                                          "INFO Cleaning " + bench.at().launcherDir + " after error"}));
}

INSTANTIATE_TEST_SUITE_P(Holders, LockHolder,
                         testing::Values(HolderCase{"LinkWithoutStartTime", Holder::LinkWithoutStartTime},
                                         HolderCase{"StoppedLinkHolder", Holder::StoppedLinkHolder},
                                         HolderCase{"StoppedFlockHolder", Holder::StoppedFlockHolder},
                                         HolderCase{"StoppedBreakerHolder", Holder::StoppedBreakerHolder},
                                         HolderCase{"RefreshedForeignHolder", Holder::RefreshedForeignHolder},
                                         HolderCase{"SilentForeignHolder", Holder::SilentForeignHolder}),
                         testsupport::CaseName());

}  // namespace
