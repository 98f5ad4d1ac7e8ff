#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace rollback {

// How long a run waits for another before it gives up: a run takes seconds,
// so a lock held this long belongs to one that is stopped or hung.
inline constexpr std::chrono::minutes kLockWaitLimit{10};

// The one lock that keeps two installers out of the same installation
// directory: recovery and every change happen only while it is held.
//  - Where the system offers advisory locks, an exclusive flock on the
//    directory itself: the system releases it however the process ends.
//  - Where it does not (some network home folders answer ENOLCK or
//    EOPNOTSUPP), a symbolic link named kLockName in the directory, made
//    atomically with symlinkat.
// Either way the link names its holder (host, process and the process's start
// time), so that a waiting run can say whom it waits for. The holder of a link
// lock refreshes its link's time while it holds it. A link lock is taken over
// when its holder cannot be identified as a live installer: on this host, its
// process is gone, or started at another time, or the link says no start
// time; on another, the link has not changed for a while as the waiting run
// watched it. A stale lock is only ever removed by a run holding a second
// exclusive link, kBreakerName, right after reading it, so that two runs
// taking it over at once never both win. Anything else at either name (a
// directory, a file, a link that cannot be removed) fails the run at once,
// naming it, and every wait ends at the limit.
class InstallLock {
 public:
  // Told once, when another installer holds the lock: who it is ("process P
  // on host H", or "an installer that cannot be identified").
  using Waiting = std::function<void(const std::string& holder)>;

  InstallLock() = default;
  ~InstallLock() { Release(); }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  // Waits until the lock on the directory open as dirFd (dirPath names it in
  // messages) is this process's, at most `limit`; fails when that runs out,
  // naming the holder, or when neither kind of lock can be taken.
  common::Error Acquire(int dirFd, const std::string& dirPath, const Waiting& waiting,
                        std::chrono::seconds limit = kLockWaitLimit);

  // Lets the lock go; the directory descriptor is the caller's.
  void Release();

 private:
  enum class Kind { None, Flock, Link };
  // What a waiting run last saw of a link of another host, and since when.
  struct Sighting {
    std::string text;
    struct timespec time {};
    std::chrono::steady_clock::time_point since;
    bool seen = false;
  };
  common::Error acquireLink(const std::string& dirPath, const Waiting& waiting,
                            std::chrono::steady_clock::time_point deadline, bool& announced);
  bool holderLive(const std::string& name, const std::string& text, Sighting& sighting) const;
  common::Error breakStale(const std::string& dirPath, const std::string& holder, Sighting& breakerSeen,
                           std::string& liveBreaker);
  common::Error tooLong(const std::string& dirPath, const std::string& holder) const;
  common::Error notALock(const std::string& dirPath, const std::string& name) const;
  void refresh();

  int dirFd_ = -1;
  Kind kind_ = Kind::None;
  std::string owner_;  // what this process's link names
  std::chrono::seconds limit_{kLockWaitLimit};
  // While a link lock is held: the thread that refreshes it, and how it is
  // told to stop.
  std::thread refresher_;
  std::mutex refreshMutex_;
  std::condition_variable refreshStop_;
  bool refreshing_ = false;
};

}  // namespace rollback
