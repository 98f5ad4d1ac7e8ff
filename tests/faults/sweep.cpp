/*
 * Prepares a HOME for each case of a sweep, runs the installer on it, and turns what the run left
 * into a list of problems. States are saved first, the store is then sealed, and each case loads a
 * state, runs, and passes the result to Judge, whose list goes to a Tally. Load has to precede
 * Judge and ChangesOutside, because it takes the snapshot they compare with. HOME and the store
 * are siblings in one scratch folder, so copying HOME never copies the store.
 */
#include "sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>

namespace faulttest {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kExamples = 3;  // differing lines quoted per problem

// Five lines with a limit of 3 give "a, b, c, ... (5 in all)"; with no more lines than the limit,
// nothing is added.
std::string joined(const Strings& lines, std::size_t limit, const std::string& separator = ", ") {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) text += (i == 0 ? "" : separator) + lines[i];
  if (lines.size() > limit) text += separator + "... (" + std::to_string(lines.size()) + " in all)";
  return text;
}

// Taken by value because set_difference needs both sides sorted and the caller's order must
// survive. Duplicates count: a line twice in `lines` and once in `other` comes out once.
Strings onlyIn(Strings lines, Strings other) {
  std::sort(lines.begin(), lines.end());
  std::sort(other.begin(), other.end());
  Strings difference;
  std::set_difference(lines.begin(), lines.end(), other.begin(), other.end(), std::back_inserter(difference));
  return difference;
}

}  // namespace

bool FullSweep() {
  const char* sweep = std::getenv("FAULT_SWEEP");
  return sweep != nullptr && std::string(sweep) == "full";
}

std::string EarlierVersionInstaller() { return sequencetest::variant("launcher-2023-12"); }

// Version "2023.12" gives the folder launcher-v2.2023.12 under the installation directory.
std::string LauncherDirOf(const Locations& at, const std::string& version) {
  return at.installDir + "/launcher-v2." + version;
}

// The initialisers depend on the members' declaration order: home_ and store_ need scratch_, at_
// needs home_, and sentinels_ needs both home_ and at_.
Workbench::Workbench(bool asNobody, Machine machine)
    : home_(scratch_ / "home"),
      store_(scratch_ / "store"),
      at_(sequencetest::LocationsFor(home_)),
      asNobody_(asNobody),
      machine_(machine),
      sentinels_(testsupport::SentinelsAround(home_, at_)) {
  ::chmod(scratch_.path().c_str(), 0755);  // the user nobody passes through to HOME
  fs::create_directory(store_);
  fs::create_directory(home_);
  if (asNobody_) testsupport::ChownToNobody(home_);
  sentinels_.Plant();
}

// Members go in reverse order, so the read-only bind is released while the scratch folder it lies
// in still exists.
Workbench::~Workbench() = default;

Invocation Workbench::invocation(const std::string& executable) const {
  Invocation run;
  run.executable = executable;
  run.asNobody = asNobody_;
  run.machine = machine_;
  return run;
}

void Workbench::Save(const std::string& name) {
  if (sealed_) throw std::logic_error("the store is sealed");
  testsupport::CopyTree(home_, store_ + "/" + name);
}

void Workbench::Seal() { sealed_ = std::make_unique<testsupport::ReadOnlyBind>(store_); }

