/*
 * Turns a log call into one coloured, timestamped line on standard output or in a rotating file.
 * CreateLogger picks a sink through getBackend, wraps it in a LogDestination, sets the module's
 * threshold and publishes the result with Install. Write then formats each line and passes it to
 * the sink. Thresholds and formatter are set without a lock, so they must be in place before
 * Install; after that, threads share the destination through the registry's atomic pointer.
 */
#include "applog/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "common/file_system.h"
#include "common/path.h"
#include "common/write.h"
#include "rotating_log_file.h"

namespace applog {
namespace {

// The installer's log file settings.
constexpr uint64_t maxSizeMb = 1;
constexpr size_t maxRotationFiles = 2;
constexpr int maxAgeDays = 30;
constexpr mode_t kLogDirectoryMode = 0777;

struct LevelStyle {
  std::string_view colour;  // ECMA-48 foreground colour, none for INFO
  std::string_view name;
};

// Indexed by the numeric value of LogLevel, so the order here must match the enum, most severe
// first. IsEnabled relies on the same order.
constexpr std::array<LevelStyle, 6> kLevelStyles = {{
    {"\x1b[35m", "CRITICAL"},
    {"\x1b[31m", "ERROR"},
    {"\x1b[33m", "WARNING"},
    {"\x1b[32m", "NOTICE"},
    {"", "INFO"},
    {"\x1b[36m", "DEBUG"},
}};
constexpr std::string_view kColourReset = "\x1b[0m";

// Fills the digits from the right, so short values get leading zeros: 7 with width 2 gives "07".
// The value must not be negative and the width must not exceed the 8-byte buffer; digits beyond
// the width are dropped.
void appendDigits(std::string& out, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<size_t>(width));
}

std::string formatInstallerLine(LogLevel level, std::string_view module, const std::tm& localTime,
                                std::string_view message) {
  const LevelStyle& style = kLevelStyles[static_cast<size_t>(level)];
  std::string line;
  // 19 is the length of the timestamp, 12 covers the brackets, spaces and colour reset, and the
  // final 1 leaves room for the newline that Write adds.
  line.reserve(style.colour.size() + 19 + module.size() + style.name.size() + 12 + message.size() + 1);
  line += style.colour;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 come out as "2024-01".
  appendDigits(line, localTime.tm_year + 1900, 4);
  line += '-';
  appendDigits(line, localTime.tm_mon + 1, 2);
  line += '-';
  appendDigits(line, localTime.tm_mday, 2);
  line += ' ';
  appendDigits(line, localTime.tm_hour, 2);
  line += ':';
  appendDigits(line, localTime.tm_min, 2);
  line += ':';
  appendDigits(line, localTime.tm_sec, 2);
  line += " [";
  line += module;
  line += "] [";
  line += style.name;
  line += ']';
  // The reset comes before the message, so only the prefix is coloured. INFO gets it too, although
  // it set no colour.
  line += kColourReset;
  line += ' ';
  line += message;
  return line;
}

// Every destination ever installed, and the current one. Allocated once and
// never destroyed: the pointer to it is trivially destructible, so the
// registry stays usable (and its contents reachable for leak checkers) while
// the process ends.
struct DestinationRegistry {
  std::mutex installMutex;
  // Replaced destinations stay here because another thread may still be using a pointer it got
  // from Current().
  std::vector<std::unique_ptr<LogDestination>> installed;
  std::atomic<LogDestination*> current{nullptr};
};

DestinationRegistry& registry() {
  static DestinationRegistry* const instance = new DestinationRegistry;
  return *instance;
}

}  // namespace

void StdoutSink::WriteLine(std::string_view line) {
  (void)common::WriteAll(STDOUT_FILENO, line);  // a failed write to standard output is ignored
}

LineFormatter getFormatter() { return &formatInstallerLine; }

LogDestination::LogDestination(std::unique_ptr<Sink> sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), formatter_(getFormatter()) {
  // Line times are local: read the zone now, on the creating thread.
  ::tzset();
}

