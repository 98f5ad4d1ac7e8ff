// Backup names and the clean-up pass, run synchronously at a fixed time.
#include "backup_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

using applog::BackupFileName;
using applog::BackupNaming;
using applog::ParseBackupTime;
using applog::TimePoint;
using namespace std::chrono;

// One row of the naming table: `naming` holds the three parts expected from splitting `path`. The
// expected extension keeps its dot, and a path without a folder expects "." as its directory,
// never an empty string.
struct NamingCase {
  std::string name;
  std::string path;
  BackupNaming naming;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row is shown by its
// path instead of as a dump of the struct's bytes. It has to stay in the namespace of its type.
void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.path; }

class BackupNamingTest : public testing::TestWithParam<NamingCase> {};

TEST_P(BackupNamingTest, StemIsTheNameBeforeItsLastDot) {
  const BackupNaming naming = applog::BackupNamingFor(GetParam().path);
  // The parts are compared one by one, so that a failure tells which of them was split wrongly.
  EXPECT_EQ(naming.directory, GetParam().naming.directory);
  EXPECT_EQ(naming.stem, GetParam().naming.stem);
  EXPECT_EQ(naming.extension, GetParam().naming.extension);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BackupNamingTest,
    testing::Values(
        NamingCase{"Installer", "/u/logs/launcher-installer.log", {"/u/logs", "launcher-installer", ".log"}},
        NamingCase{"OtherEnvironment", "/u/logs/launcher-installer-dev.log",
                   {"/u/logs", "launcher-installer-dev", ".log"}},
        NamingCase{"TwoDots", "/u/logs/a.b.log", {"/u/logs", "a.b", ".log"}},
        NamingCase{"NoExtension", "/u/logs/plain", {"/u/logs", "plain", ""}},
        NamingCase{"RelativeFolder", "rel/x.log", {"rel", "x", ".log"}},
        NamingCase{"NoFolder", "x.log", {".", "x", ".log"}}),
    testsupport::CaseName());

TEST(BackupFileNameTest, UtcTimeWithThreeTruncatedMillisecondDigits) {
  const BackupNaming naming{"/l", "launcher-installer", ".log"};
  // 123999 microseconds are 123.999 ms. The name must show 123, so a formatter that rounds would
  // give 124 and fail here.
  const TimePoint time =
      sys_days(year(2024) / March / 1) + hours(9) + minutes(15) + seconds(42) + microseconds(123999);
  EXPECT_EQ(BackupFileName(naming, time), "launcher-installer-2024-03-01T09-15-42.123.log");
  // Midnight plus 7 ms has one-digit values throughout, which shows the zero padding: month 01,
  // day 02, time 00-00-00 and milliseconds 007.
  EXPECT_EQ(BackupFileName(naming, sys_days(year(2025) / January / 2) + milliseconds(7)),
            "launcher-installer-2025-01-02T00-00-00.007.log");
  // The parser takes only the time text, without stem or extension. The 999 microseconds are lost
  // in the name, so the way back yields the time floored to whole milliseconds.
  EXPECT_EQ(ParseBackupTime("2024-03-01T09-15-42.123"), floor<milliseconds>(time));
}

