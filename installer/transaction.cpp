#include "installer/transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "common/write.h"
#include "file_system.h"
#include "fsutils/exists.h"

namespace installer {
namespace {

// Hidden names of this installer's own: the folder with the journal and what
// was set aside, and the temporary and kept files beside replaced ones. The
// random part keeps them apart from anything an archive or a user could have
// put there; each is made exclusively, so nothing is ever overwritten.
constexpr std::string_view kFolderPrefix = ".launcher-installer-rollback-";
constexpr std::string_view kTemporaryPrefix = ".launcher-installer-new-";
constexpr std::string_view kKeptPrefix = ".launcher-installer-old-";
constexpr const char* kJournalName = "journal";
constexpr std::string_view kJournalHeader = "launcher-installer journal 1";
constexpr int kNameAttempts = 16;

// Journal records: a kind byte, then its fields, each ended by a NUL byte
// (no path can hold one). A record is written with one write, before the step
// it announces, so a torn last record only announces a step never taken.
constexpr char kHeader = 'H';     // the format's name
constexpr char kCreated = 'N';    // path: empty before this run
constexpr char kSetAside = 'A';   // path, kept at
constexpr char kTemporary = 'T';  // a temporary file that may exist
constexpr char kReplaced = 'R';   // path, kept at
constexpr char kCommitted = 'C';  // the installation succeeded

std::size_t fieldCount(char kind) {
  switch (kind) {
    case kHeader:
    case kCreated:
    case kTemporary:
      return 1;
    case kSetAside:
    case kReplaced:
      return 2;
    default:
      return 0;
  }
}

struct Record {
  char kind;
  std::vector<std::string> fields;
};

std::string randomName(std::string_view prefix) {
  static std::random_device source;
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(source()));
  return std::string(prefix) + suffix;
}

// A hidden name beside path at which nothing stands now; the caller still
// creates it exclusively, or renames onto it knowing what it journaled.
std::string unusedNameBeside(const std::string& path, std::string_view prefix) {
  std::string name;
  for (int attempt = 0; attempt < kNameAttempts && (name.empty() || fsutils::IsTaken(name)); ++attempt) {
    name = common::JoinPath({common::DirPath(path), randomName(prefix)});
  }
  return name;
}

void notify(const Callback& callback, const std::string& message) {
  if (callback) callback(message);
}

// The records of a journal, up to the first that is incomplete or unknown;
// empty when the file is not a journal.
std::vector<Record> readJournal(const std::string& path) {
  auto [content, err] = common::ReadWholeFile(path, common::LinkAtPath::Refused);
  if (err) return {};

  std::vector<Record> records;
  std::string_view rest = content;
  while (!rest.empty()) {
    Record record{rest.front(), {}};
    const std::size_t fields = fieldCount(record.kind);
    if (rest.size() < 2 || rest[1] != '\0' || (fields == 0 && record.kind != kCommitted)) break;
    rest.remove_prefix(2);
    bool complete = true;
    for (std::size_t i = 0; i < fields; ++i) {
      const std::size_t end = rest.find('\0');
      if (end == std::string_view::npos) {
        complete = false;
        break;
      }
      record.fields.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    if (!complete) break;
    records.push_back(std::move(record));
  }
  if (records.empty() || records.front().kind != kHeader || records.front().fields[0] != kJournalHeader) return {};
  return records;
}

// Whether a folder holds nothing but, at most, its journal: what a run leaves
// when it is killed while starting its journal.
bool holdsAtMostAJournal(const std::string& folder) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return false;
  bool onlyJournal = true;
  while (const dirent* item = ::readdir(directory)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != ".." && name != kJournalName) onlyJournal = false;
  }
  ::closedir(directory);
  return onlyJournal;
}

