#include "rollback/install_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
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
// How long a run pauses before it tries again after taking a stale lock
// over, or after finding the lock gone between two looks.
constexpr auto kRetryPause = 10ms;
// How long a waiting run gives the holder of a flock to name itself.
constexpr int kPollsForAName = 10;
// How often the holder of a link lock refreshes its link's time, and how
// long another host's link must stand unrefreshed, as the waiting run's own
// clock measures it, before it is taken over: the holder's clock, however
// far off, plays no part, and a network file system's cached times have
// several refreshes' leeway.
constexpr auto kRefreshInterval = 10s;
constexpr auto kForeignLockSilence = 2min;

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

// The time a link was last changed or refreshed.
struct timespec modified(const struct stat& status) {
#ifdef __APPLE__
  return status.st_mtimespec;
#else
  return status.st_mtim;
#endif
}

// What "name" is, for a text that names what stands at a lock's name.
std::string kindAt(int dirFd, const std::string& name) {
  struct stat status;
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(status.st_mode)) return "a directory";
    if (S_ISREG(status.st_mode)) return "a file";
  }
  return "something other than a link";
}

}  // namespace

// Whether the link at name names a live installer. On this host: a process
// of that number that started at the time the link says. On another: a link
// whose text or time has changed within kForeignLockSilence, as this run has
// watched it (its holder refreshes it). Anything that cannot be told so is
// no live holder.
bool InstallLock::holderLive(const std::string& name, const std::string& text, Sighting& sighting) const {
  Owner owner;
  if (!parseOwner(text, owner)) return false;
  if (owner.host != hostName()) {
    struct stat status;
    if (::fstatat(dirFd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const struct timespec time = modified(status);
    const Clock::time_point now = Clock::now();
    if (!sighting.seen || sighting.text != text || sighting.time.tv_sec != time.tv_sec ||
        sighting.time.tv_nsec != time.tv_nsec) {
      sighting = {text, time, now, true};
      return true;
    }
    return now - sighting.since < kForeignLockSilence;
  }
  char* end = nullptr;
  const long pid = std::strtol(owner.pid.c_str(), &end, 10);
  if (owner.pid.empty() || *end != '\0' || pid <= 0 || pid > INT_MAX || owner.started.empty()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return ProcessStartTime(static_cast<pid_t>(pid)) == owner.started;
}

common::Error InstallLock::Acquire(int dirFd, const std::string& dirPath, const Waiting& waiting,
                                   std::chrono::seconds limit) {
  Release();
  owner_ = ownerText();
  dirFd_ = dirFd;
  limit_ = limit;
  const Clock::time_point deadline = Clock::now() + limit;
  bool announced = false;
  int pollsWithoutName = 0;
  Sighting named;
  while (true) {
    if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
      kind_ = Kind::Flock;
      // Under the flock no other installer touches the link: it only tells
      // those who wait whom they wait for. Not failures of their own.
      (void)::unlinkat(dirFd, kLock.c_str(), 0);
      (void)::symlinkat(owner_.c_str(), dirFd, kLock.c_str());
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;  // no advisory locks on this file system
    // The holder names itself just after it takes the flock, over whatever
    // an earlier holder left: the wait is told once it has, or after a
    // second without a name, or as the run gives up.
    std::string holder;
    if (!readLink(dirFd, kLock, holder) || !holderLive(kLock, holder, named)) holder.clear();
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
  refreshing_ = true;
  refresher_ = std::thread([this] { refresh(); });
  return {};
}

common::Error InstallLock::tooLong(const std::string& dirPath, const std::string& holder) const {
  return common::Errorf("another installation (%s) has held the lock on %s for more than %d seconds",
                        describe(holder), dirPath, limit_.count());
}

common::Error InstallLock::notALock(const std::string& dirPath, const std::string& name) const {
  return common::Errorf("%s is %s, not an installer's lock: remove it to install", common::JoinPath({dirPath, name}),
                        kindAt(dirFd_, name));
}

// Every pass of this loop ends in a return or a pause, and each pause comes
// after a look at the deadline: nothing here spins, and no wait outlasts the
// limit.
common::Error InstallLock::acquireLink(const std::string& dirPath, const Waiting& waiting, Clock::time_point deadline,
                                       bool& announced) {
  const std::string lockPath = common::JoinPath({dirPath, kLockName});
  Sighting lockSeen;
  Sighting breakerSeen;
  int breakerWaits = 0;
  while (true) {
    if (::symlinkat(owner_.c_str(), dirFd_, kLock.c_str()) == 0) return {};
    if (errno != EEXIST) return common::SystemError("symlink", lockPath, errno);

    std::string holder;
    auto pause = kRetryPause;
    if (!readLink(dirFd_, kLock, holder)) {
      // ENOENT: released meanwhile, and tried again.
      if (errno == EINVAL) return notALock(dirPath, kLock);
      if (errno != ENOENT) return common::SystemError("readlink", lockPath, errno);
    } else if (holderLive(kLock, holder, lockSeen)) {
      if (!announced && waiting) waiting(describe(holder));
      announced = true;
      pause = kPollInterval;
    } else {
      std::string breaker;
      if (auto err = breakStale(dirPath, holder, breakerSeen, breaker)) return err;
      if (!breaker.empty()) {
        // Another run is taking the lock over, which lasts one call: one
        // that holds the breaker for a second has stopped, and is waited
        // for as a holder is.
        holder = breaker;
        ++breakerWaits;
      }
    }
    const bool givingUp = Clock::now() >= deadline;
    if (!announced && waiting && (breakerWaits > kPollsForAName * 10 || givingUp)) {
      waiting(describe(holder));
      announced = true;
    }
    if (givingUp) return tooLong(dirPath, holder);
    std::this_thread::sleep_for(pause);
  }
}

common::Error InstallLock::breakStale(const std::string& dirPath, const std::string& holder, Sighting& breakerSeen,
                                      std::string& liveBreaker) {
  const std::string lockPath = common::JoinPath({dirPath, kLockName});
  const std::string breakerPath = common::JoinPath({dirPath, kBreakerName});
  // Only the run that holds the breaker may remove a lock, and only the lock
  // it has just read: no other run can change the lock meanwhile, since its
  // holder is gone and every other breaker waits.
  if (::symlinkat(owner_.c_str(), dirFd_, kBreaker.c_str()) != 0) {
    if (errno != EEXIST) return common::SystemError("symlink", breakerPath, errno);
    std::string breaker;
    if (!readLink(dirFd_, kBreaker, breaker)) {
      if (errno == EINVAL) return notALock(dirPath, kBreaker);
      if (errno == ENOENT) return {};  // let go meanwhile
      return common::SystemError("readlink", breakerPath, errno);
    }
    if (holderLive(kBreaker, breaker, breakerSeen)) {
      liveBreaker = breaker;
      return {};
    }
    // A breaker left by a run that ended while it held it: taking it over is
    // the one moment two runs could meet, and it lasts one call.
    if (::unlinkat(dirFd_, kBreaker.c_str(), 0) != 0 && errno != ENOENT) {
      return common::Errorf("couldn't remove the stale lock %s (%s)", breakerPath, common::SystemErrorText(errno));
    }
    return {};
  }
  common::Error err;
  std::string current;
  if (readLink(dirFd_, kLock, current)) {
    if (current == holder && ::unlinkat(dirFd_, kLock.c_str(), 0) != 0 && errno != ENOENT) {
      err = common::Errorf("couldn't remove the stale lock %s (%s)", lockPath, common::SystemErrorText(errno));
    }
  } else if (errno == EINVAL) {
    err = notALock(dirPath, kLock);
  }
  std::string breaker;
  // Not a failure of its own: a breaker left behind is taken over as stale.
  if (readLink(dirFd_, kBreaker, breaker) && breaker == owner_) (void)::unlinkat(dirFd_, kBreaker.c_str(), 0);
  return err;
}

void InstallLock::refresh() {
  // Not failures of their own, and nothing here allocates: a link whose time
  // cannot be set is taken over by another host's run once it has stood
  // unrefreshed for kForeignLockSilence, as after this process's end.
  std::unique_lock<std::mutex> hold(refreshMutex_);
  while (!refreshStop_.wait_for(hold, kRefreshInterval, [&] { return !refreshing_; })) {
    char target[1024];
    const ssize_t length = ::readlinkat(dirFd_, kLock.c_str(), target, sizeof target);
    if (length < 0 || std::string_view(target, static_cast<std::size_t>(length)) != owner_) continue;
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    (void)::utimensat(dirFd_, kLock.c_str(), now, AT_SYMLINK_NOFOLLOW);
  }
}

void InstallLock::Release() {
  if (dirFd_ < 0) return;
  if (refresher_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(refreshMutex_);
      refreshing_ = false;
    }
    refreshStop_.notify_all();
    refresher_.join();
  }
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
