// The size-rotated log file: both size boundaries, backup names, modes and
// recovery, with small limits and a controlled clock where that shows a rule.
#include "rotating_log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "test_clock.h"
#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

using applog::RotatingLogFile;
using applog::RotationSettings;
using applogtest::kFixedTime;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;
using namespace std::chrono;

constexpr uint64_t kSmallLimit = 100;
constexpr uint64_t kInstallerLimit = 1048576;

// At most two backups survive a clean-up pass. The boundary cases below expect two at the most, so
// a pass running meanwhile finds none to remove by count.
RotationSettings smallSettings(applog::Clock clock) {
  return {.maxSizeBytes = kSmallLimit,
          .retention = {.maxBackups = 2, .maxAge = days(30)},
          .clock = std::move(clock)};
}

// A line of `size` bytes, newline included, made of one repeated letter.
std::string lineOf(size_t size, char letter) {
  // `size` must be at least 1: with 0 the unsigned subtraction would wrap round to a huge length.
  std::string line(size - 1, letter);
  line += '\n';
  return line;
}

// The files of a log directory: name to size.
std::map<std::string, uint64_t> filesIn(const std::string& directory) {
  std::map<std::string, uint64_t> files;
  for (const std::string& entry : testsupport::ListTree(directory)) {
    // Type, mode and the two spaces fill seven characters, so the name starts at offset 7.
    const std::string name = entry.substr(7);  // "f 0644 name"
    struct stat st;
    ::stat((directory + "/" + name).c_str(), &st);
    files[name] = static_cast<uint64_t>(st.st_size);
  }
  return files;
}