// Undoes one interrupted installation from its journal, newest step first. A
// committed one had succeeded: only what it kept is removed, and a failure to
// do so is not the new run's concern. Returns false when something could not
// be put back.
bool undoJournal(const std::vector<Record>& records, const Callback& callback) {
  const bool committed = std::any_of(records.begin(), records.end(),
                                     [](const Record& record) { return record.kind == kCommitted; });
  bool complete = true;
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    const std::vector<std::string>& fields = record->fields;
    switch (record->kind) {
      case kTemporary:
        if (::unlink(fields[0].c_str()) != 0 && errno != ENOENT && !committed) complete = false;
        break;
      case kCreated:
        if (committed || !fsutils::IsTaken(fields[0])) break;
        notify(callback, common::Format("Cleaning %s after an interrupted installation", fields[0]));
        if (auto err = removeAll(fields[0])) {
          notify(callback, common::Format("Error while trying to clean %s (%s)", fields[0], err));
          complete = false;
        }
        break;
      case kSetAside:
      case kReplaced: {
        const std::string& path = fields[0];
        const std::string& keptAt = fields[1];
        if (!fsutils::IsTaken(keptAt)) break;  // the step it announced was never taken, or is undone already
        if (committed) {
          (void)removeAll(keptAt);  // Not a failure of this run: the next one tries again.
          break;
        }
        notify(callback, common::Format("Restoring %s after an interrupted installation", path));
        common::Error err;
        // What the interrupted run put in the launcher directory's place goes first.
        if (record->kind == kSetAside) err = removeAll(path);
        if (!err && ::rename(keptAt.c_str(), path.c_str()) != 0) err = common::SystemError("rename", keptAt, errno);
        // Renaming a hard link onto the same file does nothing: the original
        // was still in place, and its second name goes.
        if (!err && fsutils::IsTaken(keptAt)) (void)::unlink(keptAt.c_str());
        if (err) {
          notify(callback, common::Format("Error while trying to restore %s (%s)", path, err));
          complete = false;
        }
        break;
      }
      default:
        break;
    }
  }
  return complete || committed;
}

}  // namespace

