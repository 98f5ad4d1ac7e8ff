#include "rollback/transaction.h"

#include <fcntl.h>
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
#include "undo.h"

namespace rollback {
namespace {

std::uint64_t randomNumber() {
  std::random_device source;
  return static_cast<std::uint64_t>(source()) << 32 | source();
}

// The token in the installation directory's identity file: sixteen
// hexadecimal digits in a file of this user's, of one link; 0 when there is
// none, or none that this installer wrote.
std::uint64_t readIdentity(int installationFd, const std::string& installationDir) {
  const std::string path = Within(installationDir, kIdentityName);
  struct stat status;
  auto [fd, err] = OpenOwnFile(installationFd, std::string(kIdentityName), path, O_RDONLY, status);
  if (err || status.st_uid != ::geteuid() || status.st_size != 16) return 0;
  common::FdReader reader(fd.Get(), path);
  std::string text;
  if (common::ReadToEnd(reader, text, 16, path)) return 0;
  std::uint64_t token = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    token = token << 4 | static_cast<std::uint64_t>(digit);
  }
  return token;
}

}  // namespace

Transaction::~Transaction() { Release(); }

common::Error Transaction::Begin(const std::string& installationDir, RecordSet records, const Reporter& reporter) {
  installationDir_ = common::CleanPath(installationDir);
  recordSet_ = std::move(records);

  auto [installationFd, makeErr] = fsutils::MakeAndOpenDirectory(installationDir, 0755, &madeDirectories_);
  if (makeErr) return makeErr;
  installationFd_ = std::move(installationFd);
  if (struct stat status; ::fstat(installationFd_.Get(), &status) == 0) {
    installationDevice_ = status.st_dev;
    installationInode_ = status.st_ino;
  }
  // The records' folder too is opened once, now, when it stands already (a
  // link planted before the run is followed here): a swap after this open
  // changes nothing of where the record goes. A missing one is made when the
  // record is written.
  if (auto [recordsFd, recordsErr] = fsutils::OpenDirectory(recordSet_.folder); !recordsErr) {
    recordsFd_ = std::move(recordsFd);
  }
  if (auto err = lock_.Acquire(installationFd_.Get(), installationDir_, reporter.waiting)) return err;

  if (auto err = clearIdentityNames(reporter)) return err;
  identity_ = readIdentity(installationFd_.Get(), installationDir_);
  if (auto err = recover(reporter)) return err;
  if (identity_ == 0) {
    if (auto err = makeIdentity()) return err;
  }
  if (auto err = startJournal()) {
    dropIdentity();  // no journal is left that names it
    return err;
  }
  return {};
}

common::Error Transaction::clearIdentityNames(const Reporter& reporter) {
  // A directory at either name would fail every run's rename of a new token:
  // it is moved aside, like a journal folder that is not one, and kept until
  // an installation is committed. Anything else there is no token at all
  // (readIdentity tells), and the rename replaces it.
  for (const std::string_view name : {kIdentityTemporaryName, kIdentityName}) {
    const std::string path = Within(installationDir_, name);
    if (!S_ISDIR(fsutils::KindAt(installationFd_.Get(), std::string(name)))) continue;
    const std::string newName = RandomName(kIgnoredPrefix);
    if (::renameat(installationFd_.Get(), std::string(name).c_str(), installationFd_.Get(), newName.c_str()) != 0) {
      return common::SystemError("rename", path, errno);
    }
    if (reporter.warning) {
      reporter.warning(common::Format("Set aside %s, which is not a token of this installation (it is a directory), as %s",
                                      path, Within(installationDir_, newName)));
    }
  }
  // Not a failure of its own: a new token is written over it all the same.
  (void)::unlinkat(installationFd_.Get(), std::string(kIdentityTemporaryName).c_str(), 0);
  return {};
}

void Transaction::dropIdentity() {
  // Not a failure of its own: a token left behind only names the directory
  // for the next run's journal too.
  (void)::unlinkat(installationFd_.Get(), std::string(kIdentityName).c_str(), 0);
}

