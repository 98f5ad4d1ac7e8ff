/*
 * Plants marker files and folders around the paths a run may change, then detects what else was
 * touched by comparing two listings of the file system. The constructor fixes the home folder and
 * the allowed paths, which Plant and Snapshot both consult through mayChange. Plant comes before
 * the first Snapshot, or the markers themselves would count as new. Snapshot turns what it can
 * reach into one line of text per path, and Changes compares two such states without looking at
 * the disk again.
 */
#include "testsupport/sentinels.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace testsupport {
namespace {

constexpr const char* kSentinel = "sentinel";
constexpr const char* kSentinelFolder = "sentinel folder";

// Strictly below: a path is not below itself, and the slash test keeps "/home/ab" from counting as
// below "/home/a".
bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The parent of "/home" is "/", and so is that of "/" itself, so a loop climbing with this must
// stop at a folder it is sure to meet.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

// A folder that exists already keeps its mode and owner; the owner is set only on one made here.
// Without an owner it stays the calling process's.
void makeFolder(const std::string& path, const Owner* owner) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    if (owner != nullptr && ::lchown(path.c_str(), owner->uid, owner->gid) != 0) {
      throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
    }
  } else if (errno != EEXIST) {
    throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
  }
}

void makeSentinelFile(const std::string& path, const Owner* owner) {
  // O_EXCL leaves an existing file as it is, so planting again neither rewrites a marker nor moves
  // its change time.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw std::runtime_error("create " + path + ": " + std::strerror(errno));
  }
  const std::string content = "planted beside what the installer may change\n";
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written) throw std::runtime_error("write " + path);
  if (owner != nullptr && ::lchown(path.c_str(), owner->uid, owner->gid) != 0) {
    throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
  }
}

std::string describe(const struct stat& status) {
  char line[160];
  const char kind = S_ISDIR(status.st_mode) ? 'd' : S_ISREG(status.st_mode) ? 'f' : S_ISLNK(status.st_mode) ? 'l' : 'o';
  if (kind == 'd') {
    // A folder's own times change with its entries, which are listed themselves.
    std::snprintf(line, sizeof line, "d %04o %u:%u inode %llu", static_cast<unsigned>(status.st_mode & 07777),
                  static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid),
                  static_cast<unsigned long long>(status.st_ino));
  } else {
    // The change time moves on a write, chmod or chown and cannot be set back through utimensat,
    // so a rewrite of equal length shows even if the modification time is restored. A file
    // replaced by rename shows by its inode.
    std::snprintf(line, sizeof line, "%c %04o %u:%u inode %llu size %lld changed %lld.%09ld", kind,
                  static_cast<unsigned>(status.st_mode & 07777), static_cast<unsigned>(status.st_uid),
                  static_cast<unsigned>(status.st_gid), static_cast<unsigned long long>(status.st_ino),
                  static_cast<long long>(status.st_size), static_cast<long long>(status.st_ctim.tv_sec),
                  status.st_ctim.tv_nsec);
  }
  return line;
}

}  // namespace

Sentinels::Sentinels(std::string home, std::vector<std::string> mayChange, std::string companionPrefix)
    : home_(std::move(home)), mayChange_(std::move(mayChange)), companionPrefix_(std::move(companionPrefix)) {
  // Plant climbs from each of these paths until it meets home; from a path elsewhere it would
  // circle at "/" for ever. Home itself is refused too.
  for (const std::string& path : mayChange_) {
    if (!below(path, home_)) throw std::invalid_argument(path + " is not below " + home_);
  }
}

// With "/home/u/app" allowed and the prefix ".app-", "/home/u/.app-1" may change as well, being in
// the same folder, but "/home/u/sub/.app-1" may not. What lies below a companion does not match by
// itself; Snapshot leaves it out by never entering the companion.
bool Sentinels::mayChange(const std::string& path) const {
  const std::string folder = parentOf(path);
  const bool companion =
      !companionPrefix_.empty() && std::string_view(path).substr(path.rfind('/') + 1).starts_with(companionPrefix_);
  for (const std::string& allowed : mayChange_) {
    if (path == allowed || below(path, allowed) || (companion && parentOf(allowed) == folder)) return true;
  }
  return false;
}