// Changes the map that IsEnabled reads without a lock, so call it only before the destination is
// installed.
void LogDestination::SetThreshold(std::string module, LogLevel level) {
  thresholds_.insert_or_assign(std::move(module), level);
}

void LogDestination::SetFormatter(LineFormatter formatter) { formatter_ = formatter; }

// A lower number is more severe: with a threshold of INFO (4), ERROR (1) passes and DEBUG (5) does
// not. A module without an entry uses the default threshold.
bool LogDestination::IsEnabled(std::string_view module, LogLevel level) const {
  const auto found = thresholds_.find(module);
  const LogLevel threshold = found == thresholds_.end() ? kDefaultThreshold : found->second;
  return static_cast<int>(level) <= static_cast<int>(threshold);
}

void LogDestination::Write(std::string_view module, LogLevel level, TimePoint time,
                           std::string_view message) noexcept {
  try {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm localTime{};
    ::localtime_r(&seconds, &localTime);
    std::string line = formatter_(level, module, localTime, message);
    // Taken after formatting, so threads format in parallel and only the sink call is serialised.
    // Lines can therefore reach the sink slightly out of timestamp order.
    std::lock_guard lock(lineMutex_);
    if (line.empty() || line.back() != '\n') line += '\n';
    sink_->WriteLine(line);
  } catch (...) {
    // Logging never reports its own failures: the line is lost.
  }
}

// Null until the first Install. The acquire load pairs with the release store there, so a reader
// that sees the pointer also sees the finished destination.
LogDestination* LogDestination::Current() { return registry().current.load(std::memory_order_acquire); }

// Takes ownership for the rest of the process. The returned pointer stays valid when the vector
// grows, since only the unique_ptrs move.
LogDestination* LogDestination::Install(std::unique_ptr<LogDestination> destination) {
  DestinationRegistry& all = registry();
  std::lock_guard lock(all.installMutex);
  LogDestination* installed = all.installed.emplace_back(std::move(destination)).get();
  all.current.store(installed, std::memory_order_release);
  return installed;
}

// Ends the process without running static destructors or exit handlers. No log line is lost by
// that, because the sinks buffer nothing.
void ModuleLogger::exitAfterCritical() { std::_Exit(1); }

std::unique_ptr<Sink> getBackend(std::string_view logFilePath) {
  if (logFilePath.empty()) return std::make_unique<StdoutSink>();
  const std::string directory = common::DirPath(logFilePath);
  if (common::Error err = common::MakeDirectories(directory, kLogDirectoryMode)) {
    (void)common::WriteAll(STDOUT_FILENO,
                           common::Format("Failed to create %s to store logs in, using Stdout\n", directory));
    return std::make_unique<StdoutSink>();
  }
  RotationSettings settings{
      .maxSizeBytes = maxSizeMb * 1024 * 1024,
      .retention = {.maxBackups = maxRotationFiles, .maxAge = std::chrono::days(maxAgeDays)},
  };
  // The file is not opened here. If opening fails later, the line is lost; there is no second
  // fallback to standard output.
  return std::make_unique<RotatingLogFile>(std::string(logFilePath), std::move(settings));
}

ModuleLogger CreateLogger(std::string_view module, std::string_view logFilePath, LogLevel level) {
  // The destination is complete before it is published, so no line ever sees
  // it without its threshold or layout.
  auto destination = std::make_unique<LogDestination>(getBackend(logFilePath));
  destination->SetThreshold(std::string(module), level);
  destination->SetFormatter(getFormatter());
  LogDestination::Install(std::move(destination));
  return ModuleLogger(std::string(module));
}

ModuleLogger CreateDefaultLogger(std::string_view moduleName, std::string_view logFilePath,
                                 bool isDebugging) {
  // Debugging ignores the file path: the empty one makes getBackend choose standard output.
  if (isDebugging) return CreateLogger(moduleName, "", LogLevel::Debug);
  return CreateLogger(moduleName, logFilePath, LogLevel::Info);
}

}  // namespace applog
