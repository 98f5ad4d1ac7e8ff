// The installer's own store, built from the sample payload: every archive
// comes back byte for byte, and the names and errors read as they must.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "resources/resources.h"
#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

// The length is passed explicitly because an archive may hold zero bytes, which would otherwise
// end the text early. The result is a copy, so later writes to the buffer leave it alone.
std::string asText(const common::Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Takes the bare file name, without the "resources/" prefix that the store's names carry.
std::string payloadFile(const std::string& name) {
  return testsupport::ReadFile(std::string(PAYLOAD_DIR) + "/" + name);
}

TEST(Store, NamesAreExactlyTheThreeArchives) {
  std::vector<std::string> names = resources::AssetNames();
  // Sorting keeps the order in which the store lists its names out of the test. '-' sorts before
  // '.', so the arm64 launcher comes ahead of the plain one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"resources/bootstrapper-v2.zip", "resources/launcher-v2-arm64.zip",
                                             "resources/launcher-v2.zip"}));
}

struct ArchiveCase {
  std::string name;
  std::string file;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.file; }

class StoreArchive : public testing::TestWithParam<ArchiveCase> {};

TEST_P(StoreArchive, ComesBackByteForByte) {
  auto [bytes, err] = resources::Asset("resources/" + GetParam().file);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(asText(bytes), payloadFile(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Sample, StoreArchive,
                         testing::Values(ArchiveCase{"Bootstrapper", "bootstrapper-v2.zip"},
                                         ArchiveCase{"Launcher", "launcher-v2.zip"},
                                         ArchiveCase{"LauncherArm64", "launcher-v2-arm64.zip"}),
                         testsupport::CaseName());

TEST(Store, BackslashSeparatorFetchesTheSameArchive) {
  // The escape yields a single backslash in the name.
  auto [bytes, err] = resources::Asset("resources\\launcher-v2.zip");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(asText(bytes), payloadFile("launcher-v2.zip"));
}

TEST(Store, EveryFetchIsAFreshBuffer) {
  auto [first, firstErr] = resources::Asset("resources/bootstrapper-v2.zip");
  auto [second, secondErr] = resources::Asset("resources/bootstrapper-v2.zip");
  ASSERT_FALSE(firstErr || secondErr);
  // Both buffers are still alive here, so different addresses mean different storage.
  ASSERT_NE(first.data(), second.data());
  const std::string original = asText(second);
  // XOR with 0xff flips all eight bits, so the byte changes whatever it held: 0x50 becomes 0xaf.
  first.data()[0] ^= 0xff;
  EXPECT_EQ(asText(second), original);
  // Fetching again after the write shows that the change did not reach the store's own data
  // either.
  auto [third, thirdErr] = resources::Asset("resources/bootstrapper-v2.zip");
  ASSERT_FALSE(thirdErr);
  EXPECT_EQ(asText(third), original);
}

struct MissingCase {
  std::string name;
  std::string asset;
};

// PrintToString puts the name in quotes, which makes an empty name or a trailing blank visible.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << testing::PrintToString(c.asset); }

class MissingName : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingName, IsNotFound) {
  auto [bytes, err] = resources::Asset(GetParam().asset);
  EXPECT_EQ(err.Text(), "Asset " + GetParam().asset + " not found");
  EXPECT_TRUE(bytes.empty());
}

// Apart from the empty name, these are near misses of a real one: only the backslash form tested
// above is accepted as another spelling.
INSTANTIATE_TEST_SUITE_P(Names, MissingName,
                         testing::Values(MissingCase{"Empty", ""}, MissingCase{"NoFolder", "launcher-v2.zip"},
                                         MissingCase{"CapitalisedFolder", "Resources/launcher-v2.zip"},
                                         MissingCase{"CapitalisedName", "resources/Launcher-v2.zip"},
                                         MissingCase{"TrailingBlank", "resources/launcher-v2.zip "},
                                         MissingCase{"LeadingSlash", "/resources/launcher-v2.zip"},
                                         MissingCase{"DoubleSlash", "resources//launcher-v2.zip"}),
                         testsupport::CaseName());

TEST(Store, EmptyNameMessageHasTwoBlanks) {
  auto [bytes, err] = resources::Asset("");
  EXPECT_EQ(err.Text(), "Asset  not found");
}

}  // namespace
