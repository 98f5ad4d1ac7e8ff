#include "save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "common/write.h"
#include "fsutils/descriptors.h"
#include "installer/installer.h"
#include "rollback/durability.h"

namespace installer {
namespace {

// Large enough that a write costs little next to decompressing what fills it,
// small enough to stay out of the way of the archives held in memory.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// The bits a new file takes from its mode word: permissions, set-user-ID,
// set-group-ID and sticky; the kind bits play no part.
constexpr std::uint32_t kCreationBits = S_ISUID | S_ISGID | S_ISVTX | 0777;

// Tries to find a free temporary name this many times before giving up.
constexpr int kNameAttempts = 16;

// Errors of creating a file beside the target that say the directory may not
// be written, while the file itself may be.
bool directoryRefusesNewFiles(int errorNumber) {
  return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS;
}

common::Error openFailure(const std::string& pathToFile, int errorNumber) {
  return common::Errorf("Couldn't open file in write mode %s (%s)", pathToFile,
                        common::SystemError("open", pathToFile, errorNumber));
}

common::Error copyStream(Reader& reader, int fd, const std::string& pathToFile) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  while (true) {
    auto [count, err] = reader.Read({buffer.get(), kCopyBufferSize});
    if (err) return std::move(err);
    if (count == 0) return {};
    if (!common::WriteAll(fd, {reinterpret_cast<const char*>(buffer.get()), count})) {
      return common::SystemError("write", pathToFile, errno);
    }
  }
}

// Opens the existing file at name for writing in place, emptied, and fills
// it; used where no earlier content is at stake, or where it was copied
// aside first. Opening never waits for a pipe's reader.
common::Error rewriteInPlace(Reader& reader, int dirFd, const std::string& name, const std::string& pathToFile) {
  const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return openFailure(pathToFile, errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // writes may wait, as any write does
  return fillFile(reader, fd, pathToFile);
}

// Writes the new content to a temporary file beside name and renames it over
// whatever stands there (a regular file or a symbolic link, which is replaced
// itself and never followed) only once it is complete. `existing` is the
// earlier file's status, or null when there is none.
common::Error replace(Reader& reader, int dirFd, const std::string& name, const std::string& pathToFile,
                      const std::string& journalPath, std::uint32_t fileMode, const struct stat* existing,
                      rollback::Transaction* transaction) {
  rollback::Transaction none;
  rollback::Transaction& keeper = transaction != nullptr ? *transaction : none;
  const bool keepsMode = existing != nullptr && S_ISREG(existing->st_mode);

  rollback::Transaction::Replacement replacement;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto [next, nameErr] = keeper.WillReplace(journalPath, existing != nullptr);
    if (nameErr) return common::Errorf("Couldn't open file in write mode %s (%s)", pathToFile, nameErr);
    replacement = std::move(next);
    fd = ::openat(dirFd, replacement.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  fileMode & kCreationBits);
    if (fd >= 0 || (errno == EEXIST && attempt + 1 < kNameAttempts)) continue;
    if (keepsMode && directoryRefusesNewFiles(errno)) {
      // A folder that takes no new file may still hold a file we may write:
      // that one is rewritten in place, its earlier content kept aside first.
      if (auto err = keeper.CopyBeforeRewrite(dirFd, name, journalPath)) {
        return common::Errorf("Couldn't open file in write mode %s (%s)", pathToFile, err);
      }
      return rewriteInPlace(reader, dirFd, name, pathToFile);
    }
    return openFailure(pathToFile, errno);
  }
  if (keepsMode) {
    // The replacement is the earlier file rewritten: same owner, same mode
    // (the owner first, since a change of owner clears set-user-ID bits).
    // Not failures of their own: only root may give a file away.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      (void)::fchown(fd, existing->st_uid, existing->st_gid);
    }
    (void)::fchmod(fd, existing->st_mode & 07777);
  }

  if (auto err = fillFile(reader, fd, pathToFile)) {
    (void)::unlinkat(dirFd, replacement.temporary.c_str(), 0);
    return err;
  }
  if (existing != nullptr) {
    if (auto err = keeper.Keep(dirFd, name, replacement, pathToFile)) {
      (void)::unlinkat(dirFd, replacement.temporary.c_str(), 0);
      return common::Errorf("Couldn't copy content of file %s (%s)", pathToFile, err);
    }
  }
  if (::renameat(dirFd, replacement.temporary.c_str(), dirFd, name.c_str()) != 0) {
    const int renameErrno = errno;
    (void)::unlinkat(dirFd, replacement.temporary.c_str(), 0);
    keeper.Unkeep(dirFd, name, replacement);
    return common::Errorf("Couldn't copy content of file %s (%s)", pathToFile,
                          common::SystemError("rename", pathToFile, renameErrno));
  }
  return {};
}

}  // namespace

