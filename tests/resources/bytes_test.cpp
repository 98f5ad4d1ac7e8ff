// The owning buffer that holds decompressed archives.
#include "common/bytes.h"
#include "testsupport/tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

using common::Bytes;

// Holds the owning byte buffer to its rules: new and regrown bytes are zero, kept bytes survive a
// change of size, and a move hands over the allocation and empties the source. The size-driven
// test fills the buffer with non-zero patterns between resizes, so that stale bytes show up in the
// zero checks that follow.
std::string asText(const Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool allZero(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

TEST(Bytes, EmptyByDefault) {
  const Bytes bytes;
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.view().size(), 0u);
}

struct SizeCase {
  std::string name;
  // At least 2, since the test reads the byte at size / 2 - 1.
  std::size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class BytesOfSize : public testing::TestWithParam<SizeCase> {};

// Sizes around a page, and a buffer large enough for huge pages.
TEST_P(BytesOfSize, StartsZeroGrowsAndShrinksKeepingContent) {
  const std::size_t size = GetParam().size;
  Bytes bytes(size);
  ASSERT_EQ(bytes.size(), size);
  EXPECT_TRUE(allZero(bytes.data(), size));
  std::memset(bytes.data(), 0xab, size);

  bytes.Resize(size * 3);
  ASSERT_EQ(bytes.size(), size * 3);
  EXPECT_EQ(bytes.data()[size - 1], 0xab);
  EXPECT_TRUE(allZero(bytes.data() + size, size * 2));

  std::memset(bytes.data(), 0xcd, bytes.size());
  // For 4095 bytes this keeps 2047; growing to 8190 must then give 6143 zero bytes, although 0xcd
  // stood in part of that range before.
  bytes.Resize(size / 2);
  ASSERT_EQ(bytes.size(), size / 2);
  bytes.Resize(size * 2);  // what was cut off must not come back
  EXPECT_EQ(bytes.data()[size / 2 - 1], 0xcd);
  EXPECT_TRUE(allZero(bytes.data() + size / 2, size * 2 - size / 2));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BytesOfSize,
                         testing::Values(SizeCase{"TwoBytes", 2}, SizeCase{"JustBelowAPage", 4095},
                                         SizeCase{"JustAboveAPage", 4097},
                                         SizeCase{"FiveMebibytes", std::size_t{5} << 20}),
                         testsupport::CaseName());

TEST(Bytes, MovesOwnership) {
  Bytes source = Bytes::CopyOf({reinterpret_cast<const std::uint8_t*>("archive"), 7});
  // Kept to show that the move passes on the same allocation and copies nothing.
  const std::uint8_t* data = source.data();
  Bytes target(std::move(source));
  EXPECT_EQ(target.data(), data);
  EXPECT_EQ(asText(target), "archive");
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty

  // The target of this assignment already owns a buffer, which the moved one has to replace.
  Bytes other(3);
  other = std::move(target);
  EXPECT_EQ(asText(other), "archive");
  EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Bytes, ResizeToZeroReleases) {
  Bytes bytes(100);
  bytes.Resize(0);
  EXPECT_TRUE(bytes.empty());
  bytes.Resize(10);
  EXPECT_TRUE(allZero(bytes.data(), 10));
}

}  // namespace