void Sentinels::Plant() const {
  // Outside home, root's; below it, home's owner's.
  std::vector<std::string> outside;
  // Inserting at the front puts outer folders first, as mkdir needs: for "/home/u" the list is
  // "/", "/home".
  for (std::string folder = parentOf(home_);; folder = parentOf(folder)) {
    outside.insert(outside.begin(), folder);
    if (folder == "/") break;
  }
  for (const std::string& folder : outside) {
    makeFolder(folder, nullptr);
    makeFolder(joined(folder, kSentinelFolder), nullptr);
    makeSentinelFile(joined(folder, kSentinel), nullptr);
    makeSentinelFile(joined(joined(folder, kSentinelFolder), kSentinel), nullptr);
  }

  makeFolder(home_, nullptr);
  struct stat status;
  // Read after the folder is sure to exist, so that an existing home passes its own owner on to
  // what is planted in it.
  if (::lstat(home_.c_str(), &status) != 0) throw std::runtime_error("stat " + home_);
  const Owner owner{status.st_uid, status.st_gid};
  std::vector<std::string> inside = {home_};
  for (const std::string& path : mayChange_) {
    std::vector<std::string> way;
    // For "/home/u/a/b/c" this yields "/home/u/a" and "/home/u/a/b". Allowed paths that share
    // folders list them twice, which is harmless since existing folders and markers are kept.
    for (std::string folder = parentOf(path); folder != home_; folder = parentOf(folder)) {
      way.insert(way.begin(), folder);
    }
    inside.insert(inside.end(), way.begin(), way.end());
  }
  for (const std::string& folder : inside) {
    if (mayChange(folder)) continue;  // a path a run may change lies on the way to another
    makeFolder(folder, &owner);
    makeFolder(joined(folder, kSentinelFolder), &owner);
    makeSentinelFile(joined(folder, kSentinel), &owner);
    makeSentinelFile(joined(joined(folder, kSentinelFolder), kSentinel), &owner);
  }
}

// Walks the tree with a stack instead of recursion. "/" itself gets no line, only what is below
// it.
FileSystemState Sentinels::Snapshot() const {
  FileSystemState state;
  struct stat rootStatus;
  if (::lstat("/", &rootStatus) != 0) throw std::runtime_error("stat /");
  std::vector<std::string> folders = {"/"};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) continue;  // listed as a folder already; what it holds cannot be seen
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(directory)) {
      const std::string_view name = item->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : names) {
      const std::string path = joined(folder, name);
      struct stat status;
      // Another device means another file system, such as /proc, which is left out together with
      // its mount point. An entry that disappeared since it was read is left out too.
      if (::lstat(path.c_str(), &status) != 0 || status.st_dev != rootStatus.st_dev || mayChange(path)) continue;
      state[path] = describe(status);
      // Nothing can change below a read-only mount (such as a test's store of states).
      struct statvfs mount;
      if (S_ISDIR(status.st_mode) && ::statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) == 0) {
        folders.push_back(path);
      }
    }
  }
  return state;
}

// Vanished and changed paths come first, then those that appeared; the result is empty when both
// states agree. A renamed file gives two lines, one vanished and one appeared.
std::vector<std::string> Changes(const FileSystemState& before, const FileSystemState& after) {
  std::vector<std::string> changes;
  for (const auto& [path, line] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      changes.push_back("vanished " + path);
    } else if (now->second != line) {
      changes.push_back("changed " + path + ": " + line + " -> " + now->second);
    }
  }
  for (const auto& [path, line] : after) {
    if (!before.contains(path)) changes.push_back("appeared " + path);
  }
  return changes;
}

}  // namespace testsupport
