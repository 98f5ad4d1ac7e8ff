// The sandbox these suites run in holds: a fault of the installer can only
// reach a file system that is gone when the test ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

TEST(Sandbox, RootIsAFreshTmpfsWithAWritableTmp) {
  struct statfs root;
  ASSERT_EQ(::statfs("/", &root), 0);
  EXPECT_EQ(root.f_type, static_cast<decltype(root.f_type)>(TMPFS_MAGIC));
  EXPECT_EQ(testsupport::Mode("/tmp"), 01777u);
  const testsupport::ScratchDir scratch;
  EXPECT_TRUE(scratch.path().starts_with("/tmp/"));
  testsupport::WriteFile(scratch / "written", "written");
  EXPECT_EQ(testsupport::ReadFile(scratch / "written"), "written");
}

struct ReadOnlyCase {
  std::string name;
  std::string folder;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyInSandbox : public testing::TestWithParam<ReadOnlyCase> {};

// Asked of the mount, whoever runs the test: even root may not write on a
// read-only one, and another user would be refused root's folders by their
// modes before the mount's flag showed.
TEST_P(ReadOnlyInSandbox, NothingCanBeWrittenThere) {
  struct statvfs status;
  ASSERT_EQ(::statvfs(GetParam().folder.c_str(), &status), 0) << GetParam().folder;
  EXPECT_NE(status.f_flag & ST_RDONLY, 0u) << GetParam().folder;
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyInSandbox,
                         testing::Values(ReadOnlyCase{"SystemPrograms", "/usr/bin"},
                                         ReadOnlyCase{"SystemSettings", "/etc"},
                                         ReadOnlyCase{"ProcessTable", "/proc"},
                                         ReadOnlyCase{"SourceTree", SANDBOX_SOURCE_DIR},
                                         ReadOnlyCase{"BuildTree", SANDBOX_BINARY_DIR}),
                         testsupport::CaseName());

// Every mount the sandbox sees is read-only, or one of its own: the tmpfs at
// "/", the devices it needs, or what a test mounted under /tmp.
TEST(Sandbox, NoWritableMountComesFromOutside) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  ASSERT_TRUE(mountinfo);
  std::string line;
  int mounts = 0;
  while (std::getline(mountinfo, line)) {
    ++mounts;
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options;
    fields >> id >> parent >> device >> root >> mountPoint >> options;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    const bool readOnly = options == "ro" || options.starts_with("ro,");
    const bool own = (mountPoint == "/" && type == "tmpfs") || mountPoint == "/dev/null" || mountPoint == "/dev/zero" ||
                     mountPoint == "/dev/full" || mountPoint == "/dev/random" || mountPoint == "/dev/urandom" ||
                     mountPoint.starts_with("/tmp/");
    EXPECT_TRUE(readOnly || own) << line;
  }
  EXPECT_GT(mounts, 0);
}

TEST(Sandbox, SeesOnlyItsOwnProcesses) {
  EXPECT_EQ(::getpid(), 1);
  std::vector<std::string> processes;
  DIR* proc = ::opendir("/proc");
  ASSERT_NE(proc, nullptr);
  while (const dirent* item = ::readdir(proc)) {
    if (std::isdigit(static_cast<unsigned char>(item->d_name[0]))) processes.emplace_back(item->d_name);
  }
  ::closedir(proc);
  EXPECT_EQ(processes, std::vector<std::string>{"1"});
}

}  // namespace
