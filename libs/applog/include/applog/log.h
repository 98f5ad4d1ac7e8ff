#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "applog/clock.h"
#include "applog/sink.h"
#include "common/format.h"

// A leveled logger with per-module thresholds, writing through one
// process-wide destination to standard output or a size-rotated file.
//
// End of the process: nothing here is ever waited for or torn down. Every
// destination that was ever installed (with its sink and open file) is kept
// on the heap to the end, reachable from a pointer that is never destroyed, so
// a line can be logged at any moment, even from a destructor that runs at
// exit. The file's clean-up worker is a detached thread that owns everything
// it touches (see CleanupWorker) and touches no object of static storage
// duration, so when main returns, the static destructors that run while a
// pass is still going cannot pull anything from under it, and the pass is cut
// off when the process ends. LogCriticalAndExit ends the process with
// std::_Exit(1) once its line has been handed over: each line is one write(2)
// with nothing buffered in the process, so nothing is lost, and neither static
// destructors nor exit handlers run.
namespace applog {

// Severity; a lower number is more severe. The enumerators keep clear of the
// macros that platform headers define (DEBUG, ERROR).
enum class LogLevel { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// Raised by ModuleLogger::LogCriticalAndRaise with the logged message.
class InstallationFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line layout: every piece of a line but its end-of-line byte.
using LineFormatter = std::string (*)(LogLevel level, std::string_view module, const std::tm& localTime,
                                      std::string_view message);

// The installer's layout: the level's colour (none for INFO), the local time
// as YYYY-MM-DD HH:MM:SS, " [", module, "] [", level name, "]", the colour
// reset ESC[0m, one blank and the message.
LineFormatter getFormatter();

// Thresholds per module, the line layout, and the sink with the lock that
// keeps whole lines from interleaving.
class LogDestination {
 public:
  // A module that has no threshold of its own logs up to this one.
  static constexpr LogLevel kDefaultThreshold = LogLevel::Info;

  explicit LogDestination(std::unique_ptr<Sink> sink, Clock clock = SystemClock);
  LogDestination(const LogDestination&) = delete;
  LogDestination& operator=(const LogDestination&) = delete;

  // Set before the destination is installed; only read afterwards.
  void SetThreshold(std::string module, LogLevel level);
  void SetFormatter(LineFormatter formatter);

  bool IsEnabled(std::string_view module, LogLevel level) const;
  TimePoint Now() const { return clock_(); }
  Sink& GetSink() const { return *sink_; }

  // Lays out the line for a message logged at `time` (shown in local time) and
  // hands it to the sink in one piece, adding the end-of-line byte when the
  // text does not already end with one. Never fails: a line that cannot be
  // written is lost.
  void Write(std::string_view module, LogLevel level, TimePoint time, std::string_view message) noexcept;

  // The process-wide destination, or null before the first one is installed.
  static LogDestination* Current();
  // Makes `destination` the process-wide one and returns it. The one it
  // replaces is kept alive to the end of the process: a handle on another
  // thread may still be writing through it.
  static LogDestination* Install(std::unique_ptr<LogDestination> destination);

 private:
  const std::unique_ptr<Sink> sink_;
  const Clock clock_;
  std::map<std::string, LogLevel, std::less<>> thresholds_;
  LineFormatter formatter_;
  std::mutex lineMutex_;
};

// The handle for one module. It holds only the module's name and writes
// through whichever destination is process-wide when it logs. Each operation
// first checks the module's threshold: a suppressed message reads no clock,
// formats nothing and reaches no sink. None reports a failure to its caller.
class ModuleLogger {
 public:
  ModuleLogger() = default;
  explicit ModuleLogger(std::string module) : module_(std::move(module)) {}

  const std::string& Module() const { return module_; }

  template <typename... Args>
  void LogCritical(std::string_view format, const Args&... args) const {
    log(LogLevel::Critical, format, args...);
  }
  template <typename... Args>
  void LogError(std::string_view format, const Args&... args) const {
    log(LogLevel::Error, format, args...);
  }
  template <typename... Args>
  void LogWarning(std::string_view format, const Args&... args) const {
    log(LogLevel::Warning, format, args...);
  }
  template <typename... Args>
  void LogNotice(std::string_view format, const Args&... args) const {
    log(LogLevel::Notice, format, args...);
  }
  template <typename... Args>
  void LogInfo(std::string_view format, const Args&... args) const {
    log(LogLevel::Info, format, args...);
  }
  template <typename... Args>
  void LogDebug(std::string_view format, const Args&... args) const {
    log(LogLevel::Debug, format, args...);
  }

  // INFO: the values' default texts, one blank between neighbours.
  template <typename First, typename... Rest>
  void LogInfoValues(const First& first, const Rest&... rest) const {
    LogDestination* destination = enabledDestination(LogLevel::Info);
    if (destination == nullptr) return;
    const TimePoint time = destination->Now();
    std::string message(common::FormatArg(first).Text());
    ((message += ' ', message += common::FormatArg(rest).Text()), ...);
    destination->Write(module_, LogLevel::Info, time, message);
  }

  // CRITICAL, then the process ends at once with exit status 1; nothing that
  // was arranged to run at the end of the process runs.
  template <typename... Args>
  [[noreturn]] void LogCriticalAndExit(std::string_view format, const Args&... args) const {
    log(LogLevel::Critical, format, args...);
    exitAfterCritical();
  }

  // CRITICAL, then InstallationFailure carrying the same text.
  template <typename... Args>
  [[noreturn]] void LogCriticalAndRaise(std::string_view format, const Args&... args) const {
    std::string message = common::Format(format, args...);
    if (LogDestination* destination = enabledDestination(LogLevel::Critical)) {
      destination->Write(module_, LogLevel::Critical, destination->Now(), message);
    }
    throw InstallationFailure(message);
  }

 private:
  LogDestination* enabledDestination(LogLevel level) const {
    LogDestination* destination = LogDestination::Current();
    if (destination == nullptr || !destination->IsEnabled(module_, level)) return nullptr;
    return destination;
  }

  template <typename... Args>
  void log(LogLevel level, std::string_view format, const Args&... args) const {
    LogDestination* destination = enabledDestination(level);
    if (destination == nullptr) return;  // before any clock reading or formatting
    const TimePoint time = destination->Now();
    destination->Write(module_, level, time, common::Format(format, args...));
  }

  [[noreturn]] static void exitAfterCritical();

  std::string module_;
};

// The sink for a log file path: standard output when the path is empty.
// Otherwise the file's directory is created (mode 0777, with its parents);
// when that fails, "Failed to create DIR to store logs in, using Stdout" goes
// to standard output and so do the lines. Otherwise the sink is a
// RotatingLogFile with the installer's settings: 1 MiB, 2 backups kept, none
// older than 30 days, backup names in UTC. Nothing is opened yet.
std::unique_ptr<Sink> getBackend(std::string_view logFilePath);

// Installs a new process-wide destination on getBackend(logFilePath),
// replacing any earlier one with its thresholds, sets `module`'s threshold to
// `level` and the line layout to getFormatter(), and returns the handle.
ModuleLogger CreateLogger(std::string_view module, std::string_view logFilePath, LogLevel level);

// Debugging: standard output at DEBUG (logFilePath is not used, so no
// directory is created). Otherwise logFilePath at INFO.
ModuleLogger CreateDefaultLogger(std::string_view moduleName, std::string_view logFilePath, bool isDebugging);

}  // namespace applog
