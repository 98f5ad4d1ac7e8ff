// The logger's operations, thresholds and line bytes, through the
// process-wide destination with a capturing sink and a fixed clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applog/log.h"
#include "rotating_log_file.h"
#include "test_clock.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

using applog::LogDestination;
using applog::LogLevel;
using applog::ModuleLogger;
using applogtest::CountingClock;
using applogtest::kFixedTime;

// The sink is handed over to the installed destination, so it shares ownership of the vector with
// the fixture, which reads the lines there.
class CapturingSink : public applog::Sink {
 public:
  explicit CapturingSink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  // Builds an owning string from the view, so a stored line does not depend on the caller's buffer
  // after the call.
  void WriteLine(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// Sets TZ for the life of the object; the destination reads it when created.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned. An
    // unset TZ leaves previous_ empty, which the destructor tells apart from a TZ set to the empty
    // string.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// Installs a destination that captures its lines, with "main" at `threshold`.
class LoggerTest : public testing::Test {
 protected:
  void install(LogLevel threshold, const char* zone = "UTC0") {
    // Puts the earlier zone back before the next one is saved; a second install() in one test
    // therefore records the zone from outside the test, not the one set by the first.
    timeZone_.reset();
    timeZone_.emplace(zone);
    // Each install() passes the same lines_ and clock_, so captured lines and clock readings add
    // up over several destinations within one test.
    auto destination =
        std::make_unique<LogDestination>(std::make_unique<CapturingSink>(lines_), clock_.clock());
    // Has to come before Install, which takes the destination over and leaves this pointer null.
    destination->SetThreshold("main", threshold);
    LogDestination::Install(std::move(destination));
  }

  std::optional<ScopedTimeZone> timeZone_;  // until the lines are written
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  CountingClock clock_{kFixedTime};
  ModuleLogger logger_{"main"};
};

struct LevelCase {
  std::string name;
  std::function<void(const ModuleLogger&)> log;
  std::string line;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

// LoggerTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LineBytesTest : public LoggerTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(LineBytesTest, EachLevelHasItsColourNameAndReset) {
  install(LogLevel::Debug);
  GetParam().log(logger_);
  ASSERT_EQ(lines_->size(), 1u);
  EXPECT_EQ(lines_->front(), GetParam().line);
}

// INFO opens with no colour but still carries the reset. A message gets a newline only if it does
// not end with one: "done\n" stays as it is, "x\n\n" keeps both, and an empty message leaves the
// space after the reset and then the newline. Arguments are not searched for verbs again, so "100%
// %d done" comes out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Levels, LineBytesTest,
    testing::Values(
        LevelCase{"Critical", [](auto& l) { l.LogCritical("disk %s", "full"); },
                  "\x1b[35m2024-03-01 09:05:07 [main] [CRITICAL]\x1b[0m disk full\n"},
        LevelCase{"Error", [](auto& l) { l.LogError("code %d", -3); },
                  "\x1b[31m2024-03-01 09:05:07 [main] [ERROR]\x1b[0m code -3\n"},
        LevelCase{"Warning", [](auto& l) { l.LogWarning("in %q", "a\"b"); },
                  "\x1b[33m2024-03-01 09:05:07 [main] [WARNING]\x1b[0m in \"a\\\"b\"\n"},
        LevelCase{"Notice", [](auto& l) { l.LogNotice("n"); },
                  "\x1b[32m2024-03-01 09:05:07 [main] [NOTICE]\x1b[0m n\n"},
        LevelCase{
            "Info", [](auto& l) { l.LogInfo("Operating system info. os: %s, arch: %s", "darwin", "amd64"); },
            "2024-03-01 09:05:07 [main] [INFO]\x1b[0m Operating system info. os: darwin, arch: amd64\n"},
        LevelCase{"Debug", [](auto& l) { l.LogDebug("%v", common::Error("e")); },
                  "\x1b[36m2024-03-01 09:05:07 [main] [DEBUG]\x1b[0m e\n"},
        LevelCase{"InfoValues", [](auto& l) { l.LogInfoValues("a b", 7, true, common::Error("oops")); },
                  "2024-03-01 09:05:07 [main] [INFO]\x1b[0m a b 7 true oops\n"},
        LevelCase{"OneInfoValue", [](auto& l) { l.LogInfoValues("alone"); },
                  "2024-03-01 09:05:07 [main] [INFO]\x1b[0m alone\n"},
        LevelCase{"PerCentInArgument", [](auto& l) { l.LogInfo("%s", "100% %d done"); },
                  "2024-03-01 09:05:07 [main] [INFO]\x1b[0m 100% %d done\n"},
        LevelCase{"EndsWithNewline", [](auto& l) { l.LogInfo("done\n"); },
                  "2024-03-01 09:05:07 [main] [INFO]\x1b[0m done\n"},
        LevelCase{"InnerNewlines", [](auto& l) { l.LogWarning("one\ntwo"); },
                  "\x1b[33m2024-03-01 09:05:07 [main] [WARNING]\x1b[0m one\ntwo\n"},
        LevelCase{"TwoNewlinesKept", [](auto& l) { l.LogInfo("%s", "x\n\n"); },
                  "2024-03-01 09:05:07 [main] [INFO]\x1b[0m x\n\n"},
        LevelCase{"EmptyMessage", [](auto& l) { l.LogInfo(""); },
                  "2024-03-01 09:05:07 [main] [INFO]\x1b[0m \n"}),
    testsupport::CaseName());

struct ZoneCase {
  std::string name;
  const char* zone;
  std::string time;
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class LocalTimeTest : public LoggerTest, public testing::WithParamInterface<ZoneCase> {};

TEST_P(LocalTimeTest, LineTimeIsLocal) {
  install(LogLevel::Info, GetParam().zone);
  logger_.LogInfo("t");
  ASSERT_EQ(lines_->size(), 1u);
  // The time is 19 characters, as in "2024-03-01 09:05:07". It starts at offset 0 only because
  // INFO has no colour prefix; at another level five escape bytes would come first.
  EXPECT_EQ(lines_->front().substr(0, 19), GetParam().time);
}

// POSIX zone strings give what is added to local time to reach UTC, so their sign is reversed:
// "-5:30" lies east and turns 09:05:07 into 14:35:07. Ten hours west gives 23:05:07 on the day
// before, 29 February because 2024 is a leap year.
INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeTest,
                         testing::Values(ZoneCase{"Utc", "UTC0", "2024-03-01 09:05:07"},
                                         ZoneCase{"HalfHourEastOfUtc", "<+0530>-5:30", "2024-03-01 14:35:07"},
                                         ZoneCase{"TenHoursWestIsTheDayBefore", "<-10>10", "2024-02-29 23:05:07"}),
                         testsupport::CaseName());

TEST_F(LoggerTest, SuppressedMessageReadsNoClockAndReachesNoSink) {
  install(LogLevel::Info);
  logger_.LogDebug("hidden %s", "x");
  logger_.LogNotice("shown");  // NOTICE (3) is within INFO (4)
  // The single reading belongs to the NOTICE line; the threshold is tested before the clock is
  // asked.
  EXPECT_EQ(clock_.count(), 1);
  ASSERT_EQ(lines_->size(), 1u);
  EXPECT_NE(lines_->front().find("[NOTICE]"), std::string::npos);

  // The counts below must stay at 1 because the new destination shares the clock and the vector
  // with the first. LogInfoValues is tried as well as LogInfo, since both operations have to
  // respect the threshold.
  install(LogLevel::Warning);
  logger_.LogInfo("hidden");
  logger_.LogInfoValues("hidden");
  EXPECT_EQ(clock_.count(), 1);
  EXPECT_EQ(lines_->size(), 1u);
}

TEST_F(LoggerTest, ModuleWithoutThresholdLogsUpToInfo) {
  install(LogLevel::Debug);
  // install() gave a threshold to "main" alone, so "other" must not inherit its Debug and falls
  // back to INFO.
  const ModuleLogger other("other");
  other.LogDebug("hidden");
  other.LogInfo("shown");
  ASSERT_EQ(lines_->size(), 1u);
  EXPECT_EQ(lines_->front(), "2024-03-01 09:05:07 [other] [INFO]\x1b[0m shown\n");
}

TEST_F(LoggerTest, CriticalAndRaiseLogsThenThrowsTheSameText) {
  install(LogLevel::Info);
  try {
    logger_.LogCriticalAndRaise("Launcher installation failed (%s)", "no space");
    FAIL() << "no InstallationFailure";
  } catch (const applog::InstallationFailure& failure) {
    // The exception carries the formatted message only; time, module, level and colour appear just
    // in the logged line.
    EXPECT_STREQ(failure.what(), "Launcher installation failed (no space)");
  }
  ASSERT_EQ(lines_->size(), 1u);
  EXPECT_EQ(lines_->front(),
            "\x1b[35m2024-03-01 09:05:07 [main] [CRITICAL]\x1b[0m Launcher installation failed (no space)\n");
}

TEST(CreateLoggerTest, ReplacesTheDestinationWithItsThresholds) {
  applog::CreateLogger("first", "", LogLevel::Debug);
  ASSERT_TRUE(LogDestination::Current()->IsEnabled("first", LogLevel::Debug));
  const testsupport::ScratchDir dir;
  const std::string path = dir / "logs/installer.log";
  applog::CreateLogger("second", path, LogLevel::Info);
  // "first" is still answered for, but by the INFO fallback: its Debug threshold went away with
  // the replaced destination. Current() is asked afresh each time for the same reason.
  EXPECT_FALSE(LogDestination::Current()->IsEnabled("first", LogLevel::Debug));
  EXPECT_TRUE(LogDestination::Current()->IsEnabled("second", LogLevel::Info));
  EXPECT_FALSE(LogDestination::Current()->IsEnabled("second", LogLevel::Debug));
  // Casting the address gives null for another sink type, where casting the reference would throw.
  auto* file = dynamic_cast<applog::RotatingLogFile*>(&LogDestination::Current()->GetSink());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Path(), path);
}

