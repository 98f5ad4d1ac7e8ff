// Something at the log file's name that is not a regular file (a FIFO, with
// or without a reader, or a directory) never holds a run nor takes its lines:
// it is moved aside under a backup name, as a file that cannot be appended
// to is, and the run logs into a new file and installs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runs.h"
#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

namespace fs = std::filesystem;
using namespace sequencetest;

enum class Planted { FifoWithoutReader, FifoWithAReader, Directory };

struct PlantedLogCase {
  std::string name;
  Planted planted;
  std::string kind;  // as testsupport::ListTree shows the backup
};

void PrintTo(const PlantedLogCase& c, std::ostream* os) { *os << c.name; }

class PlantedAtTheLog : public testing::TestWithParam<PlantedLogCase> {};

TEST_P(PlantedAtTheLog, IsMovedAsideAndTheRunLogsToANewFile) {
  const testsupport::ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  fs::create_directories(fs::path(at.logFile).parent_path());
  int reader = -1;
  if (GetParam().planted == Planted::Directory) {
    ASSERT_EQ(::mkdir(at.logFile.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(::mkfifo(at.logFile.c_str(), 0644), 0);
    if (GetParam().planted == Planted::FifoWithAReader) reader = ::open(at.logFile.c_str(), O_RDONLY | O_NONBLOCK);
  }
  Invocation run;
  testsupport::RunOptions options = optionsFor(home, run);
  options.timeout = std::chrono::seconds(60);
  const testsupport::ProcessResult result = testsupport::RunProcess(run.executable, options);
  if (reader >= 0) ::close(reader);
  ASSERT_FALSE(result.timedOut) << "the run waited at the log";
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
  const Strings log = logOf(at);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "INFO Installation finished");

  const Strings tree = testsupport::ListTree(fs::path(at.logFile).parent_path().string());
  ASSERT_EQ(tree.size(), 2u) << testing::PrintToString(tree);
  EXPECT_TRUE(tree[0].starts_with(GetParam().kind + " 0") && tree[0].find(" launcher-installer-") != std::string::npos &&
              tree[0].ends_with(".log"))
      << tree[0];
  EXPECT_TRUE(tree[1].starts_with("f ") && tree[1].ends_with(" launcher-installer.log")) << tree[1];
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedAtTheLog,
                         testing::Values(PlantedLogCase{"FifoWithoutReader", Planted::FifoWithoutReader, "s"},
                                         PlantedLogCase{"FifoWithAReader", Planted::FifoWithAReader, "s"},
                                         PlantedLogCase{"Directory", Planted::Directory, "d"}),
                         testsupport::CaseName());

}  // namespace
