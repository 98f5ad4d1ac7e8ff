// Whole-process tests of the installer's log: the built executable runs with a
// scratch HOME, and its standard output, log files and exit status are compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup_files.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

using namespace std::chrono;
using testsupport::PathExists;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::RunProcess;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// The first line of every run. The platform pair is the one this machine reports.
const std::string kOsMessage = "Operating system info. os: darwin, arch: amd64";
const std::string kAfterTime = " [main] [INFO]\x1b[0m " + kOsMessage + "\n";
const size_t kOsLineSize = 19 + kAfterTime.size();
const std::string kLogsDir = "Library/Preferences/Orvessa/launcher-v2/logs";
const std::string kLogFile = kLogsDir + "/launcher-installer.log";
constexpr uint64_t kLimit = 1048576;

// Whether text is exactly `lines` OS lines: time, then the fixed rest.
bool isOsLines(const std::string& text, size_t lines = 1) {
  if (text.size() != lines * kOsLineSize) return false;
  for (size_t i = 0; i < lines; ++i) {
    const std::string line = text.substr(i * kOsLineSize, kOsLineSize);
    for (size_t k = 0; k < 19; ++k) {
      const char expected = std::string_view("0000-00-00 00:00:00")[k];
      if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(line[k])) : line[k] != expected)
        return false;
    }
    if (line.substr(19) != kAfterTime) return false;
  }
  return true;
}

// Unless a test passes arguments of its own, the installer runs with -v: the
// version request writes the first log line and then ends, so the log holds
// exactly that line and nothing is installed.
const std::string kVersionLine = "Launcher 2023.13\n";

ProcessResult runInstaller(RunOptions options, const std::string& executable = INSTALLER_EXE) {
  if (options.args.empty()) options.args = {"-v"};
  return RunProcess(executable, options);
}

// Standard output of a -v run whose log goes there: the OS line, then the version line.
bool isOsLineThenVersion(const std::string& out) {
  return out.size() > kOsLineSize && isOsLines(out.substr(0, kOsLineSize)) &&
         out.substr(kOsLineSize) == kVersionLine;
}

RunOptions withHome(const std::string& home) {
  RunOptions options;
  options.env = {{"HOME", home}};
  return options;
}

enum class Home { Scratch, Unset, Empty };

