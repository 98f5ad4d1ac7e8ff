#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/format.h"
#include "common/path.h"
#include "common/write.h"
#include "file_system.h"
#include "installer/installer.h"
#include "save_file.h"

namespace installer {
namespace {

// Large enough that a write costs little next to decompressing what fills it,
// small enough to stay out of the way of the archives held in memory.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// The bits a new file takes from its mode word: permissions, set-user-ID,
// set-group-ID and sticky; the kind bits play no part.
constexpr std::uint32_t kCreationBits = S_ISUID | S_ISGID | S_ISVTX | 0777;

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

// Opens the path that flags name and fills it; used where no earlier file is
// at stake (a new one) or where one cannot be replaced (a device, a pipe).
common::Error writeAt(Reader& reader, const std::string& pathToFile, int flags, std::uint32_t fileMode) {
  const int fd = ::open(pathToFile.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, fileMode & kCreationBits);
  if (fd < 0) return openFailure(pathToFile, errno);
  return fillFile(reader, fd, pathToFile);
}

// Writes the new content to a temporary file beside pathToFile and renames it
// over whatever stands there (a regular file or a symbolic link, which is
// replaced itself and never followed) only once it is complete. A failure
// leaves the earlier file as it was; a kill leaves it or the new one, whole.
// `existing` is the earlier file's status, or null when there is none.
common::Error replace(Reader& reader, const std::string& pathToFile, std::uint32_t fileMode,
                      const struct stat* existing, Transaction* transaction) {
  Transaction none;
  Transaction& keeper = transaction != nullptr ? *transaction : none;
  const bool keepsMode = existing != nullptr && S_ISREG(existing->st_mode);

  std::string temporary;
  int fd = -1;
  while (fd < 0) {
    auto [name, nameErr] = keeper.TemporaryFor(pathToFile);
    if (nameErr) return common::Errorf("Couldn't open file in write mode %s (%s)", pathToFile, nameErr);
    temporary = std::move(name);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode & kCreationBits);
    if (fd >= 0 || errno == EEXIST) continue;
    // A directory that takes no new file may still hold a file we may write:
    // that one is rewritten in place, as it always was.
    if (keepsMode && directoryRefusesNewFiles(errno)) return writeAt(reader, pathToFile, O_TRUNC, fileMode);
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
    ::unlink(temporary.c_str());
    return err;
  }
  if (existing != nullptr) {
    if (auto err = keeper.Keep(pathToFile)) {
      ::unlink(temporary.c_str());
      return common::Errorf("Couldn't copy content of file %s (%s)", pathToFile, err);
    }
  }
  if (::rename(temporary.c_str(), pathToFile.c_str()) != 0) {
    const int renameErrno = errno;
    ::unlink(temporary.c_str());
    keeper.Unkeep(pathToFile);
    return common::Errorf("Couldn't copy content of file %s (%s)", pathToFile,
                          common::SystemError("rename", pathToFile, renameErrno));
  }
  return {};
}

}  // namespace

common::Result<int> createNewFile(const std::string& pathToFile, std::uint32_t fileMode,
                                  std::vector<std::string>* created) {
  if (auto err = common::MakeDirectories(common::DirPath(pathToFile), 0755, created)) {
    return {-1, common::Errorf("Couldn't create file %s (%s)", pathToFile, err)};
  }
  if (common::HoldsNul(pathToFile)) return {-1, openFailure(pathToFile, EINVAL)};
  struct stat existing;
  if (::lstat(pathToFile.c_str(), &existing) == 0) return {-1, {}};
  if (errno != ENOENT) return {-1, openFailure(pathToFile, errno)};
  // The mode is applied by the system, less the file-creation mask, only
  // when the file is new.
  const int fd = ::open(pathToFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        fileMode & kCreationBits);
  if (fd < 0) return {-1, openFailure(pathToFile, errno)};
  if (created != nullptr) created->push_back(pathToFile);
  return {fd, {}};
}

common::Error fillFile(Reader& reader, int fd, const std::string& pathToFile) {
  common::Error copyErr = copyStream(reader, fd, pathToFile);
  // Not a failure of its own: every write has been checked already.
  ::close(fd);
  if (copyErr) return common::Errorf("Couldn't copy content of file %s (%s)", pathToFile, copyErr);
  return {};
}

common::Error saveFile(Reader& reader, const std::string& pathToFile, std::uint32_t fileMode,
                       const SaveOptions& options) {
  if (!options.replaceNewFile) {
    // A new file is written where it goes: if that fails, what was written stays.
    auto [fd, err] = createNewFile(pathToFile, fileMode, nullptr);
    if (err) return err;
    if (fd >= 0) return fillFile(reader, fd, pathToFile);
  } else {
    if (auto err = common::MakeDirectories(common::DirPath(pathToFile), 0755)) {
      return common::Errorf("Couldn't create file %s (%s)", pathToFile, err);
    }
    if (common::HoldsNul(pathToFile)) return openFailure(pathToFile, EINVAL);
  }

  struct stat existing;
  if (::lstat(pathToFile.c_str(), &existing) != 0) {
    if (errno != ENOENT) return openFailure(pathToFile, errno);
    return replace(reader, pathToFile, fileMode, nullptr, options.transaction);
  }
  if (S_ISDIR(existing.st_mode)) return openFailure(pathToFile, EISDIR);
  if (S_ISREG(existing.st_mode)) {
    // Replacing needs only the directory's permission; the file's own decides,
    // as it would for a rewrite in place. Nothing is changed by this open.
    const int probe = ::open(pathToFile.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return openFailure(pathToFile, errno);
    ::close(probe);
  }
  if (S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode)) {
    return replace(reader, pathToFile, fileMode, &existing, options.transaction);
  }
  // A device or a pipe is written as it stands: there is no file to replace.
  return writeAt(reader, pathToFile, O_TRUNC, fileMode);
}

// The records are never left empty or partly written, and the transaction
// keeps an earlier one until the installation ends.
common::Result<std::string> saveRecord(const std::string& text, const std::string& path, Transaction* transaction) {
  struct stat status;
  if (transaction != nullptr && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
    // A new record is this run's own: if the run is killed, the next one removes it.
    if (auto err = transaction->WillCreate(path)) {
      return {"", common::Errorf("Couldn't open file in write mode %s (%s)", path, err)};
    }
  }
  BytesReader reader(text);
  if (auto err = saveFile(reader, path, S_IFREG | 0755, {.transaction = transaction, .replaceNewFile = true})) {
    return {"", std::move(err)};
  }
  return {path, {}};
}

common::Error SaveFile(Reader& reader, const std::string& pathToFile, std::uint32_t fileMode) {
  return saveFile(reader, pathToFile, fileMode, {});
}

}  // namespace installer
