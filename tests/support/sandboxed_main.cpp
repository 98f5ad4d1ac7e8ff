// The entry point of the suites that kill the installer, damage what it left
// or plant files: the process enters a sandbox of its own before any test
// runs (testsupport/sandbox.h), or, where none can be made, every test is
// skipped with the reason. A test never runs bare.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "testsupport/sandbox.h"

namespace {

class SkipEveryTest : public testing::EmptyTestEventListener {
 public:
  explicit SkipEveryTest(std::string reason) : reason_(std::move(reason)) {}

  // Skipped as it starts: its fixture is constructed, but neither set up nor run.
  void OnTestStart(const testing::TestInfo&) override { GTEST_SKIP() << reason_; }

 private:
  std::string reason_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests, as ctest's discovery does, runs none.
  if (!GTEST_FLAG_GET(list_tests)) {
    const std::string reason = testsupport::EnterSandbox({SANDBOX_SOURCE_DIR, SANDBOX_BINARY_DIR, SANDBOX_PAYLOAD_DIR});
    if (!reason.empty()) {
      testing::UnitTest::GetInstance()->listeners().Append(new SkipEveryTest("no sandbox could be made: " + reason));
    }
  }
  return RUN_ALL_TESTS();
}