common::Result<int> createNewFileAt(int dirFd, const std::string& name, const std::string& pathToFile,
                                    std::uint32_t fileMode) {
  if (common::HoldsNul(name)) return {-1, openFailure(pathToFile, EINVAL)};
  // The mode is applied by the system, less the file-creation mask, only
  // when the file is new.
  const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          fileMode & kCreationBits);
  if (fd >= 0) return {fd, {}};
  if (errno == EEXIST) return {-1, {}};
  return {-1, openFailure(pathToFile, errno)};
}

common::Error fillFile(Reader& reader, int fd, const std::string& pathToFile) {
  common::Error copyErr = copyStream(reader, fd, pathToFile);
  if (!copyErr) rollback::SyncFileData(fd);
  // Network file systems and quotas may report a failed write only here.
  if (::close(fd) != 0 && !copyErr) copyErr = common::SystemError("close", pathToFile, errno);
  if (copyErr) return common::Errorf("Couldn't copy content of file %s (%s)", pathToFile, copyErr);
  return {};
}

common::Error saveFileAt(Reader& reader, int dirFd, const std::string& name, const std::string& pathToFile,
                         const std::string& journalPath, std::uint32_t fileMode, const SaveOptions& options) {
  if (common::HoldsNul(name)) return openFailure(pathToFile, EINVAL);
  if (!options.replaceNewFile) {
    // A new file is written where it goes: if that fails, what was written stays.
    auto [fd, err] = createNewFileAt(dirFd, name, pathToFile, fileMode);
    if (err) return err;
    if (fd >= 0) return fillFile(reader, fd, pathToFile);
  }

  struct stat existing;
  if (::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return openFailure(pathToFile, errno);
    return replace(reader, dirFd, name, pathToFile, journalPath, fileMode, nullptr, options.transaction);
  }
  if (S_ISDIR(existing.st_mode)) return openFailure(pathToFile, EISDIR);
  if (S_ISREG(existing.st_mode)) {
    // Replacing needs only the directory's permission; the file's own decides,
    // as it would for a rewrite in place. Nothing is changed by this open.
    const int probe = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return openFailure(pathToFile, errno);
    ::close(probe);
  }
  if (S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode)) {
    return replace(reader, dirFd, name, pathToFile, journalPath, fileMode, &existing, options.transaction);
  }
  if (options.refuseSpecial) {
    return common::Errorf("Couldn't open file in write mode %s (%s)", pathToFile,
                          common::Errorf("%s is neither a regular file nor a symbolic link", pathToFile));
  }
  // A device or a pipe is written as it stands: there is no file to replace.
  return rewriteInPlace(reader, dirFd, name, pathToFile);
}

common::Result<std::string> saveRecord(const std::string& text, const std::string& path,
                                       rollback::Transaction* transaction) {
  auto [directory, dirErr] = fsutils::MakeAndOpenDirectory(common::DirPath(path), 0755);
  if (dirErr) return {"", common::Errorf("Couldn't create file %s (%s)", path, dirErr)};
  const std::string cleaned = common::CleanPath(path);
  const std::string name = cleaned.substr(cleaned.rfind('/') == std::string::npos ? 0 : cleaned.rfind('/') + 1);
  if (transaction != nullptr && fsutils::KindAt(directory.Get(), name) == 0) {
    // A new record is this run's own: if the run is killed, the next one removes it.
    if (auto err = transaction->WillCreate({path})) {
      return {"", common::Errorf("Couldn't open file in write mode %s (%s)", path, err)};
    }
  }
  BytesReader reader(text);
  const SaveOptions options{.transaction = transaction, .replaceNewFile = true, .refuseSpecial = transaction != nullptr};
  if (auto err = saveFileAt(reader, directory.Get(), name, path, path, S_IFREG | 0755, options)) {
    return {"", std::move(err)};
  }
  return {path, {}};
}

common::Error SaveFile(Reader& reader, const std::string& pathToFile, std::uint32_t fileMode) {
  auto [directory, dirErr] = fsutils::MakeAndOpenDirectory(common::DirPath(pathToFile), 0755);
  if (dirErr) return common::Errorf("Couldn't create file %s (%s)", pathToFile, dirErr);
  const std::string cleaned = common::CleanPath(pathToFile);
  const std::size_t slash = cleaned.rfind('/');
  const std::string name = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  return saveFileAt(reader, directory.Get(), name, pathToFile, pathToFile, fileMode, {});
}

}  // namespace installer
