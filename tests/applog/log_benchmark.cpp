// Cost of a logging call: a suppressed message, and an INFO line into the
// size-rotated file (rotations and clean-up signals included as they come).
//   out/test/tests/applog/applog_benchmark
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "applog/log.h"

namespace {

// A scratch log directory for the whole run, removed at the end.
class ScratchLogDir {
 public:
  ScratchLogDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "applog-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchLogDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string LogFile() const { return path_ + "/logs/launcher-installer.log"; }

 private:
  std::string path_;
};

void BM_SuppressedDebug(benchmark::State& state) {
  ScratchLogDir dir;
  const applog::ModuleLogger logger = applog::CreateLogger("main", dir.LogFile(), applog::LogLevel::Info);
  for (auto _ : state)
    logger.LogDebug("Extracting %s into %s", "Contents/MacOS/launcher", "/Users/a/Library");
}
BENCHMARK(BM_SuppressedDebug);

void BM_InfoLineToFile(benchmark::State& state) {
  ScratchLogDir dir;
  const applog::ModuleLogger logger = applog::CreateLogger("main", dir.LogFile(), applog::LogLevel::Info);
  for (auto _ : state) logger.LogInfo("Extracting %s into %s", "Contents/MacOS/launcher", "/Users/a/Library");
  state.SetBytesProcessed(state.iterations() * 100);  // about 100 bytes a line
}
BENCHMARK(BM_InfoLineToFile);

}  // namespace

BENCHMARK_MAIN();
