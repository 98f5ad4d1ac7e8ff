#include "rollback/install_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "common/file_system.h"
#include "common/path.h"
#include "fsutils/descriptors.h"
#include "process_start.h"
#include "rollback/journal.h"

namespace rollback {
namespace {

using namespace std::chrono_literals;

// How often a waiting run looks at a lock link again.
constexpr auto kPollInterval = 100ms;
// A run takes seconds; another host's lock this old belongs to a run that
// ended without removing it.
constexpr auto kForeignLockAge = 10min;

const std::string kLock(kLockName);

std::string hostName() {
  // 255 bytes is the longest host name POSIX allows (macOS has no HOST_NAME_MAX).
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string ownerText() {
  return hostName() + ":" + std::to_string(::getpid()) + ":" + ProcessStartTime(::getpid());
}

// The target of the link at name, or nothing (errno set) when none can be read.
bool readLink(int dirFd, const std::string& name, std::string& target) {
  char buffer[1024];
  const ssize_t length = ::readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
  if (length < 0) return false;
  target.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

// Whether the owner a lock link names has gone: on this host, no process of
// that number, or one that started at another time; on another, a link older
// than any run. A target this installer does not write is no live lock.
bool ownerGone(int dirFd, const std::string& owner) {
  const std::size_t first = owner.find(':');
  const std::size_t second = first == std::string::npos ? first : owner.find(':', first + 1);
  if (second == std::string::npos) return true;
  const std::string host = owner.substr(0, first);
  const std::string pidText = owner.substr(first + 1, second - first - 1);
  const std::string started = owner.substr(second + 1);
  if (host != hostName()) {
    struct stat status;
    if (::fstatat(dirFd, kLock.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(status.st_mtime);
    return age > kForeignLockAge;
  }
  char* end = nullptr;
  const long pid = std::strtol(pidText.c_str(), &end, 10);
  if (pidText.empty() || *end != '\0' || pid <= 0 || pid > INT_MAX) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  return !started.empty() && ProcessStartTime(static_cast<pid_t>(pid)) != started;
}

}  // namespace

common::Error InstallLock::Acquire(int dirFd, const std::string& dirPath, const std::function<void()>& waiting) {
  Release();
  if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
    dirFd_ = dirFd;
    return {};
  }
  if (errno == EWOULDBLOCK) {
    if (waiting) waiting();
    int result;
    while ((result = ::flock(dirFd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result == 0) {
      dirFd_ = dirFd;
      return {};
    }
  }
  // No advisory locks on this file system: the link stands in for one.
  dirFd_ = dirFd;
  if (auto err = acquireLink(dirPath, waiting)) {
    dirFd_ = -1;
    return err;
  }
  return {};
}

common::Error InstallLock::acquireLink(const std::string& dirPath, const std::function<void()>& waiting) {
  owner_ = ownerText();
  const std::string lockPath = common::JoinPath({dirPath, kLockName});
  bool announced = false;
  while (true) {
    if (::symlinkat(owner_.c_str(), dirFd_, kLock.c_str()) == 0) {
      linkLock_ = true;
      return {};
    }
    if (errno != EEXIST) return common::SystemError("symlink", lockPath, errno);

    std::string holder;
    if (!readLink(dirFd_, kLock, holder)) {
      if (errno == ENOENT) continue;  // released meanwhile
      if (errno != EINVAL) return common::SystemError("readlink", lockPath, errno);
      holder.clear();  // no link: nothing this installer made, and no live lock
    }
    if (!holder.empty() && !ownerGone(dirFd_, holder)) {
      if (!announced && waiting) waiting();
      announced = true;
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }

    // A stale lock. It is moved to a name of this run's own first, so that of
    // two runs taking it over at once only one removes it; the other finds
    // it gone and tries again.
    const std::string stale = RandomName(kTemporaryPrefix);
    if (::renameat(dirFd_, kLock.c_str(), dirFd_, stale.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return common::SystemError("rename", lockPath, errno);
    }
    std::string moved;
    if (readLink(dirFd_, stale, moved) && moved != holder) {
      // A live run took it over between the look and the move: its lock goes
      // back. Not a failure of this run's: if another run has made one
      // meanwhile, that one stands.
      (void)::symlinkat(moved.c_str(), dirFd_, kLock.c_str());
    }
    // Not a failure of its own: a leftover of the reserved kind goes with the
    // next run's sweep.
    (void)fsutils::RemoveTreeAt(dirFd_, stale, common::JoinPath({dirPath, stale}));
  }
}

void InstallLock::Release() {
  if (dirFd_ < 0) return;
  if (linkLock_) {
    std::string holder;
    // Not a failure of its own: a link that cannot be removed is taken over
    // once this process is gone.
    if (readLink(dirFd_, kLock, holder) && holder == owner_) (void)::unlinkat(dirFd_, kLock.c_str(), 0);
    linkLock_ = false;
  } else {
    (void)::flock(dirFd_, LOCK_UN);
  }
  dirFd_ = -1;
}

}  // namespace rollback
