#include "testsupport/sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {
namespace {

std::string failure(const std::string& what, int error) { return what + " (" + std::strerror(error) + ")"; }

pid_t sandboxed = 0;

// The parent's only work: the sandbox goes when the parent is told to end.
void killSandboxed(int) {
  if (sandboxed > 0) ::kill(sandboxed, SIGKILL);
}

// The first process of a PID namespace ignores every signal it has no handler
// for; these end it as they would end any other process.
void endSandboxed(int signal) { ::_exit(128 + signal); }

[[noreturn]] void waitAndExit(pid_t child, const std::string& mountPoint) {
  sandboxed = child;
  struct sigaction action {};
  action.sa_handler = killSandboxed;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An empty folder here: the tmpfs on it was only ever mounted in the child's namespace.
  ::rmdir(mountPoint.c_str());
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The remount must keep the flags the original mount is locked with (in a
// user namespace a remount may not drop nosuid, nodev or noexec).
unsigned long mountFlagsOf(const std::string& path) {
  struct statvfs status;
  if (::statvfs(path.c_str(), &status) != 0) return 0;
  unsigned long flags = 0;
  if (status.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (status.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (status.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (status.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (status.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (status.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

std::string remountReadOnly(const std::string& target) {
  const unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | mountFlagsOf(target);
  if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
    return failure("remount " + target + " read-only", errno);
  }
  return {};
}

// A path as /proc/self/mountinfo writes it: a blank, tab, newline or
// backslash as "\" and three octal digits.
std::string unescapeMountPath(const std::string& field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      path += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// The mount points at or below path, outer ones first, as this mount
// namespace sees them.
std::vector<std::string> mountPointsUnder(const std::string& path) {
  std::vector<std::string> found;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, escaped;
    fields >> id >> parent >> device >> root >> escaped;
    const std::string mountPoint = unescapeMountPath(escaped);
    if (mountPoint == path || mountPoint.starts_with(path + "/")) found.push_back(mountPoint);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Not recursive where the system allows it: a mount below the source (such as
// a file bound into /etc) is not carried in, so nothing writable comes with
// it. In a user namespace the mounts below are locked to the one above and
// must come along: then each of them is made read-only too.
std::string bindReadOnly(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(target, ec);  // inside a tree bound already, it exists
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) return remountReadOnly(target);
  if (errno != EINVAL) return failure("bind " + source, errno);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failure("bind " + source + " with the mounts below it", errno);
  }
  for (const std::string& mountPoint : mountPointsUnder(target)) {
    if (std::string err = remountReadOnly(mountPoint); !err.empty()) return err;
  }
  return {};
}

std::string bindDevice(const std::string& device, const std::string& root) {
  const std::string target = root + device;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return failure("create " + target, errno);
  ::close(fd);
  if (::mount(device.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return failure("bind " + device, errno);
  return {};
}

std::string makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return failure("mkdir " + path, errno);
  if (::chmod(path.c_str(), mode) != 0) return failure("chmod " + path, errno);  // past the umask
  return {};
}

std::string buildSandbox(const std::string& root, std::vector<std::string> readOnlyTrees) {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)", errno);
  // Nothing mounted from here on is seen outside, nor anything from outside here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private", errno);
  if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return failure("mount tmpfs", errno);

  for (const std::string system : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat status;
    if (::lstat(system.c_str(), &status) != 0) continue;
    if (S_ISLNK(status.st_mode)) {
      // Merged /usr: /bin and the others are links into it.
      std::error_code ec;
      const fs::path target = fs::read_symlink(system, ec);
      if (ec || ::symlink(target.c_str(), (root + system).c_str()) != 0) return failure("link " + system, errno);
    } else if (S_ISDIR(status.st_mode)) {
      if (std::string err = bindReadOnly(system, root + system); !err.empty()) return err;
    }
  }

  if (std::string err = makeDirectory(root + "/dev", 0755); !err.empty()) return err;
  for (const std::string device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
    if (std::string err = bindDevice(device, root); !err.empty()) return err;
  }
  for (const auto& [name, target] : {std::pair{"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"},
                                     {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}}) {
    if (::symlink(target, (root + "/dev/" + name).c_str()) != 0) {
      return failure("link /dev/" + std::string(name), errno);
    }
  }
  if (std::string err = makeDirectory(root + "/dev/shm", 01777); !err.empty()) return err;
  // The new PID namespace's own: it shows the sandbox's processes only, and
  // nothing in it can be written.
  if (std::string err = makeDirectory(root + "/proc", 0555); !err.empty()) return err;
  const unsigned long procFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (::mount("proc", (root + "/proc").c_str(), "proc", procFlags, nullptr) != 0) return failure("mount /proc", errno);

  // Outer trees first, so that a tree inside another finds its folder there.
  std::sort(readOnlyTrees.begin(), readOnlyTrees.end());
  for (const std::string& tree : readOnlyTrees) {
    if (tree.empty() || tree.front() != '/') return "not an absolute path: " + tree;
    if (std::string err = bindReadOnly(tree, root + tree); !err.empty()) return err;
  }
  if (std::string err = makeDirectory(root + "/tmp", 01777); !err.empty()) return err;

  // The tmpfs becomes "/", and the old root is detached from the namespace.
  if (::chdir(root.c_str()) != 0) return failure("chdir " + root, errno);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return failure("pivot_root", errno);
  if (::umount2(".", MNT_DETACH) != 0) return failure("detach the old root", errno);
  if (::chdir("/") != 0) return failure("chdir /", errno);
  ::setenv("TMPDIR", "/tmp", 1);
  return {};
}

std::string writeProcFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failure("open " + path, errno);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeErrno = errno;
  ::close(fd);
  return written ? std::string() : failure("write \"" + text.substr(0, text.size() - 1) + "\" to " + path, writeErrno);
}

// A user namespace of its own, in which this user and group are themselves
// (the only ones mapped) and the process holds every capability, over the
// namespaces it makes from here on and nothing else. The kernel may refuse it
// to users other than root.
std::string enterUserNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    return failure("the kernel refuses this user a user namespace: unshare(CLONE_NEWUSER)", errno) +
           "; the settings kernel.unprivileged_userns_clone, user.max_user_namespaces and "
           "kernel.apparmor_restrict_unprivileged_userns decide it";
  }
  // A process without privileges may map its own ids only, and its own group
  // only once it gave up setgroups.
  if (std::string err = writeProcFile("/proc/self/setgroups", "deny\n"); !err.empty()) return err;
  if (std::string err = writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
      !err.empty()) {
    return err;
  }
  return writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

// Inside its own user namespace the process keeps CAP_SYS_ADMIN alone, so that
// tests may still mount (a small tmpfs, a read-only bind) in the sandbox,
// while modes and owners count for it as they do for this user anywhere.
std::string keepOnlyTheRightToMount() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective = CAP_TO_MASK(CAP_SYS_ADMIN);
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].permitted = CAP_TO_MASK(CAP_SYS_ADMIN);
  if (::syscall(SYS_capset, &header, data) != 0) return failure("capset", errno);
  return {};
}

}  // namespace

std::string EnterSandbox(const std::vector<std::string>& readOnlyTrees) {
  std::string mountPoint = (fs::temp_directory_path() / "installer-sandbox-XXXXXX").string();
  if (::mkdtemp(mountPoint.data()) == nullptr) return failure("mkdtemp " + mountPoint, errno);
  const bool root = ::geteuid() == 0;
  if (!root) {
    if (std::string err = enterUserNamespace(); !err.empty()) {
      ::rmdir(mountPoint.c_str());
      return err;
    }
  }
  // The calling process stays where it is; its first child is the new namespace's first process.
  if (::unshare(CLONE_NEWPID) != 0) {
    const int unshareErrno = errno;
    ::rmdir(mountPoint.c_str());
    return failure("unshare(CLONE_NEWPID)", unshareErrno);
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    const int forkErrno = errno;
    ::rmdir(mountPoint.c_str());
    return failure("fork", forkErrno);
  }
  if (child > 0) waitAndExit(child, mountPoint);

  // Whatever ends the parent ends the sandbox.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct sigaction action {};
  action.sa_handler = endSandboxed;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  if (std::string err = buildSandbox(mountPoint, readOnlyTrees); !err.empty()) return err;
  return root ? std::string() : keepOnlyTheRightToMount();
}

}  // namespace testsupport
