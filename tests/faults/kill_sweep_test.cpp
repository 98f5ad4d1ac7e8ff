// A run killed at any moment leaves nothing the next run cannot undo: a
// first installation, a reinstallation, an upgrade and a failing run putting
// things back are each killed at every call that changes a file (a sample of
// them in CI), and at a few of those killed once more while the next run
// recovers; the run after must end as an uninterrupted one does, with nothing
// of the killed runs left and nothing changed outside what a run may change;
// what the recovery puts back, after one kill or two, must be the state
// before the killed run; and whatever the moment of the kill, the
// bootstrapper it leaves over an earlier one is one build or the other,
// whole.
//
// The kills are placed with the tracer (testsupport/trace.h) rather than by
// reading the log: counting the calls that change files across the
// installer's threads reaches every moment, the ones between two log lines
// and those of recovery and commit included, and names each exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sweep.h"
#include "testsupport/tables.h"

namespace {

using namespace faulttest;
using sequencetest::variant;

// Samples for CI (FAULT_SWEEP unset): points spread over each run, and a
// few more where the run recovers, commits or puts things back.
constexpr std::size_t kSampledKills = Sample(12, 5);
constexpr std::size_t kSampledPerMoment = Sample(2, 1);
constexpr std::size_t kSampledFirstKills = Sample(3, 2);
constexpr std::size_t kSampledSecondKills = 2;
// A full sweep kills only some runs twice, at calls spread over the recovery
// (which removes a killed extraction's files one call at a time).
constexpr std::size_t kFullFirstKills = 20;
constexpr std::size_t kFullSecondKills = 25;

enum class Kind { FirstInstallation, Reinstallation, Upgrade, Restore };

// The run is killed as it enters this call, counted from the start or from
// the first write of a log line holding the mark.
struct KillPoint {
  std::optional<std::string> afterMark;
  std::size_t call;
  auto operator<=>(const KillPoint&) const = default;
};

struct KillSweepCase {
  std::string name;
  Kind kind;
};

void PrintTo(const KillSweepCase& c, std::ostream* os) { *os << c.name; }

// The run that is killed, over an earlier installation saved as "earlier",
// and what an uninterrupted run of this build makes of that installation.
class KillSweep : public testing::TestWithParam<KillSweepCase> {
 protected:
  void SetUp() override {
    bench.emplace();
    const Kind kind = GetParam().kind;
    if (kind == Kind::Upgrade) {
      InstallEarlier(*bench, EarlierVersionInstaller(), LauncherDirOf(bench->at(), kEarlierVersion));
    } else if (kind != Kind::FirstInstallation) {
      InstallEarlier(*bench, INSTALLER_EXE, bench->at().launcherDir);
    }
    // A failing run: the bad entry ends the launcher's extraction, and the
    // run removes what it made and puts back what it replaced.
    killed = kind == Kind::Restore ? failing : INSTALLER_EXE;
    bench->Save("earlier");
    bench->Seal();

    bench->Load("earlier");
    const testsupport::ProcessResult uninterrupted = bench->Run();
    ASSERT_EQ(uninterrupted.exitStatus, 0);
    expected.reference = InstalledState(bench->at());

    bench->Load("earlier");
    const testsupport::TracedRun whole =
        bench->RunTraced({.marks = {kInstallingLauncherMark, kLauncherfileSavedMark, kCriticalMark}}, killed);
    ASSERT_FALSE(whole.killed);
    ASSERT_EQ(whole.process.exitStatus, 0);
    calls = whole.counted;
    ASSERT_GT(calls, 0u);
    std::printf("[ SWEEP    ] kill sweep, %s: the run makes %zu calls that change files\n", GetParam().name.c_str(),
                calls);
    // The moments each sweep must reach: the start of the transaction, and
    // after the records, the commit; for a failing run, the putting back.
    // Counted from the log line that opens each, since a failing run makes
    // more or fewer calls before it, as its threads meet the bad entry.
    ASSERT_TRUE(whole.markedAt[0].has_value());
    ASSERT_EQ(whole.markedAt[1].has_value(), kind != Kind::Restore);
    ASSERT_EQ(whole.markedAt[2].has_value(), kind == Kind::Restore);
    moments.push_back({std::nullopt, *whole.markedAt[0]});
    if (whole.markedAt[1]) moments.push_back({kLauncherfileSavedMark, calls - *whole.markedAt[1]});
    if (whole.markedAt[2]) moments.push_back({kCriticalMark, calls - *whole.markedAt[2]});
  }

