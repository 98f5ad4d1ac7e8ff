#include <sys/stat.h>

#include <cerrno>

#include "common/format.h"
#include "common/path.h"
#include "file_system.h"
#include "installer/installer.h"
#include "save_file.h"
#include "symlink.h"
#include "target_path.h"
#include "zip_reader.h"

namespace installer {
namespace {

// Creator systems, the upper byte of "version made by".
constexpr std::uint8_t kCreatorMsDos = 0;
constexpr std::uint8_t kCreatorUnix = 3;
constexpr std::uint8_t kCreatorNtfs = 11;
constexpr std::uint8_t kCreatorVfat = 14;
constexpr std::uint8_t kCreatorMacOs = 19;

constexpr std::uint32_t kMsDosDirectory = 0x10;
constexpr std::uint32_t kMsDosReadOnly = 0x01;

enum class EntryKind { Directory, Symlink, RegularFile };

struct KindAndMode {
  EntryKind kind;
  std::uint32_t mode;  // a POSIX mode word: kind bits and the creation mode
};

// What the creator system and external attributes make of an entry. A name
// ending in "/" is a directory whatever the attributes say.
KindAndMode entryKindAndMode(const ZipEntry& entry) {
  const bool slashed = entry.name.ends_with('/');
  std::uint32_t mode = 0;
  EntryKind kind = EntryKind::RegularFile;
  switch (entry.creatorSystem) {
    case kCreatorUnix:
    case kCreatorMacOs: {
      const std::uint32_t unixMode = entry.externalAttributes >> 16;
      mode = unixMode & (S_ISUID | S_ISGID | S_ISVTX | 0777);
      // Pipes, devices and sockets are extracted as regular files.
      if ((unixMode & S_IFMT) == S_IFDIR) {
        kind = EntryKind::Directory;
      } else if ((unixMode & S_IFMT) == S_IFLNK) {
        kind = EntryKind::Symlink;
      }
      break;
    }
    case kCreatorMsDos:
    case kCreatorNtfs:
    case kCreatorVfat:
      if ((entry.externalAttributes & kMsDosDirectory) != 0) {
        kind = EntryKind::Directory;
        mode = 0777;
      } else {
        mode = 0666;
      }
      if ((entry.externalAttributes & kMsDosReadOnly) != 0) mode &= ~0222u;
      break;
    default:
      break;  // attributes not interpreted: a regular file without permission bits
  }
  if (slashed) kind = EntryKind::Directory;
  const std::uint32_t kindBits = kind == EntryKind::Directory ? S_IFDIR : kind == EntryKind::Symlink ? S_IFLNK : S_IFREG;
  return {kind, kindBits | mode};
}

void notify(const Callback& callback, const std::string& message) {
  if (callback) callback(message);
}

// Whether anything stands at path, a dangling link included.
bool isTaken(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

common::Error extractEntry(const ZipArchive& archive, const ZipEntry& entry, const std::string& path,
                           const Callback& callback, Transaction* transaction) {
  const KindAndMode kindAndMode = entryKindAndMode(entry);
  const bool isLink = kindAndMode.kind == EntryKind::Symlink;
  const char* const failure = isLink ? "Couldn't create symlink to %s (%s)" : "Couldn't create file %s (%s)";

  auto [pathToFile, pathErr] = EntryTargetPath(path, entry.name);
  if (pathErr) return common::Errorf(failure, entry.name, pathErr);
  // A link's own directory is held to a stricter rule where its target is checked.
  if (!isLink) {
    const std::string directory =
        kindAndMode.kind == EntryKind::Directory ? pathToFile : common::DirPath(pathToFile);
    if (auto err = checkEntryDirectory(path, directory)) return common::Errorf(failure, entry.name, err);
  }

  if (kindAndMode.kind == EntryKind::Directory) {
    // Directories always get 0755. A failure here is deliberately not one of
    // the extraction's: whatever is wrong surfaces, with its path, when an
    // entry is written beneath the directory.
    (void)common::MakeDirectories(pathToFile, 0755);
    notify(callback, common::Format("Directory created: %s ", pathToFile));
    return {};
  }

  auto [contentReader, openErr] = archive.OpenEntry(entry);
  if (openErr) return common::Errorf("Couldn't open zipped file %s (%s)", entry.name, openErr);

  if (isLink) {
    auto [target, readErr] = readSymlinkTarget(*contentReader);
    if (readErr) return common::Errorf(failure, entry.name, readErr);
    if (auto err = checkSymlinkTarget(path, pathToFile, target)) return common::Errorf(failure, entry.name, err);
    if (auto err = createSymlink(target, pathToFile)) return common::Errorf(failure, entry.name, err);
    notify(callback, common::Format("Symlink created: %s", pathToFile));
    return {};
  }

  if (auto err = saveFile(*contentReader, pathToFile, kindAndMode.mode, {.transaction = transaction})) {
    return common::Errorf(failure, entry.name, err);
  }
  contentReader.reset();  // closing a read stream has no outcome worth checking
  notify(callback, common::Format("File created: %s", pathToFile));
  return {};
}

common::Result<std::string> install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    bool allowRemove, const Callback& callback, Transaction* transaction) {
  // Whatever stands at path is the earlier target, a dangling link too: the
  // link goes, never what it names.
  if (allowRemove && isTaken(path)) {
    notify(callback, common::Format("Removing directory %s", path));
    common::Error err = transaction != nullptr ? transaction->SetAside(path) : removeAll(path);
    if (err) return {"", common::Errorf("Error while removing directory %s (%s)", path, err)};
  } else if (allowRemove && transaction != nullptr) {
    if (auto err = transaction->WillCreate(path)) return {"", std::move(err)};
  }

  auto [archive, openErr] = ZipArchive::Open(fileContent);
  // The image has no name of its own, so the error names the target directory.
  if (openErr) return {"", common::Errorf("Error while reading zip file %s (%s)", path, openErr)};

  // The first failure ends the extraction; what was written before it stays.
  for (const ZipEntry& entry : archive.Entries()) {
    if (auto err = extractEntry(archive, entry, path, callback, transaction)) return {"", std::move(err)};
  }
  // path itself is never created here: it comes into being as the parent of
  // the first entry written, so an archive without entries creates nothing.
  return {path, {}};
}

}  // namespace

common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback) {
  return install(fileContent, path, existing == ExistingTarget::Remove, callback, nullptr);
}

common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback, Transaction& transaction) {
  return install(fileContent, path, existing == ExistingTarget::Remove, callback, &transaction);
}

common::Result<std::vector<std::string>> ListEntryNames(std::span<const std::uint8_t> fileContent) {
  auto [archive, err] = ZipArchive::Open(fileContent);
  if (err) return {{}, std::move(err)};
  std::vector<std::string> names;
  names.reserve(archive.Entries().size());
  for (const ZipEntry& entry : archive.Entries()) names.push_back(entry.name);
  return {std::move(names), {}};
}

}  // namespace installer
