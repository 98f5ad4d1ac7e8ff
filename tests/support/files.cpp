/*
 * Gives tests scratch folders, whole-file reads and writes, tree listings, tree copies and
 * short-lived mounts on a POSIX system. What an object sets up in its constructor (a folder, a
 * file-creation mask, a mount) its destructor undoes, dropping errors on the way. The listings
 * build on the single-path helpers: ListTree asks Mode and LinkTarget about its entries, and
 * ListTreeWithContents extends those lines with digests of what ReadFile returns. Helpers such as
 * ReadFile and CopyTree throw on failure, whereas RemoveTree returns the error as text.
 */
#include "testsupport/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "common/path.h"
#include "fsutils/descriptors.h"

namespace fs = std::filesystem;

namespace testsupport {

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "installer-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests may leave directories without write or search permission behind.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The walk enters a directory only at the next increment, so the mode set here already applies
    // when it goes down. Links are left out because chmod would follow them and change a directory
    // outside the scratch tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

// umask returns the mask it replaces. The mask belongs to the whole process, so files other
// threads create during the scope get it too.
UmaskScope::UmaskScope(mode_t mask) : old_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(old_); }

std::string ReadFile(const std::string& path) {
  // Read whole with the system's calls: the sweeps read every installed file
  // after every run, and a stream's copy is slow in a sanitized build.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path);
  struct stat status;
  std::string content;
  // The size is only a hint that saves reallocations; the loop reads until end of file whatever
  // fstat reported.
  if (::fstat(fd, &status) == 0 && status.st_size > 0) content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The loop ends with n at 0 for end of file and -1 for an error, so a partly read file is never
  // returned.
  if (n < 0) throw std::runtime_error("cannot read " + path);
  return content;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // A link whose target is gone still counts as existing, since lstat looks at the link itself.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // Drops the file type bits: 0100644 becomes 0644, and 0104755 keeps its set-user-ID bit as
  // 04755.
  return st.st_mode & 07777;
}

std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) throw std::runtime_error("cannot read link " + path);
  return target.string();
}

std::string RemoveTree(const std::string& path) {
  const std::string cleaned = common::CleanPath(path);
  auto [parent, err] = fsutils::OpenDirectory(common::DirPath(cleaned));
  if (err) return err.Text();
  return fsutils::RemoveTreeAt(parent.Get(), fsutils::LastElement(cleaned), path).Text();
}

void ChownToNobody(const std::string& path) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user nobody");
  // Only root may give a file away: a case that runs as another user must
  // skip rather than go on with the files still its own.
  const auto give = [&](const std::string& file) {
    // lchown changes a link itself, never the file it leads to.
    if (::lchown(file.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("lchown " + file + " to the user nobody: " + std::strerror(errno));
    }
  };
  give(path);
  std::error_code ec;
  // symlink_status keeps a link to a directory from being walked; the link alone has changed owner
  // by then.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) give(entry.path().string());
}

std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> entries;  // relative path, line
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();  // links not followed
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", Mode(entry.path().string()));
    std::string line;
    // Links come first because is_directory and is_regular_file follow them and would describe the
    // target.
    if (entry.is_symlink()) {
      line = "l " + relative + " -> " + LinkTarget(entry.path().string());
    } else {
      // Anything but a directory or a regular file (a pipe, a device) is
      // told apart, and never opened.
      const char* kind = entry.is_directory() ? "d " : entry.is_regular_file() ? "f " : "s ";
      line = std::string(kind) + mode + " " + relative;
    }
    entries.emplace_back(relative, line);
  }
  // Directory order is unspecified. Sorting by relative path rather than by line keeps kind and
  // mode from deciding the order.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> lines;
  for (auto& [relative, line] : entries) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> ListTreeWithContents(const std::string& root) {
  std::vector<std::string> lines = ListTree(root);
  for (std::string& line : lines) {
    if (!line.starts_with("f ")) continue;
    // In "f 0600 dir/file" the search from index 2 finds the space at 6, so the path starts at 7.
    // Later spaces belong to the name and stay in it.
    const std::string relative = line.substr(line.find(' ', 2) + 1);
    // std::hash promises equal results only within one run of the program, so these lines are for
    // comparing there, not for storing.
    line += " #" + std::to_string(std::hash<std::string>{}(ReadFile(root + "/" + relative)));
  }
  return lines;
}