  // Those spread over the run and those of each moment, each once.
  std::vector<KillPoint> killPoints(std::size_t spread, std::size_t perMoment) const {
    std::vector<KillPoint> points;
    for (const std::size_t call : Points(1, calls, spread)) points.push_back({std::nullopt, call});
    for (const auto& [mark, length] : moments) {
      for (const std::size_t call : Points(1, length, perMoment)) points.push_back({mark, call});
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
  }

  testsupport::TracedRun runKilledAt(const KillPoint& point, const std::string& executable) const {
    return bench->RunTraced({.killAt = point.call, .killAfterMark = point.afterMark}, executable);
  }

  // What is wrong with the bootstrapper a kill left over an earlier one: it
  // must be the earlier build or this one, whole. (A first installation
  // writes it where it goes, and the next run removes what a kill left.)
  Strings bootstrapperProblems() const {
    const std::string path = bench->at().installDir + "/bootstrapper";
    if (GetParam().kind == Kind::FirstInstallation || !testsupport::PathExists(path)) return {};
    const std::string content = testsupport::ReadFile(path);
    if (content == "earlier bootstrapper build\n" || content == sequencetest::bootstrapperArchive().back().content) {
      return {};
    }
    return {"the kill left a bootstrapper of " + std::to_string(content.size()) + " bytes, neither build whole"};
  }

  // What a next run that fails may leave once its recovery has put back
  // everything of a killed run: the state a failing run leaves of the one
  // before the killed run, or, once the killed run had committed, of its
  // installation. The next run fails (its bad entry ends the launcher's
  // extraction) and puts back only what it changed itself, so what it leaves
  // is what the recovery left, before any successful run rewrites it.
  struct RecoveredStates {
    Strings before;
    Strings committed;
  };
  RecoveredStates recoveredStates() {
    RecoveredStates states;
    bench->Load("earlier");
    EXPECT_EQ(bench->Run(failing).exitStatus, 0);
    states.before = InstalledState(bench->at());
    bench->Load("earlier");
    EXPECT_EQ(bench->Run(killed).exitStatus, 0);
    EXPECT_EQ(bench->Run(failing).exitStatus, 0);
    states.committed = InstalledState(bench->at());
    return states;
  }

  // What is wrong with HOME after the failing next run: its exit status, a
  // state that is neither recovered one, any of the installer's own hidden
  // files left (such as a temporary file no journal names), or anything
  // changed outside what a run may change.
  Strings recoveryProblems(const testsupport::ProcessResult& next, const RecoveredStates& states) const {
    Strings problems;
    if (next.exitStatus != 0) problems.push_back("exit status " + std::to_string(next.exitStatus));
    if (const Strings state = InstalledState(bench->at()); state != states.before && state != states.committed) {
      problems.push_back("the recovery did not put back the state before the kill: " + Difference(states.before, state));
    }
    if (const Strings left = OwnHiddenPaths(bench->home()); !left.empty()) problems.push_back("left: " + left.front());
    if (const Strings changes = bench->ChangesOutside(); !changes.empty()) problems.push_back("outside: " + changes.front());
    return problems;
  }

  // A run killed at calls spread over it, each time the next run killed at
  // calls spread over its recovery (from the probe for an earlier
  // installation to the launcher's installation, which starts once the
  // transaction has); `judge` then finds what is wrong with HOME as the two
  // kills left it.
  void sweepKilledWhileRecovering(Tally& tally, const std::function<Strings()>& judge) {
    for (const std::size_t call : Spread(1, calls, FullSweep() ? kFullFirstKills : kSampledFirstKills)) {
      const KillPoint point{std::nullopt, call};
      bench->Load("earlier");
      const testsupport::TracedRun first = runKilledAt(point, killed);
      const testsupport::TracedRun recovering =
          bench->RunTraced({.marks = {kLookingMark, kInstallingLauncherMark}});
      const std::size_t start = recovering.markedAt[0].value_or(0);
      const std::size_t end = recovering.markedAt[1].value_or(recovering.counted + 1);
      const std::size_t recoveryCalls = end > start + 1 ? end - start - 1 : 1;

      for (const std::size_t second : Spread(1, recoveryCalls, FullSweep() ? kFullSecondKills : kSampledSecondKills)) {
        bench->Load("earlier");
        runKilledAt(point, killed);
        const testsupport::TracedRun secondRun = runKilledAt({kLookingMark, second}, INSTALLER_EXE);
        tally.Add(describe(point, first) + ", then " + describe({kLookingMark, second}, secondRun) +
                      " in a recovery of " + std::to_string(recoveryCalls) + " calls",
                  judge());
      }
    }
  }

  std::string describe(const KillPoint& point, const testsupport::TracedRun& run) const {
    std::string text = "killed at call " + std::to_string(point.call);
    if (point.afterMark) text += " after \"" + *point.afterMark + "\"";
    if (!run.killed) return text + ", which the run never made (it made " + std::to_string(run.counted) + ")";
    return text + " (call " + std::to_string(run.counted + 1) + " of about " + std::to_string(calls) + ", " +
           run.killedAt + ")";
  }

  std::optional<Workbench> bench;
  std::string killed;
  const std::string failing = variant("payload-bad-entries");  // the next run that fails
  Expectation expected;
  std::size_t calls = 0;  // the calls that change files in the whole run that is killed
  std::vector<std::pair<std::optional<std::string>, std::size_t>> moments;  // from a mark, so many calls
};

TEST_P(KillSweep, TheNextRunEndsAsAnUninterruptedOne) {
  Tally tally("kill sweep, " + GetParam().name);
  for (const KillPoint& point : killPoints(kSampledKills, kSampledPerMoment)) {
    bench->Load("earlier");
    const testsupport::TracedRun killedRun = runKilledAt(point, killed);
    Strings problems = bootstrapperProblems();
    for (std::string& problem : Judge(bench->Run(), *bench, expected)) problems.push_back(std::move(problem));
    tally.Add(describe(point, killedRun), problems);
  }
  tally.Report();
}

// What the next run's recovery puts back is judged before anything rewrites
// it (see recoveredStates): every record the killed run made must be undone,
// or, once it had committed, its installation kept.
TEST_P(KillSweep, TheNextRunFailingLeavesTheStateBeforeTheKill) {
  const RecoveredStates states = recoveredStates();
  Tally tally("kill sweep judged after the recovery, " + GetParam().name);
  for (const KillPoint& point : killPoints(kSampledKills, kSampledPerMoment)) {
    bench->Load("earlier");
    const testsupport::TracedRun killedRun = runKilledAt(point, killed);
    tally.Add(describe(point, killedRun), recoveryProblems(bench->Run(failing), states));
  }
  tally.Report();
}

TEST_P(KillSweep, KilledAgainWhileRecoveringThenTheNextRunEndsAsAnUninterruptedOne) {
  Tally tally("kill sweep while recovering, " + GetParam().name);
  sweepKilledWhileRecovering(tally, [&] { return Judge(bench->Run(), *bench, expected); });
  tally.Report();
}

// A recovery cut short by a kill is finished by the next one: what the two
// put back together is judged as after one kill, before anything rewrites it.
TEST_P(KillSweep, KilledAgainWhileRecoveringThenTheNextRunFailingLeavesTheStateBeforeTheKill) {
  const RecoveredStates states = recoveredStates();
  Tally tally("kill sweep while recovering judged after the recovery, " + GetParam().name);
  sweepKilledWhileRecovering(tally, [&] { return recoveryProblems(bench->Run(failing), states); });
  tally.Report();
}

INSTANTIATE_TEST_SUITE_P(Runs, KillSweep,
                         testing::Values(KillSweepCase{"FirstInstallation", Kind::FirstInstallation},
                                         KillSweepCase{"Reinstallation", Kind::Reinstallation},
                                         KillSweepCase{"Upgrade", Kind::Upgrade},
                                         KillSweepCase{"FailingRunPuttingBack", Kind::Restore}),
                         testsupport::CaseName());

}  // namespace
