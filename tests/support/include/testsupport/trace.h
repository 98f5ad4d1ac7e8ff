#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/process.h"

// Running an executable under ptrace, to count the system calls it makes and
// to kill it at a chosen one: the kill sweeps' clock. Every thread and child
// of the process is followed, and a call is counted when a thread enters it,
// so the count runs across threads in the order the calls were made.
namespace testsupport {

enum class CountedCalls {
  All,
  // Only the calls that may change a file: open and openat asking to write,
  // create or truncate, write and its kin, mkdir, unlink, rmdir, rename,
  // link, symlink, the mode and owner changes, truncate, fallocate and the
  // syncs; those on a descriptor only when it is a file (standard output
  // included when it is one), not a pipe or a socket.
  FileSystemChanges,
};

struct TraceOptions {
  CountedCalls counted = CountedCalls::FileSystemChanges;
  // Kill the whole process (SIGKILL) as it enters its killAt-th counted call,
  // which is then never made; 0: never. With killAfterMark, counted from the
  // first write that holds that text (the write itself not included).
  std::size_t killAt = 0;
  std::optional<std::string> killAfterMark{};
  // Texts looked for in what the process writes (the first 4 KiB of each
  // write), such as a log line, to place a moment of the run on the count.
  std::vector<std::string> marks{};
};

struct TracedRun {
  ProcessResult process;  // standard output and error, exit status
  std::size_t counted = 0;  // counted calls made before the process ended or was killed
  bool killed = false;
  std::string killedAt;  // the call it was killed at, as "name(first path argument)"
  // For each mark, the number of counted calls made before the first write
  // that holds it (that write included); nullopt when it was never written.
  std::vector<std::optional<std::size_t>> markedAt;
};

// Runs the executable as RunProcess does (the whole environment given, no
// watching of the output) and traces it to its end. It waits for any child of
// the calling process, so nothing else of the test may have one running.
// LeakSanitizer's check at exit stops the process's threads with ptrace, which
// a traced process cannot allow, so ASAN_OPTIONS gets detect_leaks=0 unless
// it is set.
TracedRun RunTraced(const std::string& executable, const RunOptions& options, const TraceOptions& trace);

}  // namespace testsupport
