#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitStatus = -1;  // the exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
  bool interrupted = false;  // stopAfterLine ended the watch
  bool timedOut = false;     // killed once RunOptions::timeout passed
};

struct RunOptions {
  std::vector<std::string> args;              // the arguments after argv[0]
  std::optional<std::string> argv0;           // argv[0]; the executable's path by default
  std::map<std::string, std::string> env;     // the whole environment; nothing is inherited
  mode_t umask = 022;
  bool asNobody = false;                      // drop to the user and group nobody before exec
  std::string workingDirectory;               // the child's working directory; the test's own when empty

  // Interrupting the child at a moment its standard output shows: called with
  // each complete line as it arrives; once it returns true, nothing more is
  // read from standard output, and the child is killed (SIGKILL) or its
  // standard output closed. A small pipe keeps a writing child from running
  // far ahead of what has been read.
  enum class Interrupt { Kill, CloseOutput };
  std::function<bool(const std::string& line)> stopAfterLine;
  Interrupt interrupt = Interrupt::Kill;
  int outputPipeSize = 0;  // bytes; the system's default when 0
  // The child's limit of open descriptors (RLIMIT_NOFILE's soft limit); 0
  // leaves it as it is.
  int openFiles = 0;

  // A child still running this long after it started is killed (SIGKILL), so
  // that a run that would wait for ever fails its test at once; 0: no limit.
  std::chrono::milliseconds timeout{0};
};

// Runs an executable to its end and collects its output and exit status.
ProcessResult RunProcess(const std::string& executable, const RunOptions& options = {});

// Runs work in a forked child that has dropped to the user and group nobody,
// and returns the text it produced; throws when the child fails. Call it
// while the test runs no other thread: the child runs work as it finds the
// memory, and a lock another thread held at the fork (the allocator's, say)
// stays held in the child for ever. A thread work needs, work starts.
std::string RunAsNobody(const std::function<std::string()>& work);

// Whether the tests run as root. Dropping to the user nobody and giving files
// to another user need root; a case that needs either skips, saying why, when
// it runs as another user:
//   if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "...";
bool RunningAsRoot();

// Whether the process may mount (a small tmpfs, a read-only bind): as root, or
// as another user in a sandbox, which keeps that right in its own namespaces
// (testsupport/sandbox.h).
//   if (!testsupport::CanMount()) GTEST_SKIP() << "...";
bool CanMount();

}  // namespace testsupport