Transaction::~Transaction() {
  if (journalFd_ >= 0) ::close(journalFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

common::Error Transaction::Begin(const std::string& installationDir, const Callback& callback) {
  // Where no directory can be made there is nothing earlier to keep: the
  // transaction stays inactive and the extraction reports the failure as
  // it always has.
  if (common::MakeDirectories(installationDir, 0755)) return {};

  // An advisory lock on the directory itself: nothing is left behind, and the
  // system releases it however the process ends. Where the system offers no
  // lock (some network file systems), the installation goes on without one.
  lockFd_ = ::open(installationDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    notify(callback, common::Format("Waiting for another installation in %s to finish", installationDir));
    while (::flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  if (auto err = recoverInterrupted(installationDir, callback)) return err;

  for (int attempt = 0; attempt < kNameAttempts && folder_.empty(); ++attempt) {
    const std::string folder = common::JoinPath({installationDir, randomName(kFolderPrefix)});
    if (::mkdir(folder.c_str(), 0700) == 0) {
      folder_ = folder;
    } else if (errno != EEXIST) {
      return common::SystemError("mkdir", folder, errno);
    }
  }
  if (folder_.empty()) return common::SystemError("mkdir", installationDir, EEXIST);
  const std::string journalPath = common::JoinPath({folder_, kJournalName});
  const int journalFd = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (journalFd < 0) {
    const int openErrno = errno;
    (void)removeAll(folder_);  // empty: nothing of this run is lost with it
    folder_.clear();
    return common::SystemError("open", journalPath, openErrno);
  }
  journalFd_ = journalFd;
  if (auto err = record(kHeader, {kJournalHeader})) {
    ::close(journalFd_);
    journalFd_ = -1;
    (void)removeAll(folder_);
    folder_.clear();
    return err;
  }
  return {};
}

common::Error Transaction::recoverInterrupted(const std::string& installationDir, const Callback& callback) {
  DIR* directory = ::opendir(installationDir.c_str());
  if (directory == nullptr) return {};  // nothing of ours can be found where nothing can be listed
  std::vector<std::string> folders;
  while (const dirent* item = ::readdir(directory)) {
    const std::string_view name = item->d_name;
    if (name.starts_with(kFolderPrefix)) folders.push_back(common::JoinPath({installationDir, name}));
  }
  ::closedir(directory);
  std::sort(folders.begin(), folders.end());

  for (const std::string& folder : folders) {
    struct stat status;
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    const std::vector<Record> records = readJournal(common::JoinPath({folder, kJournalName}));
    if (records.empty()) {
      // Not a journal of ours unless the folder is as a run leaves it when
      // killed while starting one; anything else is not ours to touch.
      if (holdsAtMostAJournal(folder)) (void)removeAll(folder);
      continue;
    }
    if (!undoJournal(records, callback)) {
      return common::Errorf("the interrupted installation recorded in %s could not be undone", folder);
    }
    (void)removeAll(folder);  // what could not be removed of a committed one is retried next time
  }
  return {};
}

common::Error Transaction::record(char kind, std::initializer_list<std::string_view> fields) {
  std::string bytes{kind, '\0'};
  for (const std::string_view field : fields) {
    bytes += field;
    bytes += '\0';
  }
  if (!common::WriteAll(journalFd_, bytes)) {
    return common::SystemError("write", common::JoinPath({folder_, kJournalName}), errno);
  }
  return {};
}

common::Error Transaction::WillCreate(const std::string& path) {
  if (!Active()) return {};
  if (auto err = record(kCreated, {path})) return err;
  created_.push_back(path);
  return {};
}

common::Error Transaction::SetAside(const std::string& path) {
  if (!Active()) return removeAll(path);
  const std::string keptAt = common::JoinPath({folder_, common::Format("aside-%d", ++asideCount_)});
  if (auto err = record(kSetAside, {path, keptAt})) return err;
  if (::rename(path.c_str(), keptAt.c_str()) != 0) return common::SystemError("rename", path, errno);
  setAside_.push_back({path, keptAt, true});
  return {};
}

bool Transaction::Owns(const std::string& path) const {
  if (!Active()) return true;  // keeping nothing, it claims what the run writes, as a run without one does
  return std::find(created_.begin(), created_.end(), path) != created_.end() ||
         std::any_of(setAside_.begin(), setAside_.end(), [&](const Kept& kept) { return kept.path == path; });
}

common::Result<std::string> Transaction::TemporaryFor(const std::string& target) {
  // The journal names only a file that this run makes: recovery removes it.
  std::string temporary = unusedNameBeside(target, kTemporaryPrefix);
  if (Active()) {
    if (auto err = record(kTemporary, {temporary})) return {"", std::move(err)};
  }
  return {std::move(temporary), {}};
}

common::Error Transaction::Keep(const std::string& path) {
  if (!Active()) return {};
  // A file in what this run owns (written twice by one archive) has no
  // earlier content to keep: the clean-up removes it with its tree.
  const auto within = [&](const std::string& owned) {
    return path.size() > owned.size() && path.starts_with(owned) && path[owned.size()] == '/';
  };
  if (std::any_of(created_.begin(), created_.end(), within) ||
      std::any_of(setAside_.begin(), setAside_.end(), [&](const Kept& kept) { return within(kept.path); })) {
    return {};
  }
  const std::string keptAt = unusedNameBeside(path, kKeptPrefix);
  if (auto err = record(kReplaced, {path, keptAt})) return err;
  // A hard link keeps the original in place until the replacement is renamed
  // over it; linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, keptAt.c_str(), 0) == 0) {
    replaced_.push_back({path, keptAt, false});
    return {};
  }
  // No hard links here (or none for this kind): the original moves instead.
  if (::rename(path.c_str(), keptAt.c_str()) == 0) {
    replaced_.push_back({path, keptAt, true});
    return {};
  }
  return common::SystemError("rename", path, errno);
}

void Transaction::Unkeep(const std::string& path) {
  const auto kept = std::find_if(replaced_.rbegin(), replaced_.rend(), [&](const Kept& k) { return k.path == path; });
  if (kept == replaced_.rend()) return;
  // Not a failure of its own: the journal still names the kept file, so a
  // later run puts it back if this does not.
  if (kept->moved) {
    (void)::rename(kept->keptAt.c_str(), path.c_str());
  } else {
    (void)::unlink(kept->keptAt.c_str());
  }
  replaced_.erase(std::next(kept).base());
}

void Transaction::Restore(const Callback& callback) {
  if (!Active()) return;
  bool complete = true;
  for (const std::vector<Kept>* kept : {&setAside_, &replaced_}) {
    for (const Kept& item : *kept) {
      notify(callback, common::Format("Restoring %s after error", item.path));
      if (::rename(item.keptAt.c_str(), item.path.c_str()) != 0) {
        notify(callback, common::Format("Error while trying to restore %s (%s)", item.path,
                                        common::SystemError("rename", item.keptAt, errno)));
        complete = false;
      }
    }
  }
  setAside_.clear();
  replaced_.clear();
  ::close(journalFd_);
  journalFd_ = -1;
  // With something still kept, the journal stays for the next run to finish.
  if (complete) (void)removeAll(folder_);
}

void Transaction::Commit() {
  if (!Active()) return;
  // Not failures of the installation: a committed journal tells the next run
  // to remove whatever is left.
  (void)record(kCommitted, {});
  for (const Kept& item : setAside_) (void)removeAll(item.keptAt);
  for (const Kept& item : replaced_) (void)::unlink(item.keptAt.c_str());
  setAside_.clear();
  replaced_.clear();
  ::close(journalFd_);
  journalFd_ = -1;
  (void)removeAll(folder_);
}

}  // namespace installer