// An absent existingSize and a size of 0 are different starts: with no file, a line of 100 bytes
// is simply written, while an empty file is first rotated into a backup of 0 bytes.
struct BoundaryCase {
  std::string name;
  std::optional<uint64_t> existingSize;  // a log file left by an earlier run
  std::vector<size_t> lines;             // sizes of the lines written, in order
  uint64_t liveSize;
  std::vector<uint64_t> backupSizes;  // oldest first
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class RotationBoundaryTest : public testing::TestWithParam<BoundaryCase> {};

TEST_P(RotationBoundaryTest, RotatesExactlyAtTheBoundary) {
  const BoundaryCase& c = GetParam();
  const ScratchDir dir;
  const std::string path = dir / "logs/app.log";
  if (c.existingSize) WriteFile(path, std::string(*c.existingSize, 'o'));
  // A stepping clock gives every backup its own name, in rotation order.
  RotatingLogFile file(path, smallSettings(applogtest::SteppingClock(kFixedTime)));
  char letter = 'a';
  // The result is ignored because a line over the limit is meant to return an error; the sizes
  // afterwards decide the test. Each line gets the next letter.
  for (size_t size : c.lines) (void)file.Write(lineOf(size, letter++));

  std::map<std::string, uint64_t> files = filesIn(dir / "logs");
  // operator[] adds a missing name with size 0, so an absent live file shows up as a size
  // mismatch.
  EXPECT_EQ(files["app.log"], c.liveSize);
  files.erase("app.log");
  std::vector<uint64_t> backupSizes;
  for (const auto& [name, size] : files) backupSizes.push_back(size);  // names sort by time
  EXPECT_EQ(backupSizes, c.backupSizes);
}

// The limit is judged differently on opening and while open. On opening an existing file, reaching
// 100 rotates: 90 + 10 does, 89 + 10 = 99 does not. Once open, only passing 100 rotates: 60 + 40
// is appended, 60 + 41 is not. A line of 101 bytes is dropped without touching the file, so 10 and
// 5 still add up to 15.
INSTANTIATE_TEST_SUITE_P(
    Limit100, RotationBoundaryTest,
    testing::Values(BoundaryCase{"OpeningFileThatReachesLimitRotates", 90, {10}, 10, {90}},
                    BoundaryCase{"OpeningFileBelowLimitAppends", 89, {10}, 99, {}},
                    BoundaryCase{"OpeningEmptyFileWithLineOfLimitRotates", 0, {100}, 100, {0}},
                    BoundaryCase{"OpenFileFilledExactlyAppends", std::nullopt, {60, 40}, 100, {}},
                    BoundaryCase{"OpenFilePassedRotates", std::nullopt, {60, 41}, 41, {60}},
                    BoundaryCase{"LineOfLimitIntoNewFileIsWritten", std::nullopt, {100}, 100, {}},
                    BoundaryCase{"LineOfLimitAfterAnyByteRotates", std::nullopt, {1, 100}, 100, {1}},
                    BoundaryCase{"LongerLineIsDroppedWhole", std::nullopt, {10, 101, 5}, 15, {}},
                    BoundaryCase{"EveryRotationMakesABackup", std::nullopt, {60, 60, 60}, 60, {60, 60}}),
    testsupport::CaseName());

// The installer's own limit, as getBackend sets it.
class InstallerLimitTest : public testing::TestWithParam<BoundaryCase> {};

TEST_P(InstallerLimitTest, RotatesAtOneMebibyte) {
  const BoundaryCase& c = GetParam();
  const ScratchDir dir;
  const std::string path = dir / "logs/launcher-installer.log";
  if (c.existingSize) WriteFile(path, std::string(*c.existingSize, 'o'));
  // Goes through getBackend so that its own limit is tested and not one chosen here. No case
  // rotates more than once, so a stepping clock is not needed to keep backups in order.
  std::unique_ptr<applog::Sink> sink = applog::getBackend(path);
  auto* file = dynamic_cast<RotatingLogFile*>(sink.get());
  ASSERT_NE(file, nullptr);
  char letter = 'a';
  for (size_t size : c.lines) (void)file->Write(lineOf(size, letter++));
  std::map<std::string, uint64_t> files = filesIn(dir / "logs");
  EXPECT_EQ(files["launcher-installer.log"], c.liveSize);
  files.erase("launcher-installer.log");
  std::vector<uint64_t> backupSizes;
  for (const auto& [name, size] : files) backupSizes.push_back(size);
  EXPECT_EQ(backupSizes, c.backupSizes);
}

// The same two rules at 1048576 bytes: an existing 1048000 plus 576 reaches the limit and rotates
// on opening, while 575 stops at 1048575 and is appended. In a file already open, 1048000 plus 576
// fits exactly, and one more byte rotates.
INSTANTIATE_TEST_SUITE_P(
    OneMebibyte, InstallerLimitTest,
    testing::Values(
        BoundaryCase{"Existing1048000First600Rotates", 1048000, {600}, 600, {1048000}},
        BoundaryCase{"Existing1048000First576Rotates", 1048000, {576}, 576, {1048000}},
        BoundaryCase{"Existing1048000First575Appends", 1048000, {575}, 1048575, {}},
        BoundaryCase{"ExistingFullRotates", kInstallerLimit, {100}, 100, {kInstallerLimit}},
        BoundaryCase{
            "OpenFileReachesLimitWithoutRotation", std::nullopt, {1048000, 576}, kInstallerLimit, {}},
        BoundaryCase{"OpenFileFullThenOneByteRotates", std::nullopt, {1048000, 576, 1}, 1, {kInstallerLimit}},
        BoundaryCase{"LineOfLimitIsWritten", std::nullopt, {kInstallerLimit}, kInstallerLimit, {}},
        BoundaryCase{"LineOfLimitPlusOneIsDropped", std::nullopt, {kInstallerLimit + 1, 10}, 10, {}}),
    testsupport::CaseName());

TEST(RotatingLogFileTest, TooLongFirstLineOpensNothingAndSignalsNothing) {
  const ScratchDir dir;
  RotatingLogFile file(dir / "logs/app.log", smallSettings(applog::SystemClock));
  // A true value is an error. The length is checked before anything else happens, so neither the
  // directory nor the worker exists afterwards, and the object can still take a line that fits.
  EXPECT_TRUE(file.Write(lineOf(kSmallLimit + 1, 'x')));
  EXPECT_FALSE(PathExists(dir / "logs"));
  EXPECT_FALSE(file.CleanupStarted());
  EXPECT_FALSE(file.Write("fits\n"));
  EXPECT_TRUE(file.CleanupStarted());
  EXPECT_EQ(ReadFile(dir / "logs/app.log"), "fits\n");
}

TEST(RotatingLogFileTest, BackupNameIsUtcWithTruncatedMilliseconds) {
  const ScratchDir dir;
  const std::string path = dir / "logs/launcher-installer.log";
  // The nine bytes of "new line\n" bring the 95 to 104, past the limit of 100, so the first write
  // rotates this file.
  WriteFile(path, std::string(95, 'o'));
  // 09:15:42.123987 UTC, read on a machine whose zone is far from UTC.
  const char* previousZone = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer; previousZone itself is later used only
  // to tell set from unset.
  const std::string savedZone = previousZone ? previousZone : "";
  ::setenv("TZ", "<+0530>-5:30", 1);
  ::tzset();
  RotatingLogFile file(path, smallSettings([] {
                         return applog::TimePoint(sys_days(year(2024) / March / 1) + hours(9) + minutes(15) +
                                                  seconds(42) + microseconds(123987));
                       }));
  EXPECT_FALSE(file.Write("new line\n"));
  if (previousZone) {
    ::setenv("TZ", savedZone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // 123987 microseconds are cut to .123, where rounding would give .124. Local time in the zone
  // set above would have read 14-45-42.
  EXPECT_EQ(ReadFile(dir / "logs/launcher-installer-2024-03-01T09-15-42.123.log"), std::string(95, 'o'));
  EXPECT_EQ(ReadFile(path), "new line\n");
}

// A clock that stands still: every rotation falls in the same millisecond.
// A taken name moves the backup on by a millisecond, into the next second here.
TEST(RotatingLogFileTest, RotationsInTheSameMillisecondKeepEveryBackup) {
  const ScratchDir dir;
  RotationSettings settings = smallSettings([] { return kFixedTime; });
  settings.retention.maxBackups = 10;  // so that no clean-up pass takes a backup away meanwhile
  RotatingLogFile file(dir / "logs/app.log", settings);
  // Two lines of 60 bytes pass the limit of 100, so b, c and d each rotate the line before them:
  // three backups and one live file.
  for (char letter : {'a', 'b', 'c', 'd'}) EXPECT_FALSE(file.Write(lineOf(60, letter)));
  // Each rotation starts from 07.999 again. The second finds it taken and uses 08.000; the third
  // finds both taken and ends at 08.001, so the step carries over into the seconds.
  EXPECT_EQ(testsupport::ListTree(dir / "logs"),
            (std::vector<std::string>{"f 0644 app-2024-03-01T09-05-07.999.log",
                                      "f 0644 app-2024-03-01T09-05-08.000.log",
                                      "f 0644 app-2024-03-01T09-05-08.001.log", "f 0644 app.log"}));
  EXPECT_EQ(ReadFile(dir / "logs/app-2024-03-01T09-05-07.999.log"), lineOf(60, 'a'));
  EXPECT_EQ(ReadFile(dir / "logs/app-2024-03-01T09-05-08.000.log"), lineOf(60, 'b'));
  EXPECT_EQ(ReadFile(dir / "logs/app-2024-03-01T09-05-08.001.log"), lineOf(60, 'c'));
  EXPECT_EQ(ReadFile(dir / "logs/app.log"), lineOf(60, 'd'));
}

// Another installer's backup of this millisecond, already there.
TEST(RotatingLogFileTest, BackupNeverReplacesAnotherInstallersBackup) {
  const ScratchDir dir;
  WriteFile(dir / "logs/app.log", std::string(kSmallLimit, 'o'));
  // Its own text and the unusual mode 0600 would reveal a replacement, even one that left the name
  // in place.
  WriteFile(dir / "logs/app-2024-03-01T09-05-07.999.log", "another installer's backup\n", 0600);
  RotatingLogFile file(dir / "logs/app.log", smallSettings([] { return kFixedTime; }));
  EXPECT_FALSE(file.Write("line\n"));
  EXPECT_EQ(ReadFile(dir / "logs/app-2024-03-01T09-05-07.999.log"), "another installer's backup\n");
  EXPECT_EQ(testsupport::Mode(dir / "logs/app-2024-03-01T09-05-07.999.log"), 0600u);
  EXPECT_EQ(ReadFile(dir / "logs/app-2024-03-01T09-05-08.000.log"), std::string(kSmallLimit, 'o'));
  EXPECT_EQ(ReadFile(dir / "logs/app.log"), "line\n");
}

// Another installer rotates the same file between this one's look-up and its
// rename, which then finds nothing to move: the line goes into the next file.
// The clock, read right before the rename, stands in for the other installer.
TEST(RotatingLogFileTest, LineIsKeptWhenAnotherInstallerRotatedFirst) {
  const ScratchDir dir;
  const std::string path = dir / "logs/app.log";
  const std::string othersBackup = dir / "logs/app-2024-03-01T09-05-07.500.log";
  WriteFile(path, std::string(kSmallLimit, 'o'));
  // The worker may read the same clock, so the lambda needs the writer's id to tell the two
  // threads apart. Everything is captured by value or through a shared pointer, which leaves it
  // independent of this function's locals.
  const std::thread::id writer = std::this_thread::get_id();
  auto rotatedFirst = std::make_shared<std::atomic<bool>>(false);
  RotatingLogFile file(path, smallSettings([writer, rotatedFirst, path, othersBackup] {
                         // Only the writing thread's reading, not the clean-up worker's.
                         if (std::this_thread::get_id() == writer && !rotatedFirst->exchange(true)) {
                           // exchange() lets this run once; on a later reading the source might be
                           // gone or be the new log file. EXPECT is used because ASSERT returns
                           // without a value, which a lambda returning a time cannot do.
                           EXPECT_EQ(::rename(path.c_str(), othersBackup.c_str()), 0);
                         }
                         return kFixedTime;
                       }));
  EXPECT_FALSE(file.Write("kept\n"));
  // Without this check the test could pass even if the clock was never read and no rival rotation
  // took place.
  EXPECT_TRUE(rotatedFirst->load());
  EXPECT_EQ(ReadFile(path), "kept\n");
  EXPECT_EQ(ReadFile(othersBackup), std::string(kSmallLimit, 'o'));
  // The failed rename must not leave a backup of its own: the old contents exist once, under the
  // other installer's name.
  EXPECT_FALSE(PathExists(dir / "logs/app-2024-03-01T09-05-07.999.log"));
}

struct ModeCase {
  std::string name;
  mode_t umask;
  std::optional<mode_t> predecessorMode;  // a full log file to be rotated
  mode_t fileMode;
  mode_t directoryMode;  // of the log directory, when the file creates it
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class NewFileModeTest : public testing::TestWithParam<ModeCase> {};

// A new file asks for 0644 and a successor for its predecessor's bits, both less the mask: 0664
// under 022 gives 0644. Directories made by the file itself ask for 0744, unlike the 0777 of
// getBackend.
TEST_P(NewFileModeTest, KeepsPredecessorBitsOr0644) {
  const ModeCase& c = GetParam();
  const ScratchDir dir;
  const std::string path = dir / "Preferences/logs/app.log";
  // Written at the full limit, so that any line rotates it, and before the test's mask is set, so
  // that the mask applies only to what Write creates.
  if (c.predecessorMode) WriteFile(path, std::string(kSmallLimit, 'o'), *c.predecessorMode);
  RotatingLogFile file(path, smallSettings([] { return kFixedTime; }));
  const mode_t previous = ::umask(c.umask);
  const common::Error err = file.Write("line\n");
  ::umask(previous);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(testsupport::Mode(path), c.fileMode);
  // With a predecessor the directories were made by WriteFile, so their mode says nothing about
  // the log file; those rows hold 0, which is not compared.
  if (!c.predecessorMode) {
    EXPECT_EQ(testsupport::Mode(dir / "Preferences"), c.directoryMode);
    EXPECT_EQ(testsupport::Mode(dir / "Preferences/logs"), c.directoryMode);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NewFileModeTest,
                         testing::Values(ModeCase{"NewUnderUsualMask", 022, std::nullopt, 0644, 0744},
                                         ModeCase{"NewUnderStrictMask", 077, std::nullopt, 0600, 0700},
                                         ModeCase{"Predecessor0600", 022, 0600, 0600, 0},
                                         ModeCase{"Predecessor0664UnderMask", 022, 0664, 0644, 0},
                                         ModeCase{"Predecessor0400", 022, 0400, 0400, 0}),
                         testsupport::CaseName());

TEST(RotatingLogFileTest, FailureLeavesNothingOpenAndTheNextLineStartsAgain) {
  const ScratchDir dir;
  // A plain file under the directory's name makes creating the log directory fail. Once it is
  // unlinked, the same object must recover by itself; the lost line is not written later.
  WriteFile(dir / "logs", "a file where the directory goes");
  RotatingLogFile file(dir / "logs/app.log", smallSettings(applog::SystemClock));
  EXPECT_TRUE(file.Write("lost\n"));
  ASSERT_EQ(::unlink((dir / "logs").c_str()), 0);
  EXPECT_FALSE(file.Write("kept\n"));
  EXPECT_EQ(ReadFile(dir / "logs/app.log"), "kept\n");
}

TEST(RotatingLogFileTest, FileMovedAwayWhileOpenKeepsTakingLines) {
  // The open descriptor stays the sink until a rotation: lines follow the
  // file, whatever its name now is.
  const ScratchDir dir;
  RotatingLogFile file(dir / "logs/app.log", smallSettings(applog::SystemClock));
  EXPECT_FALSE(file.Write("one\n"));
  ASSERT_EQ(::rename((dir / "logs/app.log").c_str(), (dir / "logs/moved").c_str()), 0);
  // Both lines together are 8 bytes, far below the limit, so no rotation makes the object open the
  // path again.
  EXPECT_FALSE(file.Write("two\n"));
  EXPECT_EQ(ReadFile(dir / "logs/moved"), "one\ntwo\n");
}

// The first line starts the worker; its pass removes what the rules say,
// judged by the names' times, and nothing else.
TEST(RotatingLogFileTest, FirstLineStartsACleanupPass) {
  const ScratchDir dir;
  const std::string logs = dir / "logs";
  // Real time is used on both sides: the names are dated back from now, and the file gets
  // SystemClock, so the ages in days hold when the pass runs.
  const auto now = system_clock::now();
  const applog::BackupNaming naming{logs, "app", ".log"};
  const std::string keep5 = applog::BackupFileName(naming, now - days(5));
  const std::string keep10 = applog::BackupFileName(naming, now - days(10));
  const std::string drop20 = applog::BackupFileName(naming, now - days(20));
  const std::string drop40 = applog::BackupFileName(naming, now - days(40));
  for (const std::string& name : {keep5, keep10, drop20, drop40, std::string("app-decoy.log")}) {
    // All five files are created now, so only the times in their names can make them old. drop20
    // is within 30 days but third newest, beyond the two kept; drop40 is too old as well. The
    // decoy has the prefix and suffix but no time, so it is not a backup.
    WriteFile(logs + "/" + name, "");
  }
  RotatingLogFile file(logs + "/app.log", smallSettings(applog::SystemClock));
  EXPECT_FALSE(file.Write("line\n"));
  // The pass runs on the worker's thread, so the test polls until both files are gone. The
  // deadline ends the loop if they never go, and the listing below then fails.
  const auto deadline = steady_clock::now() + seconds(20);
  while ((PathExists(logs + "/" + drop20) || PathExists(logs + "/" + drop40)) &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The older date sorts first, hence keep10 before keep5. The five bytes written cause no
  // rotation, so no further backup appears.
  EXPECT_EQ(testsupport::ListTree(logs),
            (std::vector<std::string>{"f 0644 " + keep10, "f 0644 " + keep5, "f 0644 app-decoy.log",
                                      "f 0644 app.log"}));
}

}  // namespace
