// With the check off, an archive that breaks the entry form is embedded as it
// is (the tests of the extraction's own defences need such payloads).
#include <gtest/gtest.h>

#include "resources/resources.h"
#include "testsupport/files.h"

namespace {

TEST(UncheckedStore, EmbedsTheMalformedArchiveAsItIs) {
  auto [bytes, err] = resources::Asset("resources/escape.zip");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            testsupport::ReadFile(std::string(FIXTURE_DIR) + "/escape.zip"));
}

}  // namespace
