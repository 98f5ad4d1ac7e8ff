// Faults the tests plant in a run of the installer from outside it, loaded
// with LD_PRELOAD so that the installer itself carries nothing for them. Each
// is chosen by an environment variable; without any, the library changes
// nothing.
//
//   FAULT_FLOCK_ERRNO=N       flock fails with errno N (a file system without
//                             advisory locks answers ENOLCK or EOPNOTSUPP)
//   FAULT_JOURNAL_STEP=C      a write to a file named "journal" whose record
//   FAULT_JOURNAL_ERRNO=N     is of step C (its ninth byte) fails with errno N
//   FAULT_CLOSE_SUFFIX=S      closing a file whose path ends with S reports
//   FAULT_CLOSE_ERRNO=N       errno N (a write error that a network file
//                             system or a quota reports only then)
//   FAULT_HOLD_BOX=PATH       once the error box's line is written, the
//                             writing thread makes PATH.held and waits until
//                             PATH exists (a box left open)
//   FAULT_NEW_SIZE=N          operator new of N bytes (of any size with
//                             FAULT_NEW_ANY=1) throws std::bad_alloc,
//   FAULT_NEW_THREAD=main|other  on the main thread or on any other,
//   FAULT_NEW_SKIP=K          once K such allocations have been made
//   FAULT_JOURNAL_SYNC_STEP=C syncing a journal whose last record written is
//                             of step C fails with EIO
//   FAULT_CLOCK_SCALE=N       the monotonic clock runs N times as fast (a
//                             wait of minutes passes in seconds)
//   FAULT_LOG=PATH            each rename, sync and journal record is
//                             appended to PATH as a line, in the order made:
//                             "rename OLD NEW", "syncfs", "fsync PATH",
//                             "fdatasync PATH", "journal C"
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

long numberFrom(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtol(text, nullptr, 10);
}

bool isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Whether the descriptor's path ends with suffix.
bool pathEndsWith(int fd, std::string_view suffix) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path);
  if (length <= 0) return false;
  return std::string_view(path, static_cast<std::size_t>(length)).ends_with(suffix);
}

using WriteFunction = ssize_t (*)(int, const void*, size_t);

WriteFunction realWrite() {
  static const auto function = reinterpret_cast<WriteFunction>(::dlsym(RTLD_NEXT, "write"));
  return function;
}

std::atomic<long> newMatches = 0;

// The allocation functions this library stands in front of: the next
// definitions in the search order (the C++ library's, or a sanitizer's),
// so that what one allocates the other frees.
template <typename Function>
Function next(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}
using NewFunction = void* (*)(std::size_t);
using DeleteFunction = void (*)(void*);
using SizedDeleteFunction = void (*)(void*, std::size_t);

void* allocate(std::size_t size, NewFunction real) {
  static const long faultSize = numberFrom("FAULT_NEW_SIZE", -1);
  static const bool anySize = numberFrom("FAULT_NEW_ANY", 0) != 0;
  if (anySize || (faultSize >= 0 && static_cast<long>(size) == faultSize)) {
    static const long skip = numberFrom("FAULT_NEW_SKIP", 0);
    const char* thread = std::getenv("FAULT_NEW_THREAD");
    const bool wanted = thread == nullptr || (std::strcmp(thread, "main") == 0) == isMainThread();
    if (wanted && newMatches.fetch_add(1) >= skip) throw std::bad_alloc();
  }
  return real(size);
}

// The path an open descriptor names, or "?".
std::string pathOf(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path);
  return length <= 0 ? std::string("?") : std::string(path, static_cast<std::size_t>(length));
}

// Appends one line to FAULT_LOG's file with a single write, so that lines of
// several threads never mix.
void logLine(const std::string& line) {
  static const char* const path = std::getenv("FAULT_LOG");
  if (path == nullptr) return;
  static const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string text = line + "\n";
  (void)realWrite()(fd, text.data(), text.size());
}

// The step of the last record written to a journal, per process.
std::atomic<char> lastJournalStep = 0;

