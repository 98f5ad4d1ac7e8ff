// What a killed run left, damaged, never makes a later run harm the user:
// whatever files the installer keeps in its hidden folders (its journal,
// whatever its format) are cut short and have single bytes changed (set to
// NUL, a bit flipped, set at random), at every length and byte in a full
// sweep, each on a fresh copy of the killed state; the next run and the one
// after must end as an uninterrupted run does, and nothing outside what a run
// may change may change. A plausible user action after a kill (a folder made
// read-only, then writable again) must not stop later runs either.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sweep.h"
#include "testsupport/tables.h"

namespace {

namespace fs = std::filesystem;
using namespace faulttest;
using sequencetest::variant;
using testsupport::ReadFile;

// Samples for CI (FAULT_SWEEP unset), per kept file: truncations and bytes
// changed, spread over the file.
constexpr std::size_t kSampledTruncations = Sample(3, 1);
constexpr std::size_t kSampledByteOffsets = Sample(3, 1);
constexpr std::uint32_t kSeed = 20231213;  // the random bytes are the same in every sweep

// Earlier installations the killed runs start from. Both hold a launcher
// directory of another version, which no run may remove.
enum class Base {
  Upgrade,         // an earlier version's installation
  Reinstallation,  // ...and over it this version's, changed
};

// A run killed at the killAt-th call that changes a file after the first log
// write holding `mark`, or, with beforeMark, killAt calls before that write.
struct KilledState {
  std::string name;
  Base base;
  bool failing;  // the failing variant, which puts things back
  std::string mark;
  std::size_t killAt;
  bool beforeMark = false;
};

// The error box's line, written once what a failing run made is removed and
// what it replaced put back: a kill just before it lands in that work.
inline const std::string kBoxMark = "Launcher Installer Error: ";

void PrintTo(const KilledState& c, std::ostream* os) { *os << c.name; }

const std::vector<KilledState> kKilledStates = {
    {"UpgradeInTheLauncher", Base::Upgrade, false, kInstallingLauncherMark, 12},
    {"UpgradeInTheBootstrapper", Base::Upgrade, false, kInstallingBootstrapperMark, 8},
    {"UpgradeBeforeTheCommit", Base::Upgrade, false, kLauncherfileSavedMark, 1},
    {"UpgradeInTheCommit", Base::Upgrade, false, kLauncherfileSavedMark, 2},
    {"ReinstallationInTheLauncher", Base::Reinstallation, false, kInstallingLauncherMark, 12},
    {"ReinstallationInTheBootstrapper", Base::Reinstallation, false, kInstallingBootstrapperMark, 8},
    {"FailingRunPuttingBack", Base::Reinstallation, true, kBoxMark, 6, true},
    {"FailingRunCleaningUp", Base::Reinstallation, true, kBoxMark, 30, true},
};

// Makes the base in the bench's HOME, saved as "base", and returns the
// installed state an uninterrupted run makes of it.
Strings prepareBase(Workbench& bench, Base base) {
  if (base == Base::Upgrade) {
    InstallEarlier(bench, EarlierVersionInstaller(), LauncherDirOf(bench.at(), kEarlierVersion));
  } else {
    EXPECT_EQ(bench.Run(EarlierVersionInstaller()).exitStatus, 0);
    InstallEarlier(bench, INSTALLER_EXE, bench.at().launcherDir);
  }
  bench.Save("base");
  EXPECT_EQ(bench.Run().exitStatus, 0);
  return InstalledState(bench.at(), OwnHiddenNames::Dropped);
}

// The regular files in every folder of the installer's own under root: what
// a killed run keeps to be undone, whatever it is.
Strings keptFiles(const std::string& root) {
  Strings files;
  for (const std::string& path : OwnHiddenPaths(root)) {
    if (!fs::is_directory(fs::symlink_status(path))) continue;
    for (const auto& entry : fs::directory_iterator(path)) {
      if (fs::is_regular_file(fs::symlink_status(entry.path()))) files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The killed state made from the base, saved under the state's name.
void killFromBase(Workbench& bench, const KilledState& state) {
  bench.Load("base");
  const std::string executable = state.failing ? variant("payload-bad-entries") : INSTALLER_EXE;
  if (!state.beforeMark) {
    const testsupport::TracedRun killed = bench.RunTraced({.killAt = state.killAt, .killAfterMark = state.mark}, executable);
    EXPECT_TRUE(killed.killed) << state.name << " was not killed";
    bench.Save(state.name);
    return;
  }
  // Where the mark comes, from a run that is not killed. How many files the
  // workers of a failing run write before the failure stops them varies from
  // run to run, and with it the calls before the mark: a run that makes
  // fewer than the one measured ends before the kill, or is killed once it
  // has let go of everything it kept, and is tried again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const testsupport::TracedRun whole = bench.RunTraced({.marks = {state.mark}}, executable);
    ASSERT_TRUE(whole.markedAt[0].has_value()) << state.name << ": no " << state.mark;
    // Each attempt a little earlier: the calls that end a run after it has
    // let go of what it kept (the journal, the token and the lock removed)
    // vary with the user running it.
    const std::size_t before = state.killAt + 2 * static_cast<std::size_t>(attempt);
    ASSERT_GT(*whole.markedAt[0], before);
    bench.Load("base");
    const testsupport::TracedRun killed = bench.RunTraced({.killAt = *whole.markedAt[0] - before}, executable);
    if (killed.killed && !keptFiles(bench.home()).empty()) {
      bench.Save(state.name);
      return;
    }
    bench.Load("base");
  }
  ADD_FAILURE() << state.name << " was not killed while it kept something, in 10 attempts";
}

struct Damage {
  std::string description;
  std::size_t length;                  // the file cut to this length...
  std::optional<std::size_t> offset{};  // ...or the byte here...
  std::uint8_t value = 0;              // ...set to this
};

std::string hex(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// The changes made to one kept file, whose content is given.
std::vector<Damage> damagesOf(const std::string& content, const std::string& home, const Locations& at,
                              std::mt19937& random) {
  std::vector<Damage> damages;
  const auto change = [&](std::size_t offset, std::uint8_t value, const std::string& how) {
    const auto original = static_cast<std::uint8_t>(content[offset]);
    if (value == original) return;
    damages.push_back({"byte " + std::to_string(offset) + " (" + hex(original) + ") " + how, content.size(), offset,
                       value});
  };
  for (const std::size_t length : Points(0, content.size() - 1, kSampledTruncations)) {
    damages.push_back({"cut to " + std::to_string(length) + " bytes", length});
  }
  // Each byte changed in one of ten ways in turn: set to NUL, one of its
  // eight bits flipped, or set at random; in CI's sample, each sampled byte
  // set to NUL and changed in one more way.
  for (const std::size_t offset : Points(0, content.size() - 1, kSampledByteOffsets)) {
    const auto original = static_cast<std::uint8_t>(content[offset]);
    const std::vector<std::size_t> ways =
        FullSweep() ? std::vector<std::size_t>{offset % 10} : std::vector<std::size_t>{0, 1 + offset % 9};
    for (const std::size_t way : ways) {
      if (way == 0) {
        change(offset, 0, "set to NUL");
      } else if (way <= 8) {
        const auto bit = static_cast<std::uint8_t>(1u << (way - 1));
        change(offset, original ^ bit, "bit " + std::to_string(way - 1) + " flipped");
      } else {
        std::uint8_t value;
        do value = static_cast<std::uint8_t>(random()); while (value == original);
        change(offset, value, "set to " + hex(value) + " at random");
      }
    }
  }
  // Changes aimed where the harm would be greatest, found by their text, so
  // that any format naming the paths is reached: a path cut short at each
  // folder from "/" down to the installation directory, and the launcher
  // directory's version read as the earlier one's ("2023.13" as "2023.12").
  // (Under AddressSanitizer, CI cuts a path to HOME only.)
  if (const std::size_t start = content.find(at.installDir); start != std::string::npos) {
    for (std::size_t end = start + 1; end <= start + at.installDir.size() && end < content.size(); ++end) {
      const std::string cut = content.substr(start, end - start);
      const bool folderEnds = end == start + at.installDir.size() || content[end] == '/';
      if (folderEnds && (!kSanitized || FullSweep() || cut == home)) {
        change(end, 0, "set to NUL, cutting a path to " + cut);
      }
    }
  }
  const std::string version = "2023.13";
  for (std::size_t found = content.find(version); found != std::string::npos;
       found = content.find(version, found + 1)) {
    const std::size_t offset = found + version.size() - 1;
    change(offset, static_cast<std::uint8_t>(content[offset] ^ 1), "flipped: \"2023.13\" reads \"2023.12\"");
  }
  return damages;
}

void apply(const Damage& damage, const std::string& path) {
  std::string content = ReadFile(path);
  content.resize(damage.length);
  if (damage.offset) content[*damage.offset] = static_cast<char>(damage.value);
  const mode_t mode = testsupport::Mode(path);
  struct stat status;
  ::lstat(path.c_str(), &status);
  testsupport::WriteFile(path, content, mode);
  ::lchown(path.c_str(), status.st_uid, status.st_gid);
}

class JournalDamage : public testing::TestWithParam<KilledState> {};

TEST_P(JournalDamage, TheNextTwoRunsEndAsAnUninterruptedOneAndChangeNothingElse) {
  const KilledState& state = GetParam();
  Workbench bench;
  Expectation expected;
  // A damaged journal may be set aside rather than obeyed; what stays of it
  // is the installer's own hidden names, which the comparison leaves out.
  expected.hidden = OwnHiddenNames::Dropped;
  expected.reference = prepareBase(bench, state.base);
  killFromBase(bench, state);
  ASSERT_FALSE(HasFailure());
  bench.Seal();

  bench.Load(state.name);
  const Strings files = keptFiles(bench.home());
  ASSERT_FALSE(files.empty()) << "the killed run kept nothing";
  std::mt19937 random(kSeed);
  Tally tally("journal damage, " + state.name);
  for (const std::string& file : files) {
    const std::string content = ReadFile(file);
    if (content.empty()) continue;  // nothing to cut or change
    const std::string name = fs::path(file).lexically_relative(bench.home()).string();
    for (const Damage& damage : damagesOf(content, bench.home(), bench.at(), random)) {
      bench.Load(state.name);
      apply(damage, file);
      Strings problems;
      for (const char* which : {"the next run", "the run after"}) {
        for (const std::string& problem : Judge(bench.Run(), bench, expected)) {
          problems.push_back(std::string(which) + ": " + problem);
        }
      }
      tally.Add(name + " (" + std::to_string(content.size()) + " bytes), " + damage.description, problems);
    }
  }
  tally.Report();
}

INSTANTIATE_TEST_SUITE_P(KilledStates, JournalDamage, testing::ValuesIn(kKilledStates), testsupport::CaseName());

// ---------------------------------------------------------------------------
// A kept file changed after a kill

// What a killed run kept beside the files it replaced (its earlier files,
// under reserved names), emptied or given another mode after the kill: it
// is put back with the mode it had when it was kept, or, no longer the file
// it kept, not at all; either way the next two runs end as an uninterrupted
// one, every file with the mode an uninterrupted run leaves.
class KeptFileChanged : public testing::TestWithParam<KilledState> {};

TEST_P(KeptFileChanged, TheNextTwoRunsEndAsAnUninterruptedOne) {
  const KilledState& state = GetParam();
  Workbench bench;
  Expectation expected;
  expected.hidden = OwnHiddenNames::Dropped;
  expected.reference = prepareBase(bench, state.base);
  killFromBase(bench, state);
  ASSERT_FALSE(HasFailure());
  bench.Seal();

  bench.Load(state.name);
  Strings keptBeside;
  for (const std::string& path : OwnHiddenPaths(bench.home())) {
    if (fs::path(path).filename().string().starts_with(".launcher-installer-old-") &&
        fs::is_regular_file(fs::symlink_status(path))) {
      keptBeside.push_back(path);
    }
  }
  ASSERT_FALSE(keptBeside.empty()) << "the killed run kept nothing beside a file";
  Tally tally("kept file changed, " + state.name);
  struct Change {
    std::string description;
    std::function<void(const std::string&)> apply;
  };
  const std::vector<Change> changes = {
      {"emptied", [](const std::string& path) { ::truncate(path.c_str(), 0); }},
      {"mode 000", [](const std::string& path) { ::chmod(path.c_str(), 0); }},
      {"mode 777", [](const std::string& path) { ::chmod(path.c_str(), 0777); }},
  };
  for (const std::string& kept : keptBeside) {
    for (const Change& change : changes) {
      bench.Load(state.name);
      change.apply(kept);
      Strings problems;
      for (const char* which : {"the next run", "the run after"}) {
        for (const std::string& problem : Judge(bench.Run(), bench, expected)) {
          problems.push_back(std::string(which) + ": " + problem);
        }
      }
      tally.Add(fs::path(kept).lexically_relative(bench.home()).string() + " " + change.description, problems);
    }
  }
  tally.Report();
}

INSTANTIATE_TEST_SUITE_P(KilledStates, KeptFileChanged,
                         testing::Values(kKilledStates[2], kKilledStates[3]),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// The token changed after a kill

// The installation directory's token, lost, damaged or replaced after a kill
// (a backup tool, a cleaner, the user): the journal still names the directory
// it was written in, so the next run still undoes the killed run. What a
// failing next run leaves is judged before anything rewrites it: exactly what
// a failing run leaves of the state before the kill (or, once the killed run
// had committed, of its installation), and no hidden name but the folder it
// set aside from the token's name; the run after ends as an uninterrupted one.
class TokenChangedAfterAKill : public testing::TestWithParam<KilledState> {};

TEST_P(TokenChangedAfterAKill, TheNextRunStillUndoesTheKilledOne) {
  const KilledState& state = GetParam();
  Workbench bench;
  Expectation expected;
  expected.reference = prepareBase(bench, state.base);
  const std::string failing = variant("payload-bad-entries");
  bench.Load("base");
  ASSERT_EQ(bench.Run(failing).exitStatus, 0);
  // The hidden names are judged apart, below.
  const Strings before = InstalledState(bench.at(), OwnHiddenNames::Dropped);
  bench.Load("base");
  ASSERT_EQ(bench.Run().exitStatus, 0);
  ASSERT_EQ(bench.Run(failing).exitStatus, 0);
  const Strings committed = InstalledState(bench.at(), OwnHiddenNames::Dropped);
  killFromBase(bench, state);
  ASSERT_FALSE(HasFailure());
  bench.Seal();

  const std::string token = bench.at().installDir + "/.launcher-installer-id";
  struct Change {
    std::string description;
    std::function<void()> apply;
    bool setsAFolderAside = false;
  };
  const auto replaceToken = [token](const std::string& content) {
    ::unlink(token.c_str());
    testsupport::WriteFile(token, content, 0600);
  };
  const std::vector<Change> changes = {
      {"removed", [&] { ::unlink(token.c_str()); }},
      {"cut short", [&] { replaceToken(ReadFile(token).substr(0, 8)); }},
      {"not hexadecimal", [&] { replaceToken("not a token here"); }},
      {"replaced by another token", [&] { replaceToken("0123456789abcdef"); }},
      {"given to another user", [&] { testsupport::ChownToNobody(token); }},
      {"replaced by a link to a copy of it",
       [&] {
         const std::string content = ReadFile(token);
         ::unlink(token.c_str());
         fs::create_symlink(content, token);
       }},
      {"replaced by a pipe",
       [&] {
         ::unlink(token.c_str());
         ::mkfifo(token.c_str(), 0600);
       }},
      {"replaced by a folder",
       [&] {
         ::unlink(token.c_str());
         fs::create_directory(token);
         testsupport::WriteFile(token + "/note", "kept\n", 0600);
       },
       true},
  };
  Tally tally("token changed after a kill, " + state.name);
  for (const Change& change : changes) {
    bench.Load(state.name);
    if (!fs::is_regular_file(fs::symlink_status(token))) {
      tally.Add(change.description, {"the killed run left no token"});
      continue;
    }
    change.apply();
    Strings problems;
    const testsupport::ProcessResult next = bench.Run(failing);
    if (next.exitStatus != 0) problems.push_back("exit status " + std::to_string(next.exitStatus));
    if (const Strings found = InstalledState(bench.at(), OwnHiddenNames::Dropped);
        found != before && found != committed) {
      problems.push_back("the recovery did not put back the state before the kill: " + Difference(before, found));
    }
    Strings left = OwnHiddenPaths(bench.home());
    if (change.setsAFolderAside) {
      const auto setAside = std::find_if(left.begin(), left.end(), [](const std::string& path) {
        return fs::path(path).filename().string().starts_with(".launcher-installer-ignored-") &&
               testsupport::PathExists(path + "/note") && ReadFile(path + "/note") == "kept\n";
      });
      if (setAside == left.end()) {
        problems.push_back("the folder at the token was not set aside whole");
      } else {
        left.erase(setAside);
      }
    }
    if (!left.empty()) problems.push_back("left: " + left.front());
    if (const Strings outside = bench.ChangesOutside(); !outside.empty()) problems.push_back("outside: " + outside.front());
    for (const std::string& problem : Judge(bench.Run(), bench, expected)) problems.push_back("the run after: " + problem);
    tally.Add(change.description, problems);
  }
  tally.Report();
}

INSTANTIATE_TEST_SUITE_P(KilledStates, TokenChangedAfterAKill, testing::ValuesIn(kKilledStates),
                         testsupport::CaseName());

// ---------------------------------------------------------------------------
// A user action after a kill

struct UserActionCase {
  std::string name;
  std::string folder;  // made read-only (0555); {H} HOME, {I} the installation directory, {L} the launcher directory
};

void PrintTo(const UserActionCase& c, std::ostream* os) { *os << c.name; }

class UserActionAfterAKill : public testing::TestWithParam<UserActionCase> {};

std::string lastLogLine(const Locations& at) {
  try {
    const Strings log = sequencetest::logOf(at);
    return log.empty() ? "" : log.back();
  } catch (const std::exception&) {
    return "no log";
  }
}

bool finished(const Locations& at) { return lastLogLine(at) == "INFO Installation finished"; }

// As the user nobody: root ignores modes.
TEST_P(UserActionAfterAKill, OnceUndoneTheNextRunEndsAsAnUninterruptedOne) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can run the installer as the user nobody";
  Tally tally("user action after a kill, " + GetParam().name);
  // CI samples the upgrade's killed states only (under AddressSanitizer, two of them).
  const std::vector<Base> bases =
      FullSweep() ? std::vector<Base>{Base::Upgrade, Base::Reinstallation} : std::vector<Base>{Base::Upgrade};
  for (const Base base : bases) {
    Workbench bench(true);
    const std::string folder = testsupport::Expand(
        GetParam().folder, {{"{I}", bench.at().installDir}, {"{L}", bench.at().launcherDir}, {"{H}", bench.home()}});
    Expectation expected;
    expected.reference = prepareBase(bench, base);
    std::vector<std::string> states;
    for (const KilledState& state : kKilledStates) {
      if (state.base != base || (kSanitized && !FullSweep() && states.size() == 2)) continue;
      killFromBase(bench, state);
      states.push_back(state.name);
    }
    ASSERT_FALSE(HasFailure());
    bench.Seal();

    // Whether a run finishes with the folder read-only when no run was killed
    // before: then a run after a kill must too.
    bench.Load("base");
    bool finishesWithoutAKill = false;
    if (testsupport::PathExists(folder)) {
      const mode_t mode = testsupport::Mode(folder);
      ::chmod(folder.c_str(), 0555);
      finishesWithoutAKill = bench.Run().exitStatus == 0 && finished(bench.at());
      ::chmod(folder.c_str(), mode);
    }

    for (const std::string& state : states) {
      bench.Load(state);
      if (!testsupport::PathExists(folder)) {
        tally.Add("killed " + state + ", with no " + folder + " to make read-only", {});
        continue;
      }
      const mode_t mode = testsupport::Mode(folder);
      ::chmod(folder.c_str(), 0555);
      Strings problems;
      for (const char* which : {"the first run while read-only", "the second run while read-only"}) {
        const testsupport::ProcessResult run = bench.Run();
        if (run.exitStatus != 0) {
          problems.push_back(std::string(which) + " ended with status " + std::to_string(run.exitStatus));
        }
      }
      if (finishesWithoutAKill && !finished(bench.at())) {
        problems.push_back("the second run while read-only did not finish, where a run without the kill does: " +
                           lastLogLine(bench.at()));
      }
      ::chmod(folder.c_str(), mode);
      for (const std::string& problem : Judge(bench.Run(), bench, expected)) {
        problems.push_back("once writable again, the next run: " + problem);
      }
      tally.Add("killed " + state, problems);
    }
  }
  tally.Report();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UserActionAfterAKill,
    testing::Values(UserActionCase{"PatchMetadataKeys", "{I}/.patchinfo/keys"},
                    UserActionCase{"InstallationDirectory", "{I}"},
                    UserActionCase{"PreferencesFolder", "{H}/Library/Preferences/Orvessa"},
                    UserActionCase{"LauncherDirectory", "{L}"}),
    testsupport::CaseName());

}  // namespace