struct DefaultLoggerCase {
  std::string name;
  bool debugging;
  LogLevel threshold;
  bool toFile;
};

void PrintTo(const DefaultLoggerCase& c, std::ostream* os) { *os << c.name; }

class DefaultLoggerTest : public testing::TestWithParam<DefaultLoggerCase> {};

TEST_P(DefaultLoggerTest, DebuggingDecidesSinkAndThreshold) {
  const DefaultLoggerCase& c = GetParam();
  const testsupport::ScratchDir dir;
  const std::string path = dir / "Preferences/logs/installer.log";
  const ModuleLogger logger = applog::CreateDefaultLogger("main", path, c.debugging);
  EXPECT_EQ(logger.Module(), "main");
  LogDestination* destination = LogDestination::Current();
  EXPECT_TRUE(destination->IsEnabled("main", c.threshold));
  // Checks that the threshold is exact. INFO is 4, so the Off case expects level 5 to be refused;
  // the On case asks for one step above Debug.
  EXPECT_FALSE(destination->IsEnabled("main", static_cast<LogLevel>(static_cast<int>(c.threshold) + 1)));
  const bool isFile = dynamic_cast<applog::RotatingLogFile*>(&destination->GetSink()) != nullptr;
  EXPECT_EQ(isFile, c.toFile);
  // The directory is made when the logger is created, the file only by a line.
  EXPECT_EQ(testsupport::PathExists(dir / "Preferences/logs"), c.toFile);
  EXPECT_FALSE(testsupport::PathExists(path));
}

