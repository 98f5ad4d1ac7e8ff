#include "rollback/install_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "process_start.h"
#include "rollback/journal.h"

namespace rollback {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a waiting run looks at the lock again.
constexpr auto kPollInterval = 100ms;
// How long a waiting run gives the holder of a flock to name itself.
constexpr int kPollsForAName = 10;
// A run takes seconds; another host's lock this old belongs to a run that
// ended without removing it.
constexpr auto kForeignLockAge = 10min;

const std::string kLock(kLockName);
const std::string kBreaker(kBreakerName);

std::string hostName() {
  // 255 bytes is the longest host name POSIX allows (macOS has no HOST_NAME_MAX).
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string ownerText() {
  return hostName() + ":" + std::to_string(::getpid()) + ":" + ProcessStartTime(::getpid());
}

// The target of the link at name; false (errno set) when none can be read:
// ENOENT when nothing stands there, EINVAL when it is no link.
bool readLink(int dirFd, const std::string& name, std::string& target) {
  char buffer[1024];
  const ssize_t length = ::readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
  if (length < 0) return false;
  target.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

struct Owner {
  std::string host;
  std::string pid;
  std::string started;
};

bool parseOwner(const std::string& text, Owner& owner) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  owner = {text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
  return true;
}

// Whom a lock's link names, for messages.
std::string describe(const std::string& text) {
  Owner owner;
  if (!parseOwner(text, owner) || owner.pid.empty()) return "an installer that cannot be identified";
  return "process " + owner.pid + " on host " + owner.host;
}

// Whether the link at name names a live installer: on this host, a process
// of that number that started at the time the link says; on another, a link
// younger than any run. Anything that cannot be told so is no live holder.
bool holderLive(int dirFd, const std::string& name, const std::string& text) {
  Owner owner;
  if (!parseOwner(text, owner)) return false;
  if (owner.host != hostName()) {
    struct stat status;
    if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(status.st_mtime);
    return age <= kForeignLockAge;
  }
  char* end = nullptr;
  const long pid = std::strtol(owner.pid.c_str(), &end, 10);
  if (owner.pid.empty() || *end != '\0' || pid <= 0 || pid > INT_MAX || owner.started.empty()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return ProcessStartTime(static_cast<pid_t>(pid)) == owner.started;
}

}  // namespace

common::Error InstallLock::Acquire(int dirFd, const std::string& dirPath, const Waiting& waiting,
                                   std::chrono::seconds limit) {
  Release();
  owner_ = ownerText();
  dirFd_ = dirFd;
  limit_ = limit;
  const Clock::time_point deadline = Clock::now() + limit;
  bool announced = false;
  int pollsWithoutName = 0;
  while (true) {
    if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
      kind_ = Kind::Flock;
      // Under the flock no other installer touches the link: it only tells
      // those who wait whom they wait for. Not failures of their own.
      (void)::unlinkat(dirFd, kLock.c_str(), 0);
      (void)::symlinkat(owner_.c_str(), dirFd, kLock.c_str());
      return {};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // no advisory locks on this file system
    // The holder names itself just after it takes the flock, over whatever
    // an earlier holder left: the wait is told once it has, or after a
    // second without a name, or as the run gives up.
    std::string holder;
    if (!readLink(dirFd, kLock, holder) || !holderLive(dirFd, kLock, holder)) holder.clear();
    const bool givingUp = Clock::now() >= deadline;
    if (!announced && waiting && (!holder.empty() || ++pollsWithoutName > kPollsForAName || givingUp)) {
      waiting(describe(holder));
      announced = true;
    }
    if (givingUp) {
      const common::Error err = tooLong(dirPath, holder);
      dirFd_ = -1;
      return err;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // The link stands in for the flock.
  if (auto err = acquireLink(dirPath, waiting, deadline, announced)) {
    dirFd_ = -1;
    return err;
  }
  kind_ = Kind::Link;
  return {};
}

common::Error InstallLock::tooLong(const std::string& dirPath, const std::string& holder) const {
  return common::Errorf("another installation (%s) has held the lock on %s for more than %d seconds",
                        describe(holder), dirPath, limit_.count());
}

common::Error InstallLock::acquireLink(const std::string& dirPath, const Waiting& waiting, Clock::time_point deadline,
                                       bool& announced) {
  const std::string lockPath = common::JoinPath({dirPath, kLockName});
  while (true) {
    if (::symlinkat(owner_.c_str(), dirFd_, kLock.c_str()) == 0) return {};
    if (errno != EEXIST) return common::SystemError("symlink", lockPath, errno);

    std::string holder;
    if (!readLink(dirFd_, kLock, holder)) {
      if (errno == ENOENT) continue;  // released meanwhile
      if (errno != EINVAL) return common::SystemError("readlink", lockPath, errno);
      holder.clear();  // no link: nothing this installer made, and no live lock
    }
    if (!holder.empty() && holderLive(dirFd_, kLock, holder)) {
      if (!announced && waiting) waiting(describe(holder));
      announced = true;
      if (Clock::now() >= deadline) return tooLong(dirPath, holder);
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    breakStale(holder);
  }
}

void InstallLock::breakStale(const std::string& holder) {
  // Only the run that holds the breaker may remove a lock, and only the lock
  // it has just read: no other run can change the lock meanwhile, since its
  // holder is gone and every other breaker waits.
  if (::symlinkat(owner_.c_str(), dirFd_, kBreaker.c_str()) != 0) {
    std::string breaker;
    if (errno == EEXIST && readLink(dirFd_, kBreaker, breaker) && holderLive(dirFd_, kBreaker, breaker)) {
      std::this_thread::sleep_for(kPollInterval / 10);  // another run is breaking it
      return;
    }
    // A breaker left by a run that ended while it held it: taking it over is
    // the one moment two runs could meet, and it lasts one call. Not a failure
    // of its own: the next attempt tells.
    if (errno == EEXIST || errno == EINVAL) (void)::unlinkat(dirFd_, kBreaker.c_str(), 0);
    return;
  }
  std::string current;
  const bool isLink = readLink(dirFd_, kLock, current);
  const bool unchanged = isLink ? current == holder : errno == EINVAL && holder.empty();
  // Not failures of their own: the lock is looked at again.
  if (unchanged) (void)::unlinkat(dirFd_, kLock.c_str(), 0);
  std::string breaker;
  if (readLink(dirFd_, kBreaker, breaker) && breaker == owner_) (void)::unlinkat(dirFd_, kBreaker.c_str(), 0);
}

void InstallLock::Release() {
  if (dirFd_ < 0) return;
  std::string holder;
  // Not failures of their own: a link that cannot be removed is taken over
  // once this process is gone.
  if (kind_ != Kind::None && readLink(dirFd_, kLock, holder) && holder == owner_) {
    (void)::unlinkat(dirFd_, kLock.c_str(), 0);
  }
  if (kind_ == Kind::Flock) (void)::flock(dirFd_, LOCK_UN);
  kind_ = Kind::None;
  dirFd_ = -1;
}

}  // namespace rollback
