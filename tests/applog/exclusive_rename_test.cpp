// The exclusive rename that makes backups: this system's own and the portable
// one by hard link, over one table.
#include "exclusive_rename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <tuple>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// One situation at the target name. `plant` runs after "from" is written, so it can also take the
// source away, as the SourceGone row does.
struct RenameCase {
  std::string name;
  std::function<void(const ScratchDir&)> plant;  // beside "from", which holds "moving"
  int error;                                     // 0, or the errno expected
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

using Rename = int (*)(int directoryFd, const std::string&, const std::string&);

// A rename function with a label for the test name. Both ways share one signature and must give
// the same results for every row.
struct Way {
  std::string name;
  Rename rename;
};

class ExclusiveRename : public testing::TestWithParam<std::tuple<Way, RenameCase>> {};

TEST_P(ExclusiveRename, MovesOnlyToAFreeName) {
  const auto& [way, c] = GetParam();
  const ScratchDir dir;
  WriteFile(dir / "from", "moving");
  c.plant(dir);
  // Taken after planting, so it includes whatever occupies "to". A failed rename is held to this
  // state, file contents included.
  const std::vector<std::string> before = testsupport::ListTreeWithContents(dir.path());

  const int directoryFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directoryFd, 0);
  // The function returns the error number itself, with 0 for success, so the row's value is
  // compared directly and errno is not consulted.
  EXPECT_EQ(way.rename(directoryFd, "from", "to"), c.error);
  ::close(directoryFd);
  if (c.error == 0) {
    EXPECT_EQ(ReadFile(dir / "to"), "moving");
    EXPECT_FALSE(PathExists(dir / "from"));
  } else {
    EXPECT_EQ(testsupport::ListTreeWithContents(dir.path()), before) << "nothing moved, nothing replaced";
  }
}

const Way kWays[] = {{"SystemsOwn", applog::RenameExclusive}, {"ByLink", applog::RenameByLink}};

// Combine pairs each way with each row: 2 ways and 5 rows make 10 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, ExclusiveRename,
    testing::Combine(testing::ValuesIn(kWays),
                     testing::Values(RenameCase{"FreeName", [](const ScratchDir&) {}, 0},
                                     RenameCase{"NameTakenByAFile",
                                                [](const ScratchDir& dir) { WriteFile(dir / "to", "backup", 0600); },
                                                EEXIST},
                                     RenameCase{"NameTakenByADirectory",
                                                [](const ScratchDir& dir) { WriteFile(dir / "to/inside", "x"); },
                                                EEXIST},
                                     RenameCase{"NameTakenByADanglingLink",
                                                [](const ScratchDir& dir) {
                                                  // The link points to nothing, so a check that
                                                  // follows links would take "to" for free. The name
                                                  // is in use all the same, and EEXIST is expected.
                                                  ASSERT_EQ(::symlink("nowhere", (dir / "to").c_str()), 0);
                                                },
                                                EEXIST},
                                     RenameCase{"SourceGone",
                                                [](const ScratchDir& dir) { ::unlink((dir / "from").c_str()); },
                                                ENOENT})),
    [](const testing::TestParamInfo<std::tuple<Way, RenameCase>>& info) {
      // Joins both labels, as in ByLink_SourceGone. GoogleTest needs unique names within the
      // suite, and the row's name alone would occur twice.
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

}  // namespace