INSTANTIATE_TEST_SUITE_P(Switch, DefaultLoggerTest,
                         testing::Values(DefaultLoggerCase{"Off", false, LogLevel::Info, true},
                                         DefaultLoggerCase{"On", true, LogLevel::Debug, false}),
                         testsupport::CaseName());

TEST(GetBackendTest, EmptyPathIsStandardOutput) {
  EXPECT_NE(dynamic_cast<applog::StdoutSink*>(applog::getBackend("").get()), nullptr);
}

// The expected modes are the requested bits less the mask: with 027, 0777 becomes 0750 and 0644
// becomes 0640. Mask 002 leaves the file at 0644, which has no group write bit to lose.
struct MaskCase {
  std::string name;
  mode_t umask;
  mode_t directoryMode;
  mode_t fileMode;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class GetBackendModesTest : public testing::TestWithParam<MaskCase> {};

// Folders are asked for with 0777 and the file with 0644, both under the mask.
TEST_P(GetBackendModesTest, FoldersAndFileFollowTheMask) {
  const MaskCase& c = GetParam();
  const testsupport::ScratchDir dir;
  const std::string path = dir / "a/b/installer.log";
  common::Error err;
  {
    // The mask belongs to the whole process, so the block confines it. Both calls must be inside:
    // getBackend makes the folders, and the first Write makes the file.
    const testsupport::UmaskScope mask(c.umask);
    auto sink = applog::getBackend(path);
    auto* file = dynamic_cast<applog::RotatingLogFile*>(sink.get());
    // A wrong sink type is turned into an error too, so one assertion after the block reports
    // either failure.
    err = file != nullptr ? file->Write("line\n") : common::Error("not a file");
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(testsupport::Mode(dir / "a"), c.directoryMode);
  EXPECT_EQ(testsupport::Mode(dir / "a/b"), c.directoryMode);
  EXPECT_EQ(testsupport::Mode(path), c.fileMode);
}

INSTANTIATE_TEST_SUITE_P(Masks, GetBackendModesTest,
                         testing::Values(MaskCase{"Umask022", 022, 0755, 0644}, MaskCase{"Umask077", 077, 0700, 0600},
                                         MaskCase{"Umask002", 002, 0775, 0644}, MaskCase{"Umask027", 027, 0750, 0640}),
                         testsupport::CaseName());

struct ExitCase {
  std::string name;
  int oldBackups;  // planted so that the first line starts a long clean-up pass
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CriticalAndExitTest : public testing::TestWithParam<ExitCase> {};

// A small program logs the critical line; the process must end with status 1
// at once, with the line in the file, whether or not a pass is running.
TEST_P(CriticalAndExitTest, LineIsInTheFileAndStatusIsOne) {
  const testsupport::ScratchDir dir;
  const std::string path = dir / "logs/installer.log";
  for (int i = 0; i < GetParam().oldBackups; ++i) {
    // Adding 1000 and cutting the first digit pads to three digits: i = 7 gives "1007", then
    // "007". The count must not exceed 1000, or the names would repeat.
    testsupport::WriteFile(
        dir / ("logs/installer-2001-01-01T00-00-00." + std::to_string(1000 + i).substr(1) + ".log"), "");
  }
  testsupport::RunOptions options;
  options.args = {path, "Couldn't retrieve bootstrapper path $HOME is not defined"};
  // LogCriticalAndExit ends its process, so it has to run in a child whose status and output can
  // be examined.
  const testsupport::ProcessResult result = testsupport::RunProcess(APPLOG_EXIT_PROBE, options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const std::string content = testsupport::ReadFile(path);
  const std::string tail =
      " [main] [CRITICAL]\x1b[0m Couldn't retrieve bootstrapper path $HOME is not defined\n";
  EXPECT_TRUE(content.starts_with("\x1b[35m")) << content;
  EXPECT_TRUE(content.ends_with(tail)) << content;
  // Five bytes of colour, 19 of time and the tail leave no room for a second line. The time is
  // only counted, because its value is not known beforehand.
  EXPECT_EQ(content.size(), 5 + 19 + tail.size());
}

INSTANTIATE_TEST_SUITE_P(Passes, CriticalAndExitTest,
                         testing::Values(ExitCase{"NothingToClean", 0}, ExitCase{"PassRunning", 999}),
                         testsupport::CaseName());

}  // namespace
