// The tracer that places the kill sweeps' kills: it counts the calls that
// change files across threads and child processes, and a kill at the n-th
// leaves exactly what the calls before it made.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"
#include "testsupport/trace.h"

namespace {

using testsupport::PathExists;
using testsupport::ScratchDir;

// The probe's calls that change files, in order: for each of its files an
// openat that creates it and a write of "made N" (standard output is a file).
constexpr std::size_t kProbeCalls = 8;

testsupport::RunOptions probeOptions(const ScratchDir& scratch) {
  testsupport::RunOptions options;
  options.args = {scratch.path()};
  return options;
}

std::vector<bool> madeFiles(const ScratchDir& scratch) {
  std::vector<bool> made;
  for (int n = 1; n <= 4; ++n) made.push_back(PathExists(scratch / std::to_string(n)));
  return made;
}

TEST(Tracer, CountsTheCallsThatChangeFilesInEveryThreadAndChild) {
  const ScratchDir scratch;
  const testsupport::TracedRun run =
      testsupport::RunTraced(TRACE_PROBE, probeOptions(scratch), {.marks = {"made 2", "made 4", "never made"}});
  EXPECT_EQ(run.process.exitStatus, 0) << run.process.err;
  EXPECT_EQ(run.process.out, "made 1\nmade 2\nmade 3\nmade 4\n");
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.counted, kProbeCalls);
  EXPECT_EQ(run.markedAt, (std::vector<std::optional<std::size_t>>{4, 8, std::nullopt}));
  EXPECT_EQ(madeFiles(scratch), (std::vector<bool>{true, true, true, true}));

  const testsupport::TracedRun all =
      testsupport::RunTraced(TRACE_PROBE, probeOptions(ScratchDir()), {.counted = testsupport::CountedCalls::All});
  EXPECT_GT(all.counted, run.counted) << "loading, mapping and thread calls change no file";
}

struct KillCase {
  std::string name;
  std::size_t killAt;
  std::optional<std::string> afterMark;
  std::vector<bool> made;  // which of the probe's files exist after the kill
  std::string killedAt;    // the call, with {S} for the scratch folder
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class TracerKill : public testing::TestWithParam<KillCase> {};

TEST_P(TracerKill, LeavesWhatTheCallsBeforeItMade) {
  const KillCase& c = GetParam();
  const ScratchDir scratch;
  const testsupport::TracedRun run = testsupport::RunTraced(
      TRACE_PROBE, probeOptions(scratch), {.killAt = c.killAt, .killAfterMark = c.afterMark});
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.process.exitStatus, 128 + SIGKILL);
  EXPECT_EQ(run.killedAt, testsupport::Expand(c.killedAt, {{"{S}", scratch.path()}}));
  EXPECT_EQ(madeFiles(scratch), c.made);
}

INSTANTIATE_TEST_SUITE_P(
    Points, TracerKill,
    testing::Values(KillCase{"AtTheFirstCall", 1, std::nullopt, {false, false, false, false}, "openat({S}/1)"},
                    KillCase{"InTheThread", 3, std::nullopt, {true, false, false, false}, "openat({S}/2)"},
                    KillCase{"AfterTheThreadsWrite", 5, std::nullopt, {true, true, false, false}, "openat({S}/3)"},
                    KillCase{"InTheChildProcess", 6, std::nullopt, {true, true, true, false}, "write"},
                    KillCase{"AtTheLastCall", 8, std::nullopt, {true, true, true, true}, "write"},
                    KillCase{"FirstCallAfterAMark", 1, "made 2", {true, true, false, false}, "openat({S}/3)"},
                    KillCase{"ThirdCallAfterAMark", 3, "made 2", {true, true, true, false}, "openat({S}/4)"}),
    testsupport::CaseName());

}  // namespace
