// Exists: false only when what the path names is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fsutils/exists.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

using testsupport::ScratchDir;
using testsupport::WriteFile;

struct ExistsCase {
  std::string name;
  std::string path;  // below the scratch directory; "" is the empty path itself
  bool exists;
  bool asNobody = false;  // looked at by a user the directory's mode keeps out
};

void PrintTo(const ExistsCase& c, std::ostream* os) { *os << c.name; }

class Exists : public testing::TestWithParam<ExistsCase> {};

// Each case gets the same tree: a regular file, a directory of mode 0700, a link to nothing and a
// link to the file. The scratch directory is opened to 0755 so that nobody gets as far as
// "closed", and a refusal comes from that directory's mode, not from the one above it.
TEST_P(Exists, IsFalseOnlyForWhatIsMissing) {
  const ExistsCase& c = GetParam();
  if (c.asNobody && !testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can look as the user nobody";
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  WriteFile(scratch / "file", "f");
  ::mkdir((scratch / "closed").c_str(), 0700);
  ::symlink("missing", (scratch / "dangling").c_str());
  ::symlink("file", (scratch / "link").c_str());
  // The empty path must reach Exists as it is; joined to the scratch directory it would no longer
  // be empty.
  const std::string path = c.path.empty() ? "" : scratch / c.path;
  if (c.asNobody) {
    EXPECT_EQ(testsupport::RunAsNobody([&] { return std::string(fsutils::Exists(path) ? "true" : "false"); }),
              c.exists ? "true" : "false");
  } else {
    EXPECT_EQ(fsutils::Exists(path), c.exists);
  }
}

// Nothing is made at "file/x" or "closed/x", yet both expect true: a lookup fails with ENOTDIR at
// the regular file and with EACCES at the directory nobody may not search, and neither error says
// that the name is missing.
INSTANTIATE_TEST_SUITE_P(Paths, Exists,
                         testing::Values(ExistsCase{"File", "file", true}, ExistsCase{"Directory", "closed", true},
                                         ExistsCase{"Missing", "missing", false}, ExistsCase{"Empty", "", false},
                                         ExistsCase{"DanglingLink", "dangling", false},
                                         ExistsCase{"LinkToFile", "link", true},
                                         ExistsCase{"BeneathARegularFile", "file/x", true},
                                         ExistsCase{"InsideAnUnsearchableDirectory", "closed/x", true, true}),
                         testsupport::CaseName());

}  // namespace
