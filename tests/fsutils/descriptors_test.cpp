// The removal walker that the rollback and the clean-up share: it removes
// what stands at a name, never what a link there leads to, and keeps to the
// directories it opened even when a link is swapped in for one while it
// works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fsutils/descriptors.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ListTreeWithContents;
using testsupport::PathExists;
using testsupport::ScratchDir;
using testsupport::WriteFile;

struct RemovalCase {
  std::string name;
  std::function<void(const ScratchDir&)> plant;  // under "target"; "outside" holds what must stay
  fsutils::LockedDirectories locked;
  std::string error;  // {T}: the target's path
  bool targetGone;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

const RemovalCase kCases[] = {
    {"Missing", [](const ScratchDir&) {}, fsutils::LockedDirectories::Fail, "", true},
    {"File", [](const ScratchDir& s) { WriteFile(s / "target", "x"); }, fsutils::LockedDirectories::Fail, "", true},
    {"LinkToAFolderOutside", [](const ScratchDir& s) { fs::create_directory_symlink(s / "outside", s / "target"); },
     fsutils::LockedDirectories::Fail, "", true},
    {"TreeWithLinksOut",
     [](const ScratchDir& s) {
       WriteFile(s / "target/a/b/file", "x");
       fs::create_directory_symlink(s / "outside", s / "target/a/dir-link");
       fs::create_symlink(s / "outside/kept", s / "target/a/b/file-link");
     },
     fsutils::LockedDirectories::Fail, "", true},
    {"ReadOnlyFolderMadeWritable",
     [](const ScratchDir& s) {
       WriteFile(s / "target/locked/file", "x");
       ::chmod((s / "target/locked").c_str(), 0555);
     },
     fsutils::LockedDirectories::MakeWritable, "", true},
    {"ReadOnlyFolderLeftAsItIs",
     [](const ScratchDir& s) {
       WriteFile(s / "target/locked/file", "x");
       ::chmod((s / "target/locked").c_str(), 0555);
     },
     fsutils::LockedDirectories::Fail, "unlink {T}/locked/file: Permission denied", false},
};

class RemoveTree : public testing::TestWithParam<RemovalCase> {};

// Modes must count: root runs each case as the user nobody, since it ignores
// them; any other user's own modes count already (the sandbox leaves it no
// capability that overrides them).
TEST_P(RemoveTree, RemovesWhatStandsAtTheNameAndNothingALinkLeadsTo) {
  const RemovalCase& c = GetParam();
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  WriteFile(scratch / "outside/kept", "precious");
  WriteFile(scratch / "outside/deeper/kept", "precious too");
  const auto outsideBefore = ListTreeWithContents(scratch / "outside");
  c.plant(scratch);
  const auto remove = [&] {
    const fsutils::Fd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
    return fsutils::RemoveTreeAt(parent.Get(), "target", scratch / "target", c.locked).Text();
  };
  std::string error;
  if (testsupport::RunningAsRoot()) {
    testsupport::ChownToNobody(scratch.path());
    error = testsupport::RunAsNobody(remove);
  } else {
    error = remove();
  }
  EXPECT_EQ(error, testsupport::Expand(c.error, {{"{T}", scratch / "target"}}));
  EXPECT_EQ(!PathExists(scratch / "target"), c.targetGone);
  EXPECT_EQ(ListTreeWithContents(scratch / "outside"), outsideBefore);
  ::chmod((scratch / "target/locked").c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Trees, RemoveTree, testing::ValuesIn(kCases), testsupport::CaseName());

// A folder of the tree is swapped for a link to outside, again and again,
// while the tree is removed: whatever the moment, nothing outside goes.
TEST(RemoveTreeRace, ALinkSwappedInForAFolderIsNeverFollowed) {
  ScratchDir scratch;
  WriteFile(scratch / "outside/kept", "precious");
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 8; ++i) WriteFile(scratch / ("target/swapped/file" + std::to_string(i)), "x");
    fs::create_directory_symlink(scratch / "outside", scratch / "link");
    std::atomic<bool> done = false;
    std::thread swapper([&] {
      // Each exchange puts the link where the folder was, and back.
      while (!done) {
        ::renameat2(AT_FDCWD, (scratch / "link").c_str(), AT_FDCWD, (scratch / "target/swapped").c_str(),
                    RENAME_EXCHANGE);
      }
    });
    (void)testsupport::RemoveTree(scratch / "target");
    done = true;
    swapper.join();
    ASSERT_EQ(testsupport::ReadFile(scratch / "outside/kept"), "precious") << "round " << round;
    fs::remove_all(scratch / "target");
    fs::remove_all(scratch / "link");  // the link, or the folder the last exchange left there
  }
}

}  // namespace