struct DestinationCase {
  std::string name;
  std::optional<std::string> debugSwitch;
  Home home;
  bool toFile;
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class LogDestinationTest : public testing::TestWithParam<DestinationCase> {};

TEST_P(LogDestinationTest, SwitchAndHomeDecideWhereTheLineGoes) {
  const DestinationCase& c = GetParam();
  const ScratchDir home;
  RunOptions options;
  if (c.home == Home::Scratch) options.env["HOME"] = home.path();
  if (c.home == Home::Empty) options.env["HOME"] = "";
  if (c.debugSwitch) options.env["INSTALLER_DEBUG"] = *c.debugSwitch;
  const ProcessResult result = runInstaller(options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  if (c.toFile) {
    EXPECT_EQ(result.out, kVersionLine);
    EXPECT_TRUE(isOsLines(ReadFile(home / kLogFile)));
  } else {
    EXPECT_TRUE(isOsLineThenVersion(result.out)) << result.out;
    EXPECT_FALSE(PathExists(home / "Library"));  // not even the directory is made
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, LogDestinationTest,
                         testing::Values(DestinationCase{"SwitchUnset", std::nullopt, Home::Scratch, true},
                                         DestinationCase{"Switch1", "1", Home::Scratch, false},
                                         DestinationCase{"Switch_t", "t", Home::Scratch, false},
                                         DestinationCase{"SwitchTrue", "True", Home::Scratch, false},
                                         DestinationCase{"SwitchYes", "yes", Home::Scratch, true},
                                         DestinationCase{"Switch1WithBlank", "1 ", Home::Scratch, true},
                                         DestinationCase{"SwitchTRue", "TRue", Home::Scratch, true},
                                         DestinationCase{"SwitchEmpty", "", Home::Scratch, true},
                                         DestinationCase{"HomeUnset", std::nullopt, Home::Unset, false},
                                         DestinationCase{"HomeEmpty", std::nullopt, Home::Empty, false},
                                         DestinationCase{"HomeUnsetSwitch1", "1", Home::Unset, false}),
                         testsupport::CaseName());

struct UnusableDirectoryCase {
  std::string name;
  std::function<void(const ScratchDir& home)> prepare;
  bool asNobody;
};

void PrintTo(const UnusableDirectoryCase& c, std::ostream* os) { *os << c.name; }

class UnusableLogDirectoryTest : public testing::TestWithParam<UnusableDirectoryCase> {};

TEST_P(UnusableLogDirectoryTest, SaysSoThenLogsToStandardOutput) {
  if (GetParam().asNobody && !testsupport::RunningAsRoot()) {
    GTEST_SKIP() << "only root can run the installer as the user nobody";
  }
  const ScratchDir home;
  GetParam().prepare(home);
  RunOptions options = withHome(home.path());
  options.asNobody = GetParam().asNobody;
  const ProcessResult result = runInstaller(options);
  const std::string notice = "Failed to create " + home / kLogsDir + " to store logs in, using Stdout\n";
  ASSERT_TRUE(result.out.starts_with(notice)) << result.out;
  EXPECT_TRUE(isOsLineThenVersion(result.out.substr(notice.size()))) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnusableLogDirectoryTest,
    testing::Values(
        UnusableDirectoryCase{"FileNamedLogs",
                              [](const ScratchDir& home) { WriteFile(home / kLogsDir, "x"); }, false},
        UnusableDirectoryCase{"FileNamedPreferences",
                              [](const ScratchDir& home) { WriteFile(home / "Library/Preferences", "x"); },
                              false},
        UnusableDirectoryCase{"HomeNotWritable",
                              [](const ScratchDir& home) { ::chmod(home.path().c_str(), 0555); }, true}),
    testsupport::CaseName());

struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  bool debugging;
  int exitStatus;
  std::string outAfterLog;  // standard output after the log's line, if the log goes there
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class FirstLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(FirstLineTest, IsWrittenBeforeTheCommandLineIsRead) {
  const CommandLineCase& c = GetParam();
  const ScratchDir home;
  RunOptions options = withHome(home.path());
  options.args = c.args;
  if (c.debugging) options.env["INSTALLER_DEBUG"] = "1";
  const ProcessResult result = runInstaller(options);
  EXPECT_EQ(result.exitStatus, c.exitStatus);
  if (c.debugging) {
    ASSERT_GE(result.out.size(), kOsLineSize);
    EXPECT_TRUE(isOsLines(result.out.substr(0, kOsLineSize))) << result.out;
    EXPECT_EQ(result.out.substr(kOsLineSize), c.outAfterLog);
  } else {
    EXPECT_EQ(result.out, c.outAfterLog);
    EXPECT_TRUE(isOsLines(ReadFile(home / kLogFile)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, FirstLineTest,
    testing::Values(CommandLineCase{"VersionToFile", {"-v"}, false, 0, "Launcher 2023.13\n"},
                    CommandLineCase{"VersionToStdout", {"-version"}, true, 0, "Launcher 2023.13\n"},
                    CommandLineCase{"HelpToFile", {"-h"}, false, 2, ""},
                    CommandLineCase{"BadOptionToStdout", {"-x"}, true, 2, ""}),
    testsupport::CaseName());

// The zone's own time, as the installer reads TZ; the conversion itself, for
// zones on either side of UTC and across a day, is LocalTimeTest's
// (tests/applog).
TEST(InstallerLogTest, LineTimeIsLocalTimeOfTheZone) {
  const ScratchDir home;
  RunOptions options = withHome(home.path());
  options.env["TZ"] = "<+0530>-5:30";
  constexpr int kOffsetSeconds = 19800;  // east of UTC
  // The system clock, as the log reads it: time() may read a coarser clock
  // that lags a few milliseconds behind, a whole second at a second's edge.
  const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const std::time_t before = now();
  ASSERT_EQ(runInstaller(options).exitStatus, 0);
  const std::time_t after = now();
  const std::string line = ReadFile(home / kLogFile);
  ASSERT_TRUE(isOsLines(line));
  std::tm fields{};
  ASSERT_EQ(std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                        &fields.tm_hour, &fields.tm_min, &fields.tm_sec),
            6);
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const std::time_t shown = ::timegm(&fields);  // the wall-clock time written, read as if UTC
  EXPECT_GE(shown, before + kOffsetSeconds) << line;
  EXPECT_LE(shown, after + kOffsetSeconds) << line;
}

// The installer's first line brings a file left by earlier runs to the limit:
// it is moved aside under a backup name of this moment (UTC) and the line
// starts a new file with the old one's mode. Where exactly the limit lies,
// either side of it, is InstallerLimitTest's (tests/applog).
TEST(InstallerLogTest, FirstLineThatBringsTheFileToTheLimitRotatesIt) {
  const ScratchDir home;
  const std::string oldContent(kLimit - kOsLineSize, 'o');
  WriteFile(home / kLogFile, oldContent, 0600);
  const auto before = floor<milliseconds>(system_clock::now());
  const ProcessResult result = runInstaller(withHome(home.path()));
  const auto after = system_clock::now();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, kVersionLine);

  std::vector<std::string> tree = testsupport::ListTree(home / kLogsDir);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[1], "f 0600 launcher-installer.log");  // the predecessor's bits
  const std::string backupEntry = tree[0];              // "f 0600 launcher-installer-<time>.log"
  ASSERT_TRUE(backupEntry.starts_with("f 0600 launcher-installer-") && backupEntry.ends_with(".log"))
      << backupEntry;
  const std::string backupName = backupEntry.substr(7);
  const std::optional<applog::TimePoint> rotatedAt =
      applog::ParseBackupTime(backupName.substr(19, backupName.size() - 19 - 4));
  ASSERT_TRUE(rotatedAt) << backupName;
  EXPECT_GE(*rotatedAt, before);  // UTC, to the millisecond
  EXPECT_LE(*rotatedAt, after);
  EXPECT_EQ(ReadFile(home / kLogsDir + "/" + backupName), oldContent);
  EXPECT_TRUE(isOsLines(ReadFile(home / kLogFile)));
}

TEST(InstallerLogTest, LaterRunsAppend) {
  const ScratchDir home;
  for (int run = 0; run < 3; ++run) ASSERT_EQ(runInstaller(withHome(home.path())).exitStatus, 0);
  EXPECT_TRUE(isOsLines(ReadFile(home / kLogFile), 3));
}

// Every folder on the way to the log is the logger's to make: under a mask
// that tells the two apart, folders are asked for with 0777 and the file with
// 0644. The other masks are GetBackendTest's (tests/applog).
TEST(InstallerLogTest, FoldersAndFileFollowTheMask) {
  const ScratchDir home;
  RunOptions options = withHome(home.path());
  options.umask = 002;
  ASSERT_EQ(runInstaller(options).exitStatus, 0);
  const std::string d = "d 0775 ";
  EXPECT_EQ(testsupport::ListTree(home.path()),
            (std::vector<std::string>{d + "Library", d + "Library/Preferences", d + "Library/Preferences/Orvessa",
                                      d + "Library/Preferences/Orvessa/launcher-v2", d + kLogsDir,
                                      "f 0644 " + kLogFile}));
}

TEST(InstallerLogTest, NonProductionBuildHasItsOwnLogFile) {
  const ScratchDir home;
  const ProcessResult result = runInstaller(
      withHome(home.path()), std::string(INSTALLER_VARIANTS_DIR) + "/env-dev/launcher-installer");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(testsupport::ListTree(home / kLogsDir),
            std::vector<std::string>{"f 0644 launcher-installer-dev.log"});
}

TEST(InstallerLogTest, FileTheUserCannotAppendToIsMovedAside) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can run the installer as the user nobody";
  const ScratchDir home;
  WriteFile(home / kLogFile, "earlier run\n", 0444);
  testsupport::ChownToNobody(home.path());
  RunOptions options = withHome(home.path());
  options.asNobody = true;
  const ProcessResult result = runInstaller(options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, kVersionLine);
  const std::vector<std::string> tree = testsupport::ListTree(home / kLogsDir);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[1], "f 0444 launcher-installer.log");
  EXPECT_EQ(ReadFile(home / kLogsDir + "/" + tree[0].substr(7)), "earlier run\n");
  EXPECT_TRUE(isOsLines(ReadFile(home / kLogFile)));
}

std::string backupNamed(system_clock::duration age, const std::string& stem = "launcher-installer") {
  return applog::BackupFileName({"", stem, ".log"}, system_clock::now() - age);
}

// The pass runs beside the installer and may be cut off when it ends, so the
// installer runs until one pass has finished; no run may touch anything else.
// The installer's own rules and names reach the pass: two backups kept, none
// older than 30 days, another environment's left alone. Which names the pass
// takes for backups and how it judges them is CleanupPassTest's (tests/applog).
TEST(InstallerLogTest, CleanupPassKeepsTwoRecentBackupsAndAnotherEnvironments) {
  const ScratchDir home;
  const std::string logs = home / kLogsDir;
  const std::string keep5 = backupNamed(days(5));
  const std::string keep10 = backupNamed(days(10));
  const std::string drop20 = backupNamed(days(20));
  const std::string drop40 = backupNamed(days(40));
  const std::vector<std::string> decoys = {backupNamed(days(40), "launcher-installer-dev")};
  for (const std::string& name : {keep5, keep10, drop20, drop40}) WriteFile(logs + "/" + name, "");
  for (const std::string& name : decoys) WriteFile(logs + "/" + name, "");

  const auto deadline = steady_clock::now() + seconds(60);
  int runs = 0;
  while ((PathExists(logs + "/" + drop20) || PathExists(logs + "/" + drop40)) &&
         steady_clock::now() < deadline) {
    const ProcessResult result = runInstaller(withHome(home.path()));
    ASSERT_EQ(result.exitStatus, 0);
    ASSERT_EQ(result.err, "");
    ++runs;
  }
  std::vector<std::string> expected = {"f 0644 launcher-installer.log", "f 0644 " + keep5, "f 0644 " + keep10};
  for (const std::string& decoy : decoys) expected.push_back("f 0644 " + decoy);
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return a.substr(7) < b.substr(7); });
  EXPECT_EQ(testsupport::ListTree(logs), expected) << runs << " runs";
  EXPECT_TRUE(isOsLines(ReadFile(home / kLogFile), static_cast<size_t>(runs)));
}

