#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitStatus = -1;  // the exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

struct RunOptions {
  std::vector<std::string> args;              // the arguments after argv[0]
  std::optional<std::string> argv0;           // argv[0]; the executable's path by default
  std::map<std::string, std::string> env;     // the whole environment; nothing is inherited
  mode_t umask = 022;
  bool asNobody = false;                      // drop to the user and group nobody before exec
  std::string workingDirectory;               // the child's working directory; the test's own when empty
};

// Runs an executable to its end and collects its output and exit status.
ProcessResult RunProcess(const std::string& executable, const RunOptions& options = {});

}  // namespace testsupport
