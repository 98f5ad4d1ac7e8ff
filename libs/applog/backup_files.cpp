#include "backup_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "common/path.h"

namespace applog {
namespace {

using namespace std::chrono;

constexpr std::string_view kTimeLayout = "0000-00-00T00-00-00.000";  // '0' marks a digit
constexpr std::string_view kCompressedSuffix = ".gz";

// The caller must have checked that the range lies inside the text and holds digits only;
// ParseBackupTime does so against kTimeLayout first.
int digitsAt(std::string_view text, size_t position, size_t count) {
  int value = 0;
  for (size_t i = position; i < position + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// The time in the middle of `name` between prefix and suffix, if any.
std::optional<TimePoint> timeBetween(std::string_view name, std::string_view prefix,
                                     std::string_view suffix) {
  // Prefix and suffix must not overlap in the name, or the length computed for the middle part
  // would wrap around below zero.
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  return ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

bool isDirectory(int directoryFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  return ::fstatat(directoryFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

struct Candidate {
  std::string name;
  TimePoint time;
};

// The backups in the directory, or nothing when it cannot be listed in full.
std::optional<std::vector<Candidate>> listBackups(int directoryFd, const BackupNaming& naming) {
  // A descriptor of the pass's own, so that each listing starts at the
  // folder's first entry whatever an earlier one read.
  const int listingFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return std::nullopt;
  // Closed however the listing ends, memory running out included.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listingFd), ::closedir);
  DIR* const dir = listing.get();
  if (dir == nullptr) {
    ::close(listingFd);
    return std::nullopt;
  }
  const std::string prefix = naming.stem + "-";
  const std::string compressedExtension = naming.extension + std::string(kCompressedSuffix);
  std::vector<Candidate> candidates;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    std::optional<TimePoint> time = timeBetween(name, prefix, naming.extension);
    if (!time) time = timeBetween(name, prefix, compressedExtension);
    if (time && !isDirectory(directoryFd, *entry)) candidates.push_back({std::string(name), *time});
  }
  if (errno != 0) return std::nullopt;
  return candidates;
}

}  // namespace

BackupNaming BackupNamingFor(std::string_view logFilePath) {
  // The directory is cut off first so that a dot in it is not taken for the extension's.
  // "/var/log.d/app.tar.log" gives the stem "app.tar" and the extension ".log".
  const size_t slash = logFilePath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? logFilePath : logFilePath.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  return {common::DirPath(logFilePath), std::string(name.substr(0, name.size() - extension.size())),
          std::string(extension)};
}

std::string BackupFileName(const BackupNaming& naming, TimePoint time) {
  // floor rounds towards the past even before 1970, so the time of day is never negative. A time
  // of 12:34:56.7899 becomes "12-34-56.789".
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date(day);
  const hh_mm_ss timeOfDay(milliseconds - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(timeOfDay.hours().count()), static_cast<int>(timeOfDay.minutes().count()),
                static_cast<int>(timeOfDay.seconds().count()),
                static_cast<int>(timeOfDay.subseconds().count()));
  return naming.stem + "-" + text + naming.extension;
}

std::optional<TimePoint> ParseBackupTime(std::string_view text) {
  if (text.size() != kTimeLayout.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digitExpected = kTimeLayout[i] == '0';
    const bool isDigit = text[i] >= '0' && text[i] <= '9';
    if (digitExpected ? !isDigit : text[i] != kTimeLayout[i]) return std::nullopt;
  }
  const year_month_day date{year(digitsAt(text, 0, 4)), month(digitsAt(text, 5, 2)),
                            day(digitsAt(text, 8, 2))};
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  // The pattern check lets through digits that name no real time, such as 2023-02-30 or hour 24;
  // they must be rejected before sys_days converts the date.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
         std::chrono::milliseconds(digitsAt(text, 20, 3));
}

void RunBackupCleanup(int directoryFd, const BackupNaming& naming, const RetentionRules& rules, TimePoint now) {
  std::optional<std::vector<Candidate>> candidates = listBackups(directoryFd, naming);
  if (!candidates) return;
  // Newest first; the name only settles ties so that a pass is repeatable.
  std::sort(candidates->begin(), candidates->end(), [](const Candidate& a, const Candidate& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });

  std::vector<const Candidate*> marked;
  std::vector<const Candidate*> remaining;
  if (candidates->size() > rules.maxBackups) {
    std::set<std::string_view> seenNames;  // a backup and its ".gz" twin are one name
    for (const Candidate& candidate : *candidates) {
      std::string_view name = candidate.name;
      if (name.ends_with(kCompressedSuffix)) name.remove_suffix(kCompressedSuffix.size());
      seenNames.insert(name);
      (seenNames.size() > rules.maxBackups ? marked : remaining).push_back(&candidate);
    }
  } else {
    for (const Candidate& candidate : *candidates) remaining.push_back(&candidate);
  }
  const TimePoint cutoff = now - rules.maxAge;
  for (const Candidate* candidate : remaining) {
    if (candidate->time < cutoff) marked.push_back(candidate);
  }

  for (const Candidate* candidate : marked) {
    // A failed removal is ignored; the next pass tries again.
    ::unlinkat(directoryFd, candidate->name.c_str(), 0);
  }
}

}  // namespace applog