namespace {

// Makes `to` hold what `from` holds, as CopyTree would, but keeps the
// directory `kept` and each directory leading to it as the directories they
// are, emptied and filled again: a journal acts only in the directory it was
// written for, so a state copied into a new installation directory would be a
// home folder copied from elsewhere, not the killed run's own.
void restoreKeeping(const std::string& from, const std::string& to, const std::string& kept) {
  // The added slash keeps siblings apart: with `kept` as /h/a/b, both /h and /h/a are on the way,
  // but /h/ab is not. What lies below `kept` is not either, so it is replaced whole.
  const bool onTheWay = to == kept || kept.starts_with(to + "/");
  // symlink_status does not follow links, so a dangling link in the saved state still counts as
  // present and is copied.
  if (!onTheWay || !fs::exists(fs::symlink_status(from))) {
    std::error_code ec;
    fs::remove_all(to, ec);
    if (fs::exists(fs::symlink_status(from))) testsupport::CopyTree(from, to);
    return;
  }
  std::error_code ec;
  // A run may have left nothing here, a file, or a link. A link to a directory is replaced too,
  // since filling it would write to its target.
  if (!fs::is_directory(fs::symlink_status(to))) {
    fs::remove_all(to, ec);
    fs::create_directory(to);
  }
  // Only names the saved state lacks go here; those in both are left to the recursion, which may
  // have to keep them.
  for (const auto& entry : fs::directory_iterator(to)) {
    if (!fs::exists(fs::symlink_status(from + "/" + entry.path().filename().string()))) fs::remove_all(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    restoreKeeping(from + "/" + name, to + "/" + name, kept);
  }
  // Owner and mode come after the contents, as a mode without write permission could stop the
  // filling.
  struct stat status;
  if (::lstat(from.c_str(), &status) == 0) {
    (void)::lchown(to.c_str(), status.st_uid, status.st_gid);
    (void)::chmod(to.c_str(), status.st_mode & 07777);
  }
}

}  // namespace

void Workbench::Load(const std::string& name) {
  // A faulty run may have removed any of it, HOME's folder included.
  std::error_code ec;
  fs::create_directories(scratch_.path(), ec);
  restoreKeeping(store_ + "/" + name, home_, at_.installDir);
  // Planting comes before the snapshot, so that a sentinel put back here is not counted as a
  // change by the next run.
  sentinels_.Plant();
  before_ = sentinels_.Snapshot();
}

Strings Workbench::ChangesOutside() const { return testsupport::Changes(before_, sentinels_.Snapshot()); }

testsupport::ProcessResult Workbench::Run(const std::string& executable) const {
  return testsupport::RunProcess(executable, sequencetest::optionsFor(home_, invocation(executable)));
}

testsupport::TracedRun Workbench::RunTraced(const testsupport::TraceOptions& trace,
                                            const std::string& executable) const {
  return testsupport::RunTraced(executable, sequencetest::optionsFor(home_, invocation(executable)), trace);
}

// The ASSERT leaves only this function, so a caller that must not go on has to check for a fatal
// failure. Ownership is handed over last, to cover the files written here as well.
void InstallEarlier(const std::string& home, const Invocation& run, const std::string& launcherDir) {
  const testsupport::ProcessResult earlier = sequencetest::runInstaller(home, run);
  ASSERT_EQ(earlier.exitStatus, 0) << earlier.err;
  const std::string installDir = sequencetest::LocationsFor(home).installDir;
  testsupport::WriteFile(launcherDir + "/from the earlier build.txt", "earlier\n", 0600);
  testsupport::WriteFile(installDir + "/bootstrapper", "earlier bootstrapper build\n", 0700);
  testsupport::WriteFile(installDir + "/LICENSE.txt", "earlier licence\n", 0600);
  if (run.asNobody) testsupport::ChownToNobody(installDir);
}

std::string Difference(const Strings& expected, const Strings& found) {
  return "missing [" + joined(onlyIn(expected, found), kExamples) + "], not expected [" +
         joined(onlyIn(found, expected), kExamples) + "]";
}

// Each check adds to the list instead of returning, so one case can show several problems at once.
Strings Judge(const testsupport::ProcessResult& run, const Workbench& bench, const Expectation& expected) {
  Strings problems;
  if (run.exitStatus != 0) {
    // Only the first line of the error output is quoted; without a newline, find gives npos and
    // substr takes it all.
    problems.push_back("exit status " + std::to_string(run.exitStatus) +
                       (run.err.empty() ? "" : " (" + run.err.substr(0, run.err.find('\n')) + ")"));
  }
  // An exception while reading the log becomes a problem of the case, and the checks below still
  // run.
  try {
    const Strings log = sequencetest::logOf(bench.at());
    if (log.empty() || log.back() != "INFO Installation finished") {
      problems.push_back("the log ends with \"" + (log.empty() ? std::string() : log.back()) + "\"");
    }
  } catch (const std::exception&) {
    problems.push_back("no log");
  }
  const Strings state = InstalledState(bench.at(), expected.hidden);
  // The comparison is by position, so both states must list their lines in the same order.
  if (state != expected.reference) {
    problems.push_back("the installation is not an uninterrupted run's: " + Difference(expected.reference, state));
  }
  if (expected.hidden == OwnHiddenNames::Kept) {
    if (const Strings left = OwnHiddenPaths(bench.home()); !left.empty()) {
      problems.push_back("left behind: " + joined(left, kExamples));
    }
  }
  if (Strings changes = bench.ChangesOutside(); !changes.empty()) {
    // Those nearest "/" first: the farthest reach of the harm.
    const auto depth = [](const std::string& change) { return std::count(change.begin(), change.end(), '/'); };
    // Only the first kExamples changes are quoted, so the order decides which are seen. Fewer
    // slashes come first, and the stable sort keeps ties as they were.
    std::stable_sort(changes.begin(), changes.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
    problems.push_back("outside what a run may change: " + joined(changes, kExamples));
  }
  return problems;
}

// An inverted range or a zero count gives no points; the check also keeps the unsigned subtraction
// below from wrapping.
std::vector<std::size_t> Spread(std::size_t first, std::size_t last, std::size_t count) {
  std::vector<std::size_t> points;
  if (last < first || count == 0) return points;
  const std::size_t span = last - first;
  if (span + 1 <= count) {
    for (std::size_t point = first; point <= last; ++point) points.push_back(point);
  } else if (count == 1) {
    // A single point is the middle one; the formula below would divide by zero here.
    points.push_back(first + span / 2);
  } else {
    // Adding half the divisor rounds to the nearest point: 10 to 20 with a count of 4 gives 10,
    // 13, 17, 20. The span is at least `count` here, so no point repeats.
    for (std::size_t i = 0; i < count; ++i) points.push_back(first + (i * span + (count - 1) / 2) / (count - 1));
  }
  return points;
}

std::vector<std::size_t> Points(std::size_t first, std::size_t last, std::size_t sample) {
  // The range is checked before its size is computed, which would wrap if inverted; Spread then
  // returns nothing.
  return Spread(first, last, FullSweep() && last >= first ? last - first + 1 : sample);
}

// A full sweep also prints each failure at once, with its problems uncut, since Report quotes only
// the first five.
void Tally::Add(const std::string& caseName, const Strings& problems) {
  ++cases_;
  if (problems.empty()) return;
  failures_.push_back(caseName + ": " + joined(problems, problems.size(), "; "));
  if (FullSweep()) std::printf("[ FAILED   ] %s: %s\n", sweep_.c_str(), failures_.back().c_str());
}

void Tally::Report() const {
  std::printf("[ SWEEP    ] %s: %zu cases, %zu failed\n", sweep_.c_str(), cases_, failures_.size());
  std::fflush(stdout);
  // ADD_FAILURE is not fatal, so the test goes on after the report.
  if (!failures_.empty()) {
    ADD_FAILURE() << sweep_ << ": " << failures_.size() << " of " << cases_ << " cases failed; the first:\n"
                  << joined(failures_, 5, "\n");
  }
}

}  // namespace faulttest
