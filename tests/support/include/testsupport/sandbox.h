#pragma once

#include <string>
#include <vector>

// A sandbox for tests that kill the installer, damage what it left or plant
// files: whatever a faulty run removes or writes, it can only reach a file
// system that is gone when the tests end. One such test, run bare, once
// deleted a whole shared temporary folder.
namespace testsupport {

// Moves the calling process into a sandbox of its own, or says why it cannot.
// The process forks: the parent only waits, removes the sandbox's mount point
// and ends with the child's exit status (it never returns); the child, the
// first process of a new PID namespace, enters a new mount namespace whose
// root is a fresh tmpfs, with /tmp writable in it, and returns an empty text.
// What the tests need is bound read-only at its own path: the system's
// folders (/usr, /etc, /bin, /sbin, /lib*) and the given trees (the build and
// source trees); beside them a few devices (/dev/null, /dev/zero, /dev/full,
// /dev/random, /dev/urandom) and the new namespace's own /proc, read-only
// too. The old root is detached: nothing outside the sandbox can be reached
// by any path.
//
// Another user first enters a user namespace of its own, in which it is still
// itself (its user and group the only ones mapped) and holds CAP_SYS_ADMIN
// alone, so that it may mount in the sandbox while modes and owners count for
// it as anywhere else; files of other users show as owned by the overflow user
// (nobody). Where the kernel refuses that user namespace, the text says so.
//
// On failure the text says what failed, and the process may have entered some
// namespaces but is never sandboxed: the caller must run no test then.
std::string EnterSandbox(const std::vector<std::string>& readOnlyTrees);

}  // namespace testsupport
