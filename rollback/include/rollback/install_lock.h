#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace rollback {

// The one lock that keeps two installers out of the same installation
// directory: recovery and every change happen only while it is held.
//  - Where the system offers advisory locks, an exclusive flock on the
//    directory itself: nothing is left behind, and the system releases it
//    however the process ends.
//  - Where it does not (some network home folders answer ENOLCK or
//    EOPNOTSUPP), a symbolic link named kLockName in the directory, made
//    atomically with symlinkat, whose target names its owner (host, process
//    and the process's start time). It is taken over once that process is
//    gone, or, for another host's, once it is older than any run could be; it
//    is removed when the lock is released.
class InstallLock {
 public:
  InstallLock() = default;
  ~InstallLock() { Release(); }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  // Waits until the lock on the directory open as dirFd (dirPath names it in
  // messages) is this process's; calls waiting once if another installer
  // holds it. Fails only when neither kind of lock can be taken.
  common::Error Acquire(int dirFd, const std::string& dirPath, const std::function<void()>& waiting);

  // Lets the lock go; the directory descriptor is the caller's.
  void Release();

  bool Held() const { return dirFd_ >= 0; }

 private:
  common::Error acquireLink(const std::string& dirPath, const std::function<void()>& waiting);

  int dirFd_ = -1;
  bool linkLock_ = false;
  std::string owner_;  // the link's target, when the lock is a link
};

}  // namespace rollback
