// payload-bench: decompresses the full-size launcher member through the
// store's Asset, side by side with `gzip -dc` and `pigz -dc` on the same
// member, and prints medians and ratios.
//
//   payload-bench [--rounds N]
//
// Each round runs three fresh processes in rotating order: this program
// fetching the archive once (as the installer does, from its own read-only
// data), gzip and pigz writing to /dev/null. Wall times of whole processes are
// compared; the time of the Asset call alone is shown beside them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resources/resources.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kArchive = "resources/launcher-v2.zip";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a command with standard output captured (or sent to /dev/null) and
// returns its wall time; exits on failure.
double timeProcess(const std::vector<std::string>& command, std::string* output) {
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe(pipeFds) != 0) std::exit(1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "payload-bench: cannot run %s\n", argv[0]);
    std::exit(1);
  }
  if (output != nullptr) {
    ::close(pipeFds[1]);
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      output->append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = secondsSince(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "payload-bench: %s failed\n", argv[0]);
    std::exit(1);
  }
  return elapsed;
}

// One fetch, as a fresh process: prints the Asset call's time and the size.
int fetchOnce() {
  const Clock::time_point start = Clock::now();
  auto [bytes, err] = resources::Asset(kArchive);
  const double elapsed = secondsSince(start);
  if (err) {
    std::fprintf(stderr, "payload-bench: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%.6f %zu\n", elapsed, bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--once") == 0) return fetchOnce();
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }
  const std::string self = "/proc/self/exe";
  char path[4096];
  const ssize_t length = ::readlink(self.c_str(), path, sizeof path - 1);
  if (length <= 0) return 1;
  const std::string exe(path, static_cast<size_t>(length));

  std::vector<double> asset, assetCall, gzip, pigz;
  std::size_t archiveSize = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: {
          std::string output;
          asset.push_back(timeProcess({exe, "--once"}, &output));
          double call = 0;
          std::sscanf(output.c_str(), "%lf %zu", &call, &archiveSize);
          assetCall.push_back(call);
          break;
        }
        case 1:
          gzip.push_back(timeProcess({"gzip", "-dc", MEMBER_PATH}, nullptr));
          break;
        case 2:
          pigz.push_back(timeProcess({"pigz", "-dc", MEMBER_PATH}, nullptr));
          break;
      }
    }
  }

  const double assetMedian = median(asset);
  std::printf("member: %s (%zu bytes decompressed), %d rounds, medians of wall time:\n", MEMBER_PATH, archiveSize,
              rounds);
  std::printf("  Asset (whole process)  %.3f s   (Asset call alone %.3f s)\n", assetMedian, median(assetCall));
  std::printf("  gzip -dc               %.3f s   Asset / gzip = %.2f (target <= 0.5)\n", median(gzip),
              assetMedian / median(gzip));
  std::printf("  pigz -dc               %.3f s   Asset / pigz = %.2f (target <= 0.9)\n", median(pigz),
              assetMedian / median(pigz));
  return 0;
}