struct ParseCase {
  std::string name;
  std::string text;
  // Tells only whether a time results. The parsed value itself is compared in the file name test
  // above.
  bool valid;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseBackupTimeTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseBackupTimeTest, AcceptsOnlyTheExactLayoutAndRealTimes) {
  EXPECT_EQ(ParseBackupTime(GetParam().text).has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseBackupTimeTest,
    testing::Values(ParseCase{"Ordinary", "2024-03-01T09-15-42.123", true},
                    ParseCase{"LeapDay", "2024-02-29T23-59-59.999", true},
                    ParseCase{"LastCentury", "1999-12-31T00-00-00.000", true},
                    ParseCase{"LeapDayOfACommonYear", "2023-02-29T00-00-00.000", false},
                    ParseCase{"DayPastTheMonth", "2024-04-31T00-00-00.000", false},
                    ParseCase{"Month13", "2024-13-01T00-00-00.000", false},
                    ParseCase{"Month0", "2024-00-01T00-00-00.000", false},
                    ParseCase{"Day0", "2024-01-00T00-00-00.000", false},
                    ParseCase{"Hour24", "2024-01-01T24-00-00.000", false},
                    ParseCase{"Minute60", "2024-01-01T00-60-00.000", false},
                    ParseCase{"Second60", "2024-01-01T00-00-60.000", false},
                    ParseCase{"TwoMillisecondDigits", "2024-01-01T00-00-00.00", false},
                    ParseCase{"FourMillisecondDigits", "2024-01-01T00-00-00.0000", false},
                    ParseCase{"ColonsInTheTime", "2024-01-01T00:00:00.000", false},
                    ParseCase{"BlankForT", "2024-01-01 00-00-00.000", false},
                    ParseCase{"LowerCaseT", "2024-01-01t00-00-00.000", false},
                    ParseCase{"SignedYear", "+024-01-01T00-00-00.000", false},
                    ParseCase{"CommaBeforeMilliseconds", "2024-01-01T00-00-00,000", false},
                    ParseCase{"Empty", "", false}, ParseCase{"Word", "dev", false}),
    testsupport::CaseName());

// A file or directory planted for a pass: its name, and whether it survives.
struct Planted {
  std::string name;
  bool survives;
  // Defaults to a plain file, so that most rows need only a name and a verdict.
  bool directory = false;
  std::optional<int> modifiedDaysAgo = std::nullopt;  // file time, which must not count
};

struct CleanupCase {
  std::string name;
  std::vector<Planted> planted;
};

void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

// The pass runs at 2024-06-15 12:00:00 UTC; names are given in days before it.
const TimePoint kNow = sys_days(year(2024) / June / 15) + hours(12);
// The directory is left empty here. Each test copies this value and fills in its own scratch
// directory before the pass.
const BackupNaming kNaming{"", "launcher-installer", ".log"};

// Builds the name of a backup made `daysAgo` days before kNow: 5 gives
// launcher-installer-2024-06-10T12-00-00.000.log. Fractions work, so 30.001 lies about 86 seconds
// beyond 30 days, and a negative number gives a time in the future.
std::string backup(double daysAgo, const std::string& extension = ".log") {
  const auto age = duration_cast<milliseconds>(duration<double, std::ratio<86400>>(daysAgo));
  return BackupFileName({"", "launcher-installer", extension}, kNow - age);
}

class CleanupPassTest : public testing::TestWithParam<CleanupCase> {};

// Plants the row's entries, notes how each survivor looks before the pass, runs the pass once and
// compares the whole directory with those notes. A file wrongly kept, wrongly removed or newly
// created therefore fails alike.
TEST_P(CleanupPassTest, RemovesWhatTheRulesMarkAndNothingElse) {
  const testsupport::ScratchDir dir;
  std::vector<std::string> expected;
  for (const Planted& p : GetParam().planted) {
    const std::string path = dir / p.name;
    if (p.directory) {
      std::filesystem::create_directory(path);
    } else {
      testsupport::WriteFile(path, "");
    }
    if (p.modifiedDaysAgo) {
      // Counted from the real clock, not from kNow, since this is only the file's own time. Both
      // access and modification time are set, to show that the pass goes by the time in the name.
      const auto when = system_clock::now() - days(*p.modifiedDaysAgo);
      const timespec times[2] = {{system_clock::to_time_t(when), 0}, {system_clock::to_time_t(when), 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    if (p.survives) {
      char mode[8];
      // The mode is read from the planted entry rather than assumed, so the expectation holds
      // under whatever umask the test runs with.
      std::snprintf(mode, sizeof mode, "%04o", testsupport::Mode(path));
      expected.push_back(std::string(p.directory ? "d " : "f ") + mode + " " + p.name);
    }
  }
  // The type letter, a blank, four mode digits and another blank make 7 characters. Skipping them
  // sorts by name alone, so directories and files mix in one order.
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return a.substr(7) < b.substr(7); });

  BackupNaming naming = kNaming;
  naming.directory = dir.path();
  const int directoryFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directoryFd, 0);
  // The verdicts in the table are worked out for these two limits, at most 2 backups and at most
  // 30 days. Changing either means going through the rows again.
  applog::RunBackupCleanup(directoryFd, naming, {.maxBackups = 2, .maxAge = days(30)}, kNow);
  ::close(directoryFd);
  EXPECT_EQ(testsupport::ListTree(dir.path()), expected);
}

// Either limit alone removes a backup: at ages 5, 10, 20 and 40 the third is young enough but one
// too many. A .log and its .log.gz of the same time share one place, so three files can stay under
// a limit of 2. Among the decoys, substr(19) cuts off "launcher-installer-", leaving time and
// extension to put behind another stem. There the backups of 45 and 60 days are only two, so age
// alone removes them, while the directory of 50 days stays.
INSTANTIATE_TEST_SUITE_P(
    Passes, CleanupPassTest,
    testing::Values(
        CleanupCase{"Ages5_10_20_40",
                    {{backup(5), true}, {backup(10), true}, {backup(20), false}, {backup(40), false}}},
        CleanupCase{"OnlyTwoButOlderThan30Days", {{backup(31), false}, {backup(35), false}}},
        CleanupCase{"ExactlyThirtyDaysStays", {{backup(30), true}, {backup(30.001), false}}},
        CleanupCase{"ThreeRecentKeepTheNewestTwo",
                    {{backup(1), true}, {backup(2), true}, {backup(3), false}}},
        CleanupCase{"CompressedTwinCountsAsOneName",
                    {{backup(1), true},
                     {backup(1) + ".gz", true},
                     {backup(2) + ".gz", true},
                     {backup(3), false},
                     {backup(4) + ".gz", false}}},
        CleanupCase{"FutureNameTimeIsNewestAndNeverTooOld",
                    {{backup(-10), true}, {backup(1), true}, {backup(2), false}}},
        CleanupCase{
            "NameTimeDecidesOrder",
            {{backup(1), true, false, 200}, {backup(2), true, false, 100}, {backup(3), false, false, 0}}},
        CleanupCase{"NameTimeDecidesAge", {{backup(1), true, false, 100}, {backup(40), false, false, 0}}},
        CleanupCase{"DecoysAndDirectoriesStay",
                    {{"launcher-installer.log", true},
                     {"launcher-installer-dev.log", true},
                     {"launcher-installer-dev-" + backup(40).substr(19), true},
                     {"launcher-installer-2024-13-01T00-00-00.000.log", true},
                     {"launcher-installer-2024-02-30T00-00-00.000.log", true},
                     {"launcher-installer-2024-01-01T00-00-00.log", true},
                     {"launcher-installer-notatime.log", true},
                     {backup(40, ".txt"), true},
                     {"other-" + backup(40).substr(19), true},
                     {backup(50), true, true},
                     {backup(45), false},
                     {backup(60) + ".gz", false}}}),
    testsupport::CaseName());

// A directory removed since it was opened ends the pass quietly, and the
// pass creates nothing, there or at its path.
TEST(CleanupPassTest, MissingDirectoryIsIgnored) {
  const testsupport::ScratchDir dir;
  BackupNaming naming = kNaming;
  naming.directory = dir / "logs";
  std::filesystem::create_directory(naming.directory);
  const int directoryFd = ::open(naming.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directoryFd, 0);
  // The order matters: opening first leaves a descriptor that is still valid although its
  // directory no longer has a name. rmdir takes only an empty directory, so nothing may be planted
  // in it.
  ASSERT_EQ(::rmdir(naming.directory.c_str()), 0);
  applog::RunBackupCleanup(directoryFd, naming, {.maxBackups = 2, .maxAge = days(30)}, kNow);
  ::close(directoryFd);
  EXPECT_FALSE(testsupport::PathExists(naming.directory));
  // Looks at the parent as well, so that a directory or file created beside the removed one would
  // also show.
  EXPECT_EQ(testsupport::ListTree(dir.path()), std::vector<std::string>{});
}

}  // namespace
