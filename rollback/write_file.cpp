// The one write primitive: every file the installation writes goes through
// here, journaled before anything it replaces is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "rollback/transaction.h"
#include "undo.h"

namespace rollback {
namespace {

// The bits a new file takes from its mode word: permissions, set-user-ID,
// set-group-ID and sticky; the kind bits play no part.
constexpr std::uint32_t kCreationBits = S_ISUID | S_ISGID | S_ISVTX | 0777;

// Errors of creating a file beside the target that say the directory may not
// be written, while the file itself may be.
bool directoryRefusesNewFiles(int errorNumber) {
  return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS;
}

common::Error openFailure(const std::string& path, const common::Error& err) {
  return common::Errorf("Couldn't open file in write mode %s (%s)", path, err);
}

common::Error openFailure(const std::string& path, int errorNumber) {
  return openFailure(path, common::SystemError("open", path, errorNumber));
}

common::Error copyFailure(const std::string& path, const common::Error& err) {
  return common::Errorf("Couldn't copy content of file %s (%s)", path, err);
}

}  // namespace

common::Result<fsutils::Fd> Transaction::CreateFile(const Target& target, std::uint32_t mode) {
  if (common::HoldsNul(target.name)) return {fsutils::Fd(), openFailure(target.path, EINVAL)};
  // The mode is applied by the system, less the file-creation mask, only when
  // the file is new.
  fsutils::Fd fd(::openat(target.dirFd, target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode & kCreationBits));
  if (fd || errno == EEXIST) return {std::move(fd), {}};
  return {fsutils::Fd(), openFailure(target.path, errno)};
}

common::Error Transaction::Fill(common::Reader& source, fsutils::Fd fd, const std::string& path, std::uint32_t mode) {
  common::Error err = CopyInto(source, fd.Get(), path, mode);
  if (!err) err = changes_.FileWritten(fd.Get(), path);
  // Network file systems and quotas may report a failed write only here.
  if (::close(fd.Release()) != 0 && !err) err = common::SystemError("close", path, errno);
  if (err) return copyFailure(path, err);
  return {};
}

common::Error Transaction::WriteFileAt(const Target& target, std::uint32_t mode, common::Reader& source,
                                       NewFile newFile) {
  if (common::HoldsNul(target.name)) return openFailure(target.path, EINVAL);
  if (newFile == NewFile::InPlace) {
    // A new file is written where it goes: if that fails, what was written stays.
    auto [fd, err] = CreateFile(target, mode);
    if (err) return err;
    if (fd) return Fill(source, std::move(fd), target.path, mode);
  }
  struct stat existing;
  if (::fstatat(target.dirFd, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return openFailure(target.path, errno);
    return replace(target, mode, source, nullptr);
  }
  if (S_ISDIR(existing.st_mode)) return openFailure(target.path, EISDIR);
  if (S_ISREG(existing.st_mode)) {
    // Replacing needs only the directory's permission; the file's own decides,
    // as it would for a rewrite in place. Nothing is changed by this open.
    fsutils::Fd probe(::openat(target.dirFd, target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!probe) return openFailure(target.path, errno);
  }
  if (S_ISREG(existing.st_mode) || S_ISLNK(existing.st_mode)) return replace(target, mode, source, &existing);
  // A pipe or a device is never written, so that an installation never
  // blocks on a pipe nobody reads.
  return openFailure(target.path, common::Errorf("%s is neither a regular file nor a symbolic link", target.path));
}

common::Error Transaction::replace(const Target& target, std::uint32_t mode, common::Reader& source,
                                   const struct stat* existing) {
  const bool existingFile = existing != nullptr && S_ISREG(existing->st_mode);
  // Below what this run owns everything goes with its tree if the run fails;
  // what stood there before the run is kept, what this run made is not.
  const bool journaled = !insideOwned(target.place);
  const bool keeps = journaled && existing != nullptr && !owns(target.place);
  fsutils::Fd fd;
  std::string temporary;
  std::string kept;
  for (int attempt = 0; !fd; ++attempt) {
    temporary = NewMadeName(kTemporaryPrefix, target.place.root, recordSet_.environmentTag);
    kept = keeps ? NewMadeName(kKeptPrefix, target.place.root, recordSet_.environmentTag) : "";
    if (journaled) {
      Record record{Step::Replaced, target.place.root, target.place.relative, temporary, kept, 0, 0};
      if (keeps) {
        record.mode = static_cast<std::uint32_t>(existing->st_mode);
        record.size = static_cast<std::uint64_t>(existing->st_size);
      }
      if (auto err = append({record})) return openFailure(target.path, err);
    }
    fd = fsutils::Fd(::openat(target.dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode & kCreationBits));
    if (fd || (errno == EEXIST && attempt + 1 < kNameAttempts)) continue;
    if (existingFile && directoryRefusesNewFiles(errno)) {
      // A folder that takes no new file may still hold a file we may write:
      // that one is rewritten in place, its earlier content kept aside first.
      if (auto err = copyAside(target, *existing)) return openFailure(target.path, err);
      return rewriteInPlace(target, source, *existing);
    }
    return openFailure(target.path, errno);
  }
  if (existingFile) {
    // The replacement is the earlier file rewritten: same owner, same mode
    // (the owner first, since a change of owner clears set-user-ID bits).
    // Not failures of their own: only root may give a file away.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      (void)::fchown(fd.Get(), existing->st_uid, existing->st_gid);
    }
    (void)::fchmod(fd.Get(), existing->st_mode & 07777);
  }
  if (auto err = Fill(source, std::move(fd), target.path, existingFile ? existing->st_mode : mode)) {
    (void)::unlinkat(target.dirFd, temporary.c_str(), 0);  // Not a failure of its own
    return err;
  }
  return putInPlace(target, temporary, kept);
}

common::Error Transaction::putInPlace(const Target& target, const std::string& temporary, const std::string& kept) {
  const auto dropTemporary = [&] { (void)::unlinkat(target.dirFd, temporary.c_str(), 0); };  // Not a failure of its own
  // A hard link keeps the original in place until the replacement is renamed
  // over it; linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  // Where there are no hard links (or none for this kind), it moves instead.
  bool moved = false;
  if (!kept.empty() && ::linkat(target.dirFd, target.name.c_str(), target.dirFd, kept.c_str(), 0) != 0) {
    if (::renameat(target.dirFd, target.name.c_str(), target.dirFd, kept.c_str()) != 0) {
      const common::Error err = common::SystemError("rename", target.path, errno);
      dropTemporary();
      return copyFailure(target.path, err);
    }
    moved = true;
  }
  if (::renameat(target.dirFd, temporary.c_str(), target.dirFd, target.name.c_str()) != 0) {
    const common::Error err = common::SystemError("rename", target.path, errno);
    dropTemporary();
    // Not a failure of its own: the journal names the kept file, and the undo
    // puts it back if this does not.
    if (moved) (void)::renameat(target.dirFd, kept.c_str(), target.dirFd, target.name.c_str());
    if (!kept.empty() && !moved) (void)::unlinkat(target.dirFd, kept.c_str(), 0);
    return copyFailure(target.path, err);
  }
  if (auto err = changes_.DirectoryChanged(target.dirFd, common::DirPath(target.path))) {
    return copyFailure(target.path, err);
  }
  return {};
}

common::Error Transaction::copyAside(const Target& target, const struct stat& existing) {
  // A file with other hard links is never rewritten in place: one of them
  // may lie outside the installation, and its content would change too.
  if (existing.st_nlink != 1) {
    return common::Errorf("%s has other hard links, and its folder takes no new file beside it", target.path);
  }
  if (insideOwned(target.place) || owns(target.place)) return {};
  const std::string copyName = std::string(kCopyPrefix) + std::to_string(++copyCount_);
  if (auto err = append({{Step::Copied, target.place.root, target.place.relative, copyName, "", 0,
                          static_cast<std::uint64_t>(existing.st_size)}})) {
    return err;
  }
  // The copy counts only once complete and on disk: until then the original
  // is untouched, and undoing finds no copy to put back.
  const std::string partial = copyName + ".partial";
  const std::string copyPath = common::JoinPath({installationDir_, folderName_, copyName});
  struct stat status;
  auto [original, openErr] = OpenOwnFile(target.dirFd, target.name, target.path, O_RDONLY, status);
  if (openErr) return openErr;
  if (!SameFile(status, existing)) return common::Errorf("%s changed while it was being replaced", target.path);
  fsutils::Fd copy(::openat(folderFd_.Get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return common::SystemError("open", copyPath, errno);
  common::FdReader reader(original.Get(), target.path);
  if (auto err = CopyInto(reader, copy.Get(), copyPath, 0600)) return err;
  if (const int err = SyncRecord(copy.Get())) return common::SystemError("sync", copyPath, err);
  if (::close(copy.Release()) != 0) return common::SystemError("close", copyPath, errno);
  if (::renameat(folderFd_.Get(), partial.c_str(), folderFd_.Get(), copyName.c_str()) != 0) {
    return common::SystemError("rename", copyPath, errno);
  }
  if (const int err = SyncDirectory(folderFd_.Get())) return common::SystemError("sync", copyPath, err);
  return {};
}

common::Error Transaction::rewriteInPlace(const Target& target, common::Reader& source, const struct stat& existing) {
  struct stat status;
  auto [fd, openErr] = OpenOwnFile(target.dirFd, target.name, target.path, O_WRONLY, status);
  if (openErr) return openFailure(target.path, openErr);
  if (!SameFile(status, existing)) {
    return openFailure(target.path, common::Errorf("%s changed while it was being replaced", target.path));
  }
  if (auto err = Empty(fd.Get(), status, target.path)) return copyFailure(target.path, err);
  if (auto err = Fill(source, std::move(fd), target.path, existing.st_mode)) return err;
  if (auto err = changes_.DirectoryChanged(target.dirFd, common::DirPath(target.path))) {
    return copyFailure(target.path, err);
  }
  return {};
}

}  // namespace rollback
