#include "testsupport/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "child.h"

namespace testsupport {
namespace detail {

void FailInChild(const char* what) {
  // Allocates nothing: another thread of the parent may have held the
  // allocator's lock at the fork, and the child would wait for it for ever.
  const char* error = std::strerror(errno);
  for (const char* piece : {"test child: ", what, ": ", error, "\n"}) {
    (void)!::write(STDERR_FILENO, piece, std::strlen(piece));
  }
  ::_exit(127);
}

Identity Nobody() {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user nobody");
  return {nobody->pw_uid, nobody->pw_gid};
}

void DropTo(const Identity& user) {
  if (::setgroups(1, &user.gid) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0) {
    FailInChild("dropping privileges");
  }
}

Command::Command(const std::string& executable, const RunOptions& options)
    : executable_(executable), options_(options) {
  if (options.asNobody) nobody_ = Nobody();
  argStorage_.push_back(options.argv0.value_or(executable));
  argStorage_.insert(argStorage_.end(), options.args.begin(), options.args.end());
  for (std::string& arg : argStorage_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  for (const auto& [name, value] : options.env) envStorage_.push_back(name + "=" + value);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a process a second at its exit, for threads still
  // running; what the tests run is built as they are, and timed against work
  // of its own (the log's clean-up pass), which that second would outlast.
  if (!options.env.contains("TSAN_OPTIONS")) envStorage_.push_back("TSAN_OPTIONS=atexit_sleep_ms=0");
#endif
  for (std::string& entry : envStorage_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

void Command::Exec() const {
  ::umask(options_.umask);
  if (!options_.workingDirectory.empty() && ::chdir(options_.workingDirectory.c_str()) != 0) {
    FailInChild("chdir");
  }
  if (options_.asNobody) DropTo(nobody_);
  if (options_.openFiles > 0) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) FailInChild("getrlimit");
    limit.rlim_cur = static_cast<rlim_t>(options_.openFiles);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) FailInChild("setrlimit");
  }
  ::execve(executable_.c_str(), argv_.data(), envp_.data());
  FailInChild("execve");
}

}  // namespace detail

namespace {

struct Pipe {
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int fds[2];
};

// How many bytes of the pipe fd to read so as to stop right after its first
// line end: its pending bytes are copied (tee, which consumes nothing) into
// buffer through the peek pipe. Reading a line in one call rather than a byte
// at a time keeps up with a fast writer, so that a kill after a given line
// lands within the lines the pipe holds. A byte when nothing can be copied.
std::size_t untilLineEnd(int fd, const Pipe& peek, char* buffer) {
  constexpr std::size_t kSize = 65536;
  const ssize_t copied = ::tee(fd, peek.fds[1], kSize, SPLICE_F_NONBLOCK);
  if (copied <= 0) return 1;
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(copied)) {
    const ssize_t n = ::read(peek.fds[0], buffer + got, static_cast<std::size_t>(copied) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const void* lineEnd = std::memchr(buffer, '\n', got);
  return lineEnd != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineEnd) - buffer) + 1
                            : std::max<std::size_t>(got, 1);
}

}  // namespace

ProcessResult RunProcess(const std::string& executable, const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }

  const detail::Command command(executable, options);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    command.Exec();
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
#ifdef F_SETPIPE_SZ
  if (options.outputPipeSize > 0) ::fcntl(outPipe[0], F_SETPIPE_SZ, options.outputPipeSize);
#endif

  // The watched output's pending bytes are looked at on a copy first.
  Pipe peek;
  ProcessResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (open > 0) {
    int wait = -1;
    if (options.timeout.count() > 0 && !result.timedOut) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Standard output is read a line at a time while it is being watched,
      // so that reading stops exactly after the line that ends the watch.
      const bool watching = i == 0 && options.stopAfterLine;
      const ssize_t n = ::read(fds[i].fd, buffer, watching ? untilLineEnd(fds[i].fd, peek, buffer) : sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        if (watching && buffer[n - 1] == '\n') {
          const std::size_t end = result.out.size() - 1;
          const std::size_t start = end == 0 ? std::string::npos : result.out.rfind('\n', end - 1);
          const std::size_t from = start == std::string::npos ? 0 : start + 1;
          if (options.stopAfterLine(result.out.substr(from, end - from))) {
            result.interrupted = true;
            // Killed before its output is closed, so that it cannot go on
            // past a write that would have blocked.
            if (options.interrupt == RunOptions::Interrupt::Kill) ::kill(pid, SIGKILL);
            ::close(fds[0].fd);
            fds[0].fd = -1;
            --open;
          }
        }
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string RunAsNobody(const std::function<std::string()>& work) {
  const detail::Identity nobody = detail::Nobody();
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::close(channel[0]);
    detail::DropTo(nobody);
    const std::string text = work();
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(channel[1], text.data() + written, text.size() - written);
      if (n <= 0) detail::FailInChild("write");
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child running as nobody failed");
  return text;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

bool CanMount() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

}  // namespace testsupport
