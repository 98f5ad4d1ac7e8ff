// A folder of the user's own that may not even be read is made writable by
// the walker before it is emptied: the mode is changed on what the walker
// looked at, never on what a link swapped in for it meanwhile leads to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fsutils/descriptors.h"
#include "testsupport/files.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::WriteFile;

TEST(RemoveTreeRace, AModeIsNeverChangedThroughALinkSwappedInForALockedFolder) {
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  fs::create_directories(scratch / "outside");
  fs::create_directories(scratch / "target");
  // Root ignores modes: the walker runs as nobody then, as any other user
  // runs it as itself.
  if (testsupport::RunningAsRoot()) testsupport::ChownToNobody(scratch.path());
  const std::string link = scratch / "link";
  const std::string locked = scratch / "target/locked";
  const std::string outside = scratch / "outside";
  // The swapper is a process of its own, not a thread: the remover is forked
  // to run as nobody, and a fork beside a running thread may leave the child
  // waiting for ever on a lock that thread held.
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Each exchange puts the link where the locked folder was; the folder
    // it took the place of goes, and the link is made again for the next.
    while (true) {
      struct stat status {};
      if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        (void)::rmdir(link.c_str());
        (void)::symlink(outside.c_str(), link.c_str());
      }
      (void)::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, locked.c_str(), RENAME_EXCHANGE);
    }
  }
  const auto remove = [&] {
    const fsutils::Fd parent(::open((scratch / "target").c_str(), O_RDONLY | O_DIRECTORY));
    for (int round = 0; round < 20000; ++round) {
      if (::mkdir(locked.c_str(), 0) != 0 && errno != EEXIST) continue;
      (void)fsutils::RemoveTreeAt(parent.Get(), "locked", locked, fsutils::LockedDirectories::MakeWritable);
      struct stat status {};
      if (::stat(outside.c_str(), &status) == 0 && (status.st_mode & 07777) != 0755) {
        return "round " + std::to_string(round) + ": the mode was changed through the link";
      }
    }
    return std::string();
  };
  std::string outcome;
  try {
    outcome = testsupport::RunningAsRoot() ? testsupport::RunAsNobody(remove) : remove();
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(outcome, "");
}

}  // namespace