TmpfsMount::TmpfsMount(std::string path, std::size_t bytes) : path_(std::move(path)) {
  fs::create_directories(path_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error("mount tmpfs at " + path_ + ": " + std::strerror(errno));
  }
}

TmpfsMount::~TmpfsMount() { ::umount2(path_.c_str(), MNT_DETACH); }

namespace {

struct CopiedFiles {
  // Keyed by device and inode, since an inode number is unique only within its file system.
  std::map<std::pair<dev_t, ino_t>, std::string> linked;  // files with more than one name: the first copy
};

void copyEntry(const std::string& from, const std::string& to, CopiedFiles& copied) {
  struct stat status;
  if (::lstat(from.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + from);
  if (S_ISLNK(status.st_mode)) {
    fs::create_symlink(fs::read_symlink(from), to);
  } else if (S_ISDIR(status.st_mode)) {
    // Writable until its entries are in; its own mode last.
    fs::create_directory(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      copyEntry(entry.path().string(), to + "/" + entry.path().filename().string(), copied);
    }
  } else if (S_ISREG(status.st_mode)) {
    const auto identity = std::make_pair(status.st_dev, status.st_ino);
    // The link count includes names outside the copied tree, so an entry recorded here may never
    // be looked up again.
    if (status.st_nlink > 1) {
      if (const auto first = copied.linked.find(identity); first != copied.linked.end()) {
        // The new name shares the first copy's inode, which already has its owner and mode, hence
        // the early return.
        if (::link(first->second.c_str(), to.c_str()) != 0) throw std::runtime_error("cannot link " + to);
        return;
      }
      copied.linked[identity] = to;
    }
    fs::copy_file(from, to);
  } else {
    throw std::runtime_error("neither a folder, a file nor a link: " + from);
  }
  // Owner before mode: a change of owner can clear the set-user-ID and set-group-ID bits, which
  // the chmod below then restores.
  if (::lchown(to.c_str(), status.st_uid, status.st_gid) != 0) throw std::runtime_error("cannot chown " + to);
  // chmod follows links, so calling it on a copied link would alter the target instead.
  if (!S_ISLNK(status.st_mode) && ::chmod(to.c_str(), status.st_mode & 07777) != 0) {
    throw std::runtime_error("cannot chmod " + to);
  }
}

}  // namespace

void CopyTree(const std::string& from, const std::string& to) {
  CopiedFiles copied;
  copyEntry(from, to, copied);
}

ReadOnlyBind::ReadOnlyBind(std::string path) : path_(std::move(path)) {
  if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
  }
  // Linux ignores the read-only flag on the first bind, so a second call has to remount it.
  if (::mount(nullptr, path_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    // Saved because umount2 may overwrite errno. The unmount is done here since a throwing
    // constructor never gets its destructor run.
    const int remountErrno = errno;
    ::umount2(path_.c_str(), MNT_DETACH);
    throw std::runtime_error("remount " + path_ + " read-only: " + std::strerror(remountErrno));
  }
}

ReadOnlyBind::~ReadOnlyBind() { ::umount2(path_.c_str(), MNT_DETACH); }

void FillLeaving(const std::string& directory, std::size_t bytes) {
  struct statvfs status;
  if (::statvfs(directory.c_str(), &status) != 0) throw std::runtime_error("statvfs " + directory);
  // With 256 free blocks of 4096 bytes, 1048576 are available; leaving 4096 makes a filler of
  // 1044480.
  const std::size_t available = static_cast<std::size_t>(status.f_bavail) * status.f_frsize;
  if (available < bytes) throw std::runtime_error("less than the room to leave free in " + directory);
  const std::string filler = directory + "/filler";
  // O_EXCL makes a second call on the same directory throw while its filler is still there.
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + filler);
  // posix_fallocate reserves real blocks, where merely setting the size would leave a hole. It
  // rejects a length of 0, hence the separate case, and returns the error number instead of
  // setting errno.
  const int result = available == bytes ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(available - bytes));
  ::close(fd);
  if (result != 0) throw std::runtime_error("fallocate " + filler + ": " + std::strerror(result));
}

}  // namespace testsupport
