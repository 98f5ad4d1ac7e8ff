/*
 * Pins down the path helpers by comparing plain strings; nothing is created on disk. Cleaning runs
 * over a table, while joining, taking the parent, splitting and appending have direct cases.
 * Joining cleans its result, so ".." removes the name before it, whereas splitting and appending
 * leave ".." as it stands.
 */
#include <gtest/gtest.h>

#include "common/path.h"
#include "testsupport/tables.h"

namespace {

struct CleanCase {
  std::string name;
  const char* path;
  const char* cleaned;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, CleansLexically) {
  EXPECT_EQ(common::CleanPath(GetParam().path), GetParam().cleaned) << "path: " << GetParam().path;
}

// std::filesystem's lexically_normal differs on two of these: it keeps a
// trailing separator ("a/b/" stays "a/b/") and keeps "/.." as "/".
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    testing::Values(CleanCase{"Empty", "", "."}, CleanCase{"Root", "/", "/"},
                    CleanCase{"TrailingSlash", "a/b/", "a/b"}, CleanCase{"RunsOfSlashes", "//a//b//", "/a/b"},
                    CleanCase{"DotElements", "a/./b/.", "a/b"}, CleanCase{"DotDotAfterName", "a/../b", "b"},
                    CleanCase{"DotDotAfterRoot", "/..", "/"}, CleanCase{"DotDotAfterRootThenName", "/../a", "/a"},
                    CleanCase{"LeadingDotDotStays", "../a", "../a"}, CleanCase{"DotDotPastTheStart", "a/../..", ".."},
                    CleanCase{"DotDotsPastTheStart", "a/b/../../..", ".."}, CleanCase{"DotSlash", "./", "."},
                    CleanCase{"NameAndItsDotDot", "a/..", "."},
                    CleanCase{"LeadingDotDotsKeptLaterOnesApplied", "../../a/b/../c", "../../a/c"},
                    CleanCase{"ThreeDotsIsAName", "...", "..."}, CleanCase{"DotsInNames", "a/..b/.c", "a/..b/.c"}),
    testsupport::CaseName());

// Joining nothing, or only empty elements, gives "", although cleaning "" gives ".". In the last
// case "a/../../b" loses "a" to the first "..", and the second stays in front: "../b".
TEST(JoinPathTest, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(common::JoinPath({}), "");
  EXPECT_EQ(common::JoinPath({"", ""}), "");
  EXPECT_EQ(common::JoinPath({"/Users/a/", "Library"}), "/Users/a/Library");
  EXPECT_EQ(common::JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(common::JoinPath({"/", "..", "x"}), "/x");
  EXPECT_EQ(common::JoinPath({"a", "../../b"}), "../b");
}

// A trailing slash counts as an empty last element, so "/a/b/" gives "/a/b" and not "/a".
TEST(DirPathTest, DropsTheLastElement) {
  EXPECT_EQ(common::DirPath("/a/b/c"), "/a/b");
  EXPECT_EQ(common::DirPath("/a/b/"), "/a/b");
  EXPECT_EQ(common::DirPath("c"), ".");
  EXPECT_EQ(common::DirPath("/c"), "/");
  EXPECT_EQ(common::DirPath(""), ".");
}

// ".." is kept as an element, so a caller can still see that a path climbs. A leading slash leaves
// no trace in the result.
TEST(PathElementsTest, LeavesOutEmptyAndDotElements) {
  EXPECT_EQ(common::PathElements("/a/./b//"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(common::PathElements("../a/.."), (std::vector<std::string>{"..", "a", ".."}));
  EXPECT_TRUE(common::PathElements(".").empty());
  EXPECT_TRUE(common::PathElements("").empty());
}

// An empty side adds no slash, and "/" does not get a second one.
TEST(PathBelowTest, PutsOneSlashBetweenAndCleansNothing) {
  EXPECT_EQ(common::PathBelow("a/b", "c"), "a/b/c");
  EXPECT_EQ(common::PathBelow("", "c"), "c");
  EXPECT_EQ(common::PathBelow("a", ""), "a");
  EXPECT_EQ(common::PathBelow("/", "c"), "/c");
  EXPECT_EQ(common::PathBelow("a/./b", ".."), "a/./b/..");
}

}  // namespace
