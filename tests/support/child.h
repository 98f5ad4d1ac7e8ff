#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/process.h"

// What RunProcess and RunTraced share to start a child: the vectors execve
// takes, made before fork so that the child allocates nothing of its own, and
// what the child does between fork and execve.
namespace testsupport::detail {

// A user to become, looked up before fork: the child only switches to it.
struct Identity {
  uid_t uid;
  gid_t gid;
};

// The user nobody; throws where there is none.
Identity Nobody();

// In a forked child: becomes user, or ends the child with status 127.
void DropTo(const Identity& user);

class Command {
 public:
  Command(const std::string& executable, const RunOptions& options);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // In the forked child, once its standard streams are in place: the umask,
  // the working directory, the user nobody if asked, then execve. Never
  // returns; a failure ends the child with status 127.
  [[noreturn]] void Exec() const;

 private:
  std::string executable_;
  const RunOptions& options_;
  std::vector<std::string> argStorage_;
  std::vector<std::string> envStorage_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  Identity nobody_{};
};

// Writes "test child: WHAT: <errno text>" to standard error and ends the child.
[[noreturn]] void FailInChild(const char* what);

}  // namespace testsupport::detail
