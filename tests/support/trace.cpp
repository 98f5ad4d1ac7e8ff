#include "testsupport/trace.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "child.h"

namespace testsupport {
namespace {

constexpr std::size_t kMarkWindow = 4096;

struct Call {
  long nr;
  const char* name;
  int pathArgument;   // the index of its first path argument; -1 when it has none
  int flagsArgument;  // for an open, the index of its flags: counted only when it writes; -1 otherwise
  int fdArgument;     // for a call on a descriptor, its index: counted only on a file; -1 otherwise
};

// The calls that may change a file. The legacy ones exist on x86_64 only.
constexpr Call kFileSystemChanges[] = {
#ifdef SYS_open
    {SYS_open, "open", 0, 1, -1},
    {SYS_creat, "creat", 0, -1, -1},
    {SYS_mkdir, "mkdir", 0, -1, -1},
    {SYS_unlink, "unlink", 0, -1, -1},
    {SYS_rmdir, "rmdir", 0, -1, -1},
    {SYS_rename, "rename", 0, -1, -1},
    {SYS_link, "link", 0, -1, -1},
    {SYS_symlink, "symlink", 1, -1, -1},
    {SYS_chmod, "chmod", 0, -1, -1},
    {SYS_chown, "chown", 0, -1, -1},
    {SYS_lchown, "lchown", 0, -1, -1},
    {SYS_mknod, "mknod", 0, -1, -1},
    {SYS_utimes, "utimes", 0, -1, -1},
#endif
    {SYS_openat, "openat", 1, 2, -1},
    // Its flags lie in a structure: counted whatever they ask.
    {SYS_openat2, "openat2", 1, -1, -1},
    {SYS_write, "write", -1, -1, 0},
    {SYS_writev, "writev", -1, -1, 0},
    {SYS_pwrite64, "pwrite64", -1, -1, 0},
    {SYS_pwritev, "pwritev", -1, -1, 0},
    {SYS_pwritev2, "pwritev2", -1, -1, 0},
    {SYS_sendfile, "sendfile", -1, -1, 0},
    {SYS_copy_file_range, "copy_file_range", -1, -1, 2},
    {SYS_mkdirat, "mkdirat", 1, -1, -1},
    {SYS_mknodat, "mknodat", 1, -1, -1},
    {SYS_unlinkat, "unlinkat", 1, -1, -1},
    {SYS_renameat, "renameat", 1, -1, -1},
    {SYS_renameat2, "renameat2", 1, -1, -1},
    {SYS_linkat, "linkat", 1, -1, -1},
    {SYS_symlinkat, "symlinkat", 2, -1, -1},
    {SYS_fchmod, "fchmod", -1, -1, 0},
    {SYS_fchmodat, "fchmodat", 1, -1, -1},
    {SYS_fchown, "fchown", -1, -1, 0},
    {SYS_fchownat, "fchownat", 1, -1, -1},
    {SYS_truncate, "truncate", 0, -1, -1},
    {SYS_ftruncate, "ftruncate", -1, -1, 0},
    {SYS_fallocate, "fallocate", -1, -1, 0},
    {SYS_utimensat, "utimensat", 1, -1, -1},
    {SYS_fsync, "fsync", -1, -1, 0},
    {SYS_fdatasync, "fdatasync", -1, -1, 0},
    {SYS_syncfs, "syncfs", -1, -1, 0},
    {SYS_sync, "sync", -1, -1, -1},
    {SYS_sync_file_range, "sync_file_range", -1, -1, 0},
};

// Whether the thread's descriptor is a pipe, a socket or another object
// that is no file (an event, a timer): what the runtime writes to such
// (AddressSanitizer probes memory through a pipe) changes no file.
bool namesNoFile(pid_t tid, std::uint64_t fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(tid), static_cast<unsigned long long>(fd));
  char target[64];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  const std::string_view name(target, static_cast<std::size_t>(n));
  return name.starts_with("pipe:") || name.starts_with("socket:") || name.starts_with("anon_inode:");
}

const Call* fileSystemChange(pid_t tid, std::uint64_t nr, const std::uint64_t* args) {
  for (const Call& call : kFileSystemChanges) {
    if (static_cast<std::uint64_t>(call.nr) != nr) continue;
    if (call.flagsArgument >= 0 && (args[call.flagsArgument] & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) == 0) {
      return nullptr;
    }
    if (call.fdArgument >= 0 && namesNoFile(tid, args[call.fdArgument])) return nullptr;
    return &call;
  }
  return nullptr;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Only the calls that may change a file stop the process, for the tracer to
// count; every other call (most of a run's: looking at paths, locks) runs
// untraced, which keeps a traced run about as fast as a bare one. Installed
// in the child just before it executes, once the tracer holds it: a call the
// filter hands to no tracer would fail.
bool filterFileSystemChanges() {
#ifdef AUDIT_ARCH_X86_64
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, static_cast<std::uint8_t>(std::size(kFileSystemChanges) + 1)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (std::size_t i = 0; i < std::size(kFileSystemChanges); ++i) {
    const auto toTrace = static_cast<std::uint8_t>(std::size(kFileSystemChanges) - i);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kFileSystemChanges[i].nr),
                               toTrace, 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
#else
  return false;
#endif
}

// Up to `size` bytes of the tracee's memory at address; fewer where its
// mapping ends.
std::string readMemory(pid_t tid, std::uint64_t address, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // One page at a time, so that a page that cannot be read ends the text there.
    const std::size_t pageLeft = 4096 - (address + done) % 4096;
    const std::size_t chunk = std::min(size - done, pageLeft);
    iovec local{bytes.data() + done, chunk};
    iovec remote{reinterpret_cast<void*>(address + done), chunk};
    const ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string readPath(pid_t tid, std::uint64_t address) {
  std::string path;
  while (path.size() < 4096) {
    const std::string chunk = readMemory(tid, address + path.size(), 256);
    const std::size_t end = chunk.find('\0');
    path += chunk.substr(0, end);
    if (end != std::string::npos || chunk.size() < 256) break;
  }
  return path;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("memfd_create: " + std::string(std::strerror(errno)));
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

TracedRun RunTraced(const std::string& executable, const RunOptions& options, const TraceOptions& trace) {
  RunOptions withoutLeakCheck = options;
  withoutLeakCheck.env.try_emplace("ASAN_OPTIONS", "detect_leaks=0");
  const detail::Command command(executable, withoutLeakCheck);
#ifdef AUDIT_ARCH_X86_64
  const bool filtered = trace.counted == CountedCalls::FileSystemChanges;
#else
  const bool filtered = false;
#endif
  const Descriptor out(::memfd_create("traced-stdout", MFD_CLOEXEC));
  const Descriptor err(::memfd_create("traced-stderr", MFD_CLOEXEC));
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    // Held until the tracer has seized it: the executable's calls are all traced.
    ::close(go[1]);
    char byte;
    if (::read(go[0], &byte, 1) != 1) detail::FailInChild("waiting for the tracer");
    if (filtered && !filterFileSystemChanges()) detail::FailInChild("installing the system-call filter");
    command.Exec();
  }
  ::close(go[0]);
  const long ptraceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                             PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(ptraceOptions)) != 0) {
    const int seizeErrno = errno;
    ::kill(pid, SIGKILL);
    ::close(go[1]);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("ptrace seize: " + std::string(std::strerror(seizeErrno)));
  }
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);

