// Extracts one ZIP archive from memory with Install, side by side with
// `bsdtar -xf` and `unzip -q` on the same archive file, each into a fresh
// directory, and prints the medians and their ratios.
//
//   extraction-bench ARCHIVE [RUNS] [WORK_DIR]
//
// The targets are on wall-clock medians. Processor time (user + system) is
// printed beside them: on a machine shared with other work it shows what
// each extractor costs when the wall clock is disturbed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "installer/installer.h"

namespace fs = std::filesystem;

namespace {

struct Contender {
  std::string name;
  std::function<bool(const std::string& outDir)> extract;
  std::vector<double> seconds = {};
  std::vector<double> cpuSeconds = {};
};

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// Processor time used so far by this process and its waited-for children.
double processorTime() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

bool runQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Directories, files, links and the bytes of the files beneath root.
std::string summarize(const std::string& root) {
  std::size_t dirs = 0, files = 0, links = 0;
  std::uintmax_t bytes = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_symlink()) {
      ++links;
    } else if (item.is_directory()) {
      ++dirs;
    } else {
      ++files;
      bytes += item.file_size();
    }
  }
  return std::to_string(dirs) + " dirs, " + std::to_string(files) + " files, " + std::to_string(links) +
         " links, " + std::to_string(bytes) + " bytes";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [RUNS] [WORK_DIR]\n", argv[0]);
    return 2;
  }
  const std::string archive = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string work = argc > 3 ? argv[3] : (fs::temp_directory_path() / "extraction-bench-XXXXXX").string();
  if (argc <= 3 && ::mkdtemp(work.data()) == nullptr) return 1;
  fs::create_directories(work);

  std::ifstream in(archive, std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("archive: %s (%zu bytes), %d runs, work directory %s\n", archive.c_str(), image.size(), runs,
              work.c_str());

  std::vector<Contender> contenders = {
      // Install as the installation runs it: within a transaction (here over
      // the work directory), committed, which makes what it wrote durable.
      {"Install", [&](const std::string& out) {
         rollback::Transaction transaction;
         common::Error err = transaction.Begin(work, rollback::OneRecord(work + "/records/launcherpath", S_IFREG | 0755), {});
         if (!err) err = installer::Install(image, out, installer::ExistingTarget::ExtractInto, {}, transaction).err;
         if (!err) err = transaction.Commit({});
         if (err) std::fprintf(stderr, "Install: %s\n", err.Text().c_str());
         return !err;
       }},
      {"bsdtar -xf", [&](const std::string& out) { return runQuietly({"bsdtar", "-xf", archive, "-C", out}); }},
      {"unzip -q", [&](const std::string& out) { return runQuietly({"unzip", "-q", archive, "-d", out}); }},
  };

  for (int run = 0; run < runs; ++run) {
    // The order rotates so that no contender always follows the same one.
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      Contender& contender = contenders[(k + run) % contenders.size()];
      const std::string out = work + "/out";
      fs::remove_all(out);
      fs::create_directories(out);
      ::sync();
      const double cpuStart = processorTime();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = contender.extract(out);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      contender.cpuSeconds.push_back(processorTime() - cpuStart);
      if (!ok) {
        std::fprintf(stderr, "%s failed\n", contender.name.c_str());
        return 1;
      }
      if (run == 0) std::printf("  %-11s extracted %s\n", contender.name.c_str(), summarize(out).c_str());
      contender.seconds.push_back(elapsed.count());
    }
  }
  fs::remove_all(work);

  const double ours = median(contenders[0].seconds);
  std::printf("\n%-11s %10s %10s   wall-clock runs (s)\n", "", "median (s)", "cpu (s)");
  for (const Contender& contender : contenders) {
    std::printf("%-11s %10.3f %10.3f  ", contender.name.c_str(), median(contender.seconds),
                median(contender.cpuSeconds));
    for (double s : contender.seconds) std::printf(" %.3f", s);
    std::printf("\n");
  }
  const double oursCpu = median(contenders[0].cpuSeconds);
  std::printf("\nInstall / bsdtar: %.2f (target at most 1.15); processor time %.2f\n",
              ours / median(contenders[1].seconds), oursCpu / median(contenders[1].cpuSeconds));
  std::printf("Install / unzip:  %.2f (target at most 0.60); processor time %.2f\n",
              ours / median(contenders[2].seconds), oursCpu / median(contenders[2].cpuSeconds));
  return 0;
}
