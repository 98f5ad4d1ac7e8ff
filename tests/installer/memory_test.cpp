// Memory running out on the thread that reads the archive, at any allocation
// of an extraction: the extraction ends, as an out-of-memory failure of its
// step, or, past its last allocation, succeeds; it never waits for ever for
// files that were never handed to a worker. This executable's operator new
// fails the chosen allocation of the thread that armed it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/extract.h"
#include "testsupport/files.h"

namespace {

// Allocations left before the one that fails, on the thread that armed the
// count; negative: none fails.
thread_local long allocationsLeft = -1;
thread_local bool failedOne = false;

void* allocate(std::size_t size) {
  if (allocationsLeft == 0) {
    allocationsLeft = -1;
    failedOne = true;
    throw std::bad_alloc();
  }
  if (allocationsLeft > 0) --allocationsLeft;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// Every form that the others' deletes free (a sanitizer checks that what one
// allocates the same family frees); the aligned forms stay the library's.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using testsupport::File;
using testsupport::ScratchDir;

// A few hundred small files in a few directories, so that more batches are
// handed over than the workers' queue holds in one block, and a few larger
// files that go alone.
std::string manyEntries() {
  std::vector<testsupport::ZipEntry> entries;
  for (int i = 0; i < 600; ++i) {
    const std::string directory = "d" + std::to_string(i % 12) + "/";
    if (i < 12) entries.push_back(testsupport::Dir(directory));
    entries.push_back(File(directory + "f" + std::to_string(i), std::string(i % 150 == 0 ? 600 * 1024 : 100, 'x')));
  }
  return testsupport::MakeZip(entries);
}

TEST(OutOfMemory, AtAnyAllocationOfTheReadingThreadTheExtractionFailsAsOutOfMemoryOrSucceeds) {
  const std::string image = manyEntries();
  // Every allocation in a full sweep (FAULT_SWEEP=full, scripts/fault-sweep.sh),
  // else a sample.
  const char* sweep = std::getenv("FAULT_SWEEP");
  const long step = sweep != nullptr && std::string(sweep) == "full" ? 1 : 29;
  long failures = 0;
  bool succeeded = false;
  bool past = false;  // no allocation failed: the sweep is through
  long last = 0;
  for (long at = 0; !past && at < 200000; at += step) {
    last = at;
    const ScratchDir scratch;
    const std::string target = scratch / "target";
    rollback::Transaction transaction;
    ASSERT_EQ(testsupport::BeginOver(transaction, target), "");
    // On a thread of its own, so that an extraction that hangs fails the case.
    std::packaged_task<std::string()> task([&] {
      // Only the extraction's own allocations are counted.
      std::optional<testsupport::ArrivingImage> arriving;
      if (testsupport::Arriving()) arriving.emplace(image);
      const installer::ExtractionHooks hooks = testsupport::Arriving() ? testsupport::SmallRing() : installer::ExtractionHooks{};
      failedOne = false;
      allocationsLeft = at;
      auto [path, err] = arriving ? installer::installWithHooks(*arriving, target, false, {}, transaction, hooks)
                                  : installer::installWithHooks(testsupport::Bytes(image), target, false, {}, transaction, hooks);
      allocationsLeft = -1;
      past = !failedOne;
      return err.Text();
    });
    std::future<std::string> outcome = task.get_future();
    std::thread extraction(std::move(task));
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the extraction hung when allocation " << at << " failed";
      std::_Exit(1);  // the hung thread cannot be joined
    }
    extraction.join();
    const std::string err = outcome.get();
    succeeded = err.empty();
    if (!succeeded && err != "out of memory" && !err.ends_with(" (out of memory)")) {
      ++failures;
      ADD_FAILURE() << "allocation " << at << ": " << err;
    }
    if (failures > 5) break;
  }
  EXPECT_TRUE(past && succeeded) << "no extraction got past its last allocation";
  std::printf("[ SWEEP    ] memory running out on the reading thread: %ld cases, %ld failed\n", last / step + 1,
              failures);
}

}  // namespace