common::Error Transaction::makeIdentity() {
  // A new token, written whole beside its place and renamed into it, so that
  // a kill never leaves a torn one. It stays only as long as a journal that
  // names it may be left for the next run: it goes with the journal.
  identity_ = randomNumber() | 1;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(identity_));
  const std::string temporary(kIdentityTemporaryName);
  const std::string path = Within(installationDir_, kIdentityName);
  fsutils::Fd fd(::openat(installationFd_.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
  if (!fd) return common::SystemError("open", Within(installationDir_, temporary), errno);
  common::Error err;
  if (!common::WriteAll(fd.Get(), std::string_view(text, 16))) err = common::SystemError("write", path, errno);
  if (!err) {
    if (const int syncErr = SyncRecord(fd.Get())) err = common::SystemError("sync", path, syncErr);
  }
  if (::close(fd.Release()) != 0 && !err) err = common::SystemError("close", path, errno);
  if (!err && ::renameat(installationFd_.Get(), temporary.c_str(), installationFd_.Get(),
                         std::string(kIdentityName).c_str()) != 0) {
    err = common::SystemError("rename", path, errno);
  }
  if (err) {
    (void)::unlinkat(installationFd_.Get(), temporary.c_str(), 0);  // Not a failure of its own: the run fails.
    return err;
  }
  if (const int syncErr = SyncDirectory(installationFd_.Get())) return common::SystemError("sync", installationDir_, syncErr);
  return {};
}

common::Error Transaction::startJournal() {
  for (int attempt = 0; attempt < kNameAttempts && folderName_.empty(); ++attempt) {
    const std::string name = RandomName(kFolderPrefix);
    if (::mkdirat(installationFd_.Get(), name.c_str(), 0700) == 0) {
      folderName_ = name;
    } else if (errno != EEXIST) {
      return common::SystemError("mkdir", Within(installationDir_, name), errno);
    }
  }
  if (folderName_.empty()) return common::SystemError("mkdir", installationDir_, EEXIST);
  const std::string folderPath = Within(installationDir_, folderName_);
  auto fail = [&](common::Error err) {
    journal_.Close();
    folderFd_.Reset();
    // Not a failure of its own: the folder holds nothing of this run's.
    (void)fsutils::RemoveTreeAt(installationFd_.Get(), folderName_, folderPath);
    folderName_.clear();
    return err;
  };
  auto [folderFd, openErrno] = fsutils::OpenDirectoryAt(installationFd_.Get(), folderName_);
  if (!folderFd) return fail(common::SystemError("open", folderPath, openErrno));
  folderFd_ = std::move(folderFd);
  const Header header{randomNumber(), identity_, static_cast<std::uint32_t>(::geteuid()),
                      static_cast<std::uint64_t>(installationDevice_), static_cast<std::uint64_t>(installationInode_)};
  auto [journal, journalErr] = JournalWriter::Create(folderFd_.Get(), Within(folderPath, kJournalName), header);
  if (journalErr) return fail(std::move(journalErr));
  if (const int syncErr = SyncDirectory(installationFd_.Get())) {
    return fail(common::SystemError("sync", installationDir_, syncErr));
  }
  journal_ = std::move(journal);
  return {};
}

common::Result<Place> Transaction::PlaceOf(const std::string& path) const {
  const std::string cleaned = common::CleanPath(path);
  for (const RecordFile& record : recordSet_.records) {
    if (cleaned == Within(recordSet_.folder, record.name)) return {{Root::Records, record.name}, {}};
  }
  if (cleaned == installationDir_) return {{Root::Installation, ""}, {}};
  const std::string prefix = installationDir_ == "/" ? "/" : installationDir_ + "/";
  if (!cleaned.starts_with(prefix)) {
    return {{}, common::Errorf("the path %s lies outside the installation directory %s", path, installationDir_)};
  }
  return {{Root::Installation, cleaned.substr(prefix.size())}, {}};
}

std::uint32_t Transaction::RecordMode(const Place& place) const {
  const RecordFile* record = place.root == Root::Records ? recordSet_.Find(place.relative) : nullptr;
  return record != nullptr ? record->mode : 0;
}

common::Result<int> Transaction::RecordsFd() {
  if (!recordsFd_) {
    auto [fd, err] = fsutils::MakeAndOpenDirectory(recordSet_.folder, 0755);
    if (err) return {-1, std::move(err)};
    recordsFd_ = std::move(fd);
  }
  return {recordsFd_.Get(), {}};
}

common::Error Transaction::append(std::vector<Record> records) {
  if (auto err = journal_.Append(records)) return err;
  records_.insert(records_.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  return {};
}

bool Transaction::owns(const Place& place) const {
  return std::any_of(owned_.begin(), owned_.end(), [&](const Place& owned) {
    return owned.root == place.root && owned.relative == place.relative;
  });
}

bool Transaction::insideOwned(const Place& place) const {
  return std::any_of(owned_.begin(), owned_.end(), [&](const Place& owned) {
    return owned.root == place.root && place.relative.size() > owned.relative.size() &&
           place.relative.starts_with(owned.relative) && place.relative[owned.relative.size()] == '/';
  });
}

common::Error Transaction::WillCreate(const std::vector<Place>& places) {
  if (places.empty()) return {};
  std::vector<Record> records;
  for (const Place& place : places) records.push_back({Step::Created, place.root, place.relative, "", "", 0, 0});
  if (auto err = append(std::move(records))) return err;
  owned_.insert(owned_.end(), places.begin(), places.end());
  return {};
}

common::Error Transaction::SetAside(const Place& place, const std::string& path) {
  if (place.root != Root::Installation || place.relative.empty()) {
    return common::Errorf("the path %s cannot be set aside", path);
  }
  auto [parent, walkErrno] = fsutils::OpenParentAt(installationFd_.Get(), place.relative);
  if (!parent) return common::SystemError("open", common::DirPath(path), walkErrno);
  const std::string name = fsutils::LastElement(place.relative);
  struct stat status;
  if (::fstatat(parent.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return common::SystemError("lstat", path, errno);
  }
  const std::string aside = std::string(kAsidePrefix) + std::to_string(++asideCount_);
  if (auto err = append({{Step::SetAside, place.root, place.relative, aside, "", static_cast<std::uint32_t>(status.st_mode),
                          0}})) {
    return err;
  }
  if (::renameat(parent.Get(), name.c_str(), folderFd_.Get(), aside.c_str()) != 0) {
    return common::SystemError("rename", path, errno);
  }
  owned_.push_back(place);
  if (auto err = changes_.DirectoryChanged(parent.Get(), common::DirPath(path))) return err;
  return changes_.DirectoryChanged(folderFd_.Get(), Within(installationDir_, folderName_));
}

void Transaction::Restore(const Reporter& reporter) {
  if (!journal_) return;  // nothing was journaled, so nothing was touched
  const Roots roots{installationFd_.Get(), installationDir_, recordsFd_.Get(), recordSet_.folder, folderFd_.Get(),
                    Within(installationDir_, folderName_)};
  const bool complete = Undo(records_, roots, UndoAfter::Error, reporter.info, changes_);
  // A journal left open is undone again by the next run, before it installs
  // anything, and keeps the token that names the directory. One whose undo
  // failed a step is never marked done: what stopped it (descriptors or
  // memory running out, say) may have passed by then.
  if (!complete) {
    journal_.Close();
    if (reporter.warning) {
      reporter.warning(common::Format(
          "The failed installation recorded in %s could not be fully undone; the next run will undo it again",
          roots.folderPath));
    }
  } else if (CloseUndone(journal_, complete, roots, installationFd_.Get(), folderName_, changes_,
                         "The failed installation recorded in %s could not be fully undone; it was set aside as %s",
                         reporter.warning)) {
    dropIdentity();
  }
  folderFd_.Reset();
  folderName_.clear();
}

common::Error Transaction::Commit(const Reporter& reporter) {
  // Everything the installation wrote is on disk before the record that says
  // it is complete; until that record is written, a failure is the run's.
  if (auto err = changes_.Settle()) return err;
  if (auto err = journal_.Append({Marker(Step::Committed)})) return err;
  // From here on the installation stays, whatever happens.
  if (auto err = journal_.FlushFully(); err && reporter.warning) {
    reporter.warning(common::Format("Couldn't flush the installation in %s to the disk (%s)", installationDir_, err));
  }
  journal_.Close();
  const std::string folderPath = Within(installationDir_, folderName_);
  const Roots roots{installationFd_.Get(), installationDir_, recordsFd_.Get(), recordSet_.folder, folderFd_.Get(),
                    folderPath};
  DropKept(records_, roots);
  // Not a failure of the installation: a committed journal tells the next run
  // to remove whatever is left.
  (void)fsutils::RemoveTreeAt(installationFd_.Get(), folderName_, folderPath, fsutils::LockedDirectories::MakeWritable);
  folderFd_.Reset();
  folderName_.clear();
  sweep();
  dropIdentity();
  return {};
}

void Transaction::RemoveMadeDirectories() {
  if (madeDirectories_.empty() || installationInode_ == 0) return;
  // Reached again from the parent that stood before the run, never through a
  // link below it: the deepest must be the installation directory Begin
  // opened, or nothing is removed.
  auto [top, err] = fsutils::OpenDirectory(common::DirPath(madeDirectories_.front()));
  if (err) return;
  std::vector<fsutils::Fd> opened;
  opened.push_back(std::move(top));
  for (const std::string& made : madeDirectories_) {
    auto [next, openErrno] = fsutils::OpenDirectoryAt(opened.back().Get(), fsutils::LastElement(made));
    if (!next) return;
    opened.push_back(std::move(next));
  }
  struct stat status;
  if (::fstat(opened.back().Get(), &status) != 0 || status.st_dev != installationDevice_ ||
      status.st_ino != installationInode_) {
    return;
  }
  // A directory that holds anything is not removed, and neither are its parents.
  for (std::size_t i = madeDirectories_.size(); i-- > 0;) {
    if (::unlinkat(opened[i].Get(), fsutils::LastElement(madeDirectories_[i]).c_str(), AT_REMOVEDIR) != 0) return;
  }
}

void Transaction::Release() {
  journal_.Close();
  folderFd_.Reset();
  lock_.Release();
  recordsFd_.Reset();
  installationFd_.Reset();
}

}  // namespace rollback