// What happened in a directory while an inotify watch was on it.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& directory)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch_(::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_DELETE | IN_ONLYDIR)) {}
  ~DirectoryWatch() { ::close(fd_); }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool Watching() const { return fd_ >= 0 && watch_ >= 0; }

  // Takes the events so far: how often the directory itself was opened (a
  // listing) and how many entries were removed.
  std::pair<int, int> OpensAndRemovals() {
    int opens = 0;
    int removals = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_OPEN) != 0 && event->len == 0) ++opens;
        if ((event->mask & IN_DELETE) != 0) ++removals;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return {opens, removals};
  }

 private:
  int fd_;
  int watch_;
};

int countEntries(const std::string& directory) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(directory), {}));
}

// The installer never waits for its clean-up pass: it ends while the pass it
// started is still at work on a directory of many old backups (a pass that
// finished would leave none of them), and it takes less time than that pass
// needs, measured here on the same backups.
TEST(InstallerLogTest, EndsPromptlyWhileAPassIsRunning) {
  const ScratchDir home;
  const std::string logs = home / kLogsDir;
  constexpr int kOldBackups = 20000;
  const applog::BackupNaming naming{"", "launcher-installer", ".log"};
  const auto old = system_clock::now() - days(40);
  for (int i = 0; i < kOldBackups; ++i) {
    WriteFile(logs + "/" + applog::BackupFileName(naming, old - milliseconds(i)), "");
  }
  WriteFile(home / kLogFile, "");
  ASSERT_EQ(countEntries(logs), kOldBackups + 1);

  // The time a whole pass takes over as many backups, on the same disk.
  const ScratchDir copy;
  for (int i = 0; i < kOldBackups; ++i) WriteFile(copy / applog::BackupFileName(naming, old - milliseconds(i)), "");
  const int copyFd = ::open(copy.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(copyFd, 0);
  const auto passStart = steady_clock::now();
  applog::RunBackupCleanup(copyFd, {copy.path(), "launcher-installer", ".log"}, {.maxBackups = 2, .maxAge = days(30)},
                           system_clock::now());
  const auto wholePass = steady_clock::now() - passStart;
  ::close(copyFd);
  ASSERT_EQ(countEntries(copy.path()), 0);

  DirectoryWatch watch(logs);
  ASSERT_TRUE(watch.Watching());
  // The pass starts beside the installer's first line; a run may end before
  // its worker has even listed the directory, so the installer runs until
  // one run has been seen to end during a pass.
  bool endedDuringAPass = false;
  const auto deadline = steady_clock::now() + seconds(60);
  for (int run = 1; !endedDuringAPass && steady_clock::now() < deadline; ++run) {
    const auto runStart = steady_clock::now();
    const ProcessResult result = runInstaller(withHome(home.path()));
    const auto runTime = steady_clock::now() - runStart;
    ASSERT_EQ(result.exitStatus, 0);
    ASSERT_EQ(result.out, kVersionLine);
    ASSERT_EQ(result.err, "");  // a sanitizer's report would land here
    ASSERT_TRUE(isOsLines(ReadFile(home / kLogFile), static_cast<size_t>(run)));

    const auto [opens, removals] = watch.OpensAndRemovals();
    const int backupsLeft = countEntries(logs) - 1;  // the live log file aside
    (void)watch.OpensAndRemovals();                  // the listing just made here
    ASSERT_GT(backupsLeft, 0) << "run " << run << " ended after its pass had removed every old backup";
    EXPECT_LT(runTime, wholePass) << "run " << run << " took as long as a whole pass";
    endedDuringAPass = opens > 0;
    if (endedDuringAPass) {
      std::printf("run %d: %.1f ms, %d backups removed and %d left when it ended; a whole pass takes %.1f ms\n", run,
                  duration<double, std::milli>(runTime).count(), removals, backupsLeft,
                  duration<double, std::milli>(wholePass).count());
    }
  }
  EXPECT_TRUE(endedDuringAPass) << "no run was seen to end while its pass was listing or removing backups";
}

}  // namespace