  TracedRun run;
  run.markedAt.assign(trace.marks.size(), std::nullopt);
  std::optional<std::size_t> killBase;  // the count the kill point is counted from
  if (!trace.killAfterMark) killBase = 0;
  std::set<pid_t> tracees = {pid};  // every thread and process being traced

  // A call the thread tid is about to make; true when the process is killed at it.
  const auto onCall = [&](pid_t tid, std::uint64_t nr, const std::uint64_t* args) {
    const Call* change = fileSystemChange(tid, nr, args);
    if (trace.counted == CountedCalls::FileSystemChanges && change == nullptr) return false;
    if (killBase && trace.killAt > 0 && run.counted - *killBase + 1 == trace.killAt) {
      run.killed = true;
      run.killedAt = change != nullptr ? change->name : "call " + std::to_string(nr);
      if (change != nullptr && change->pathArgument >= 0) {
        run.killedAt += "(" + readPath(tid, args[change->pathArgument]) + ")";
      }
      // The stopped call is never made. Each thread's process goes, the
      // children the process made included.
      for (const pid_t each : tracees) ::kill(each, SIGKILL);
      return true;
    }
    ++run.counted;
    const bool looking =
        !killBase || std::any_of(run.markedAt.begin(), run.markedAt.end(), [](const auto& at) { return !at; });
    if ((nr == SYS_write || nr == SYS_pwrite64) && looking) {
      const std::string data = readMemory(tid, args[1], std::min<std::size_t>(args[2], kMarkWindow));
      for (std::size_t i = 0; i < trace.marks.size(); ++i) {
        if (!run.markedAt[i] && data.find(trace.marks[i]) != std::string::npos) run.markedAt[i] = run.counted;
      }
      if (!killBase && data.find(*trace.killAfterMark) != std::string::npos) killBase = run.counted;
    }
    return false;
  };

  bool executing = false;  // the executable, not the child preparing to exec it
  int status = 0;
  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every traced thread and process has ended
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      tracees.erase(tid);
      if (tid == pid) run.process.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    tracees.insert(tid);
    if (run.killed) {
      // A thread or child that first stops after the kill goes too.
      ::kill(tid, SIGKILL);
      continue;
    }
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (signal == (SIGTRAP | 0x80) || (signal == SIGTRAP && event == PTRACE_EVENT_SECCOMP)) {
      // At a call's entry (every call), or where the filter stopped it (the
      // calls that may change a file); either way before it is made.
      __ptrace_syscall_info info{};
      if (executing && ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) > 0) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && onCall(tid, info.entry.nr, info.entry.args)) continue;
        if (info.op == PTRACE_SYSCALL_INFO_SECCOMP && onCall(tid, info.seccomp.nr, info.seccomp.args)) continue;
      }
    } else if (signal == SIGTRAP && event != 0) {
      if (event == PTRACE_EVENT_EXEC) executing = true;
    } else if (event != PTRACE_EVENT_STOP) {
      deliver = signal;  // a signal for the tracee: passed on
    }
    // A thread may be gone (killed) before it is resumed; nothing to do then.
    (void)::ptrace(filtered ? PTRACE_CONT : PTRACE_SYSCALL, tid, nullptr,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(deliver)));
  }
  run.process.out = readAll(out.get());
  run.process.err = readAll(err.get());
  return run;
}

}  // namespace testsupport