template <typename Function>
Function nextFunction(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

// A sync that FAULT_JOURNAL_SYNC_STEP makes fail; else the real one's result.
int failOrSync(int fd, int (*real)(int), const char* name) {
  static const char* const step = std::getenv("FAULT_JOURNAL_SYNC_STEP");
  if (step != nullptr && lastJournalStep.load() == step[0] && pathEndsWith(fd, "/journal")) {
    errno = EIO;
    return -1;
  }
  const int result = real(fd);
  if (std::getenv("FAULT_LOG") != nullptr) logLine(std::string(name) + " " + pathOf(fd));
  return result;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = nextFunction<int (*)(int)>("fdatasync");
  return failOrSync(fd, real, "fdatasync");
}

extern "C" int fsync(int fd) {
  static const auto real = nextFunction<int (*)(int)>("fsync");
  return failOrSync(fd, real, "fsync");
}

extern "C" int syncfs(int fd) {
  static const auto real = nextFunction<int (*)(int)>("syncfs");
  const int result = real(fd);
  logLine("syncfs");
  return result;
}

extern "C" int renameat(int oldDirFd, const char* oldName, int newDirFd, const char* newName) {
  static const auto real = nextFunction<int (*)(int, const char*, int, const char*)>("renameat");
  const int result = real(oldDirFd, oldName, newDirFd, newName);
  if (result == 0 && std::getenv("FAULT_LOG") != nullptr) {
    logLine("rename " + pathOf(oldDirFd) + "/" + oldName + " " + pathOf(newDirFd) + "/" + newName);
  }
  return result;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  static const auto real = nextFunction<int (*)(clockid_t, struct timespec*)>("clock_gettime");
  static const long scale = numberFrom("FAULT_CLOCK_SCALE", 1);
  const int result = real(clock, time);
  if (scale <= 1 || result != 0 || clock != CLOCK_MONOTONIC) return result;
  static const long long start = [] {
    struct timespec now {};
    real(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
  }();
  const long long scaled = start + (time->tv_sec * 1000000000LL + time->tv_nsec - start) * scale;
  time->tv_sec = static_cast<time_t>(scaled / 1000000000LL);
  time->tv_nsec = static_cast<long>(scaled % 1000000000LL);
  return result;
}

extern "C" int flock(int fd, int operation) {
  static const long faultErrno = numberFrom("FAULT_FLOCK_ERRNO", 0);
  if (faultErrno != 0) {
    errno = static_cast<int>(faultErrno);
    return -1;
  }
  using FlockFunction = int (*)(int, int);
  static const auto real = reinterpret_cast<FlockFunction>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const char* const journalStep = std::getenv("FAULT_JOURNAL_STEP");
  if (journalStep != nullptr && count > 8 && static_cast<const char*>(buffer)[8] == journalStep[0] &&
      pathEndsWith(fd, "/journal")) {
    errno = static_cast<int>(numberFrom("FAULT_JOURNAL_ERRNO", ENOSPC));
    return -1;
  }
  const ssize_t written = realWrite()(fd, buffer, count);
  if (written > 8 && pathEndsWith(fd, "/journal")) {
    const char step = static_cast<const char*>(buffer)[8];
    lastJournalStep = step;
    logLine(std::string("journal ") + step);
  }
  static const char* const holdBox = std::getenv("FAULT_HOLD_BOX");
  if (holdBox != nullptr && std::string_view(static_cast<const char*>(buffer), count).starts_with("Launcher Installer Error: ")) {
    const std::string held = std::string(holdBox) + ".held";
    ::close(::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    while (::access(holdBox, F_OK) != 0) ::usleep(10000);
  }
  return written;
}

extern "C" int close(int fd) {
  static const char* const suffix = std::getenv("FAULT_CLOSE_SUFFIX");
  const bool fails = suffix != nullptr && pathEndsWith(fd, suffix);
  using CloseFunction = int (*)(int);
  static const auto real = reinterpret_cast<CloseFunction>(::dlsym(RTLD_NEXT, "close"));
  const int result = real(fd);
  if (!fails || result != 0) return result;
  errno = static_cast<int>(numberFrom("FAULT_CLOSE_ERRNO", EIO));
  return -1;
}

void* operator new(std::size_t size) {
  static const auto real = next<NewFunction>("_Znwm");
  return allocate(size, real);
}
void* operator new[](std::size_t size) {
  static const auto real = next<NewFunction>("_Znam");
  return allocate(size, real);
}
void operator delete(void* memory) noexcept {
  static const auto real = next<DeleteFunction>("_ZdlPv");
  real(memory);
}
void operator delete[](void* memory) noexcept {
  static const auto real = next<DeleteFunction>("_ZdaPv");
  real(memory);
}
void operator delete(void* memory, std::size_t size) noexcept {
  static const auto real = next<SizedDeleteFunction>("_ZdlPvm");
  real(memory, size);
}
void operator delete[](void* memory, std::size_t size) noexcept {
  static const auto real = next<SizedDeleteFunction>("_ZdaPvm");
  real(memory, size);
}
