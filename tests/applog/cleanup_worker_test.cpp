// The clean-up worker's one-slot queue: signals never wait, a signal sent
// while one is pending is dropped, passes run one after another off the
// signalling thread.
#include "cleanup_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using applog::CleanupWorker;

// Shared with the passes, which may outlive a test's locals.
struct PassLog {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool gateOpen = true;  // a pass waits at the gate before it finishes
  int running = 0;
  int mostRunningAtOnce = 0;
  std::vector<std::thread::id> threads;
  std::vector<int> idleAfter;  // passes finished each time the worker found the slot empty

  void wentIdle() {
    std::lock_guard lock(mutex);
    idleAfter.push_back(finished);
    changed.notify_all();
  }

  void runPass() {
    std::unique_lock lock(mutex);
    ++started;
    mostRunningAtOnce = std::max(mostRunningAtOnce, ++running);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [&] { return gateOpen; });
    --running;
    ++finished;
    changed.notify_all();
  }

  // Waits until `predicate` holds; false after a generous deadline.
  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, seconds(20), predicate);
  }

  void setGate(bool open) {
    std::lock_guard lock(mutex);
    gateOpen = open;
    changed.notify_all();
  }
};

TEST(CleanupWorkerTest, PassRunsOffTheSignallingThread) {
  auto log = std::make_shared<PassLog>();
  CleanupWorker worker([log] { log->runPass(); });
  worker.Signal();
  ASSERT_TRUE(log->waitFor([&] { return log->finished == 1; }));
  std::lock_guard lock(log->mutex);
  EXPECT_NE(log->threads.front(), std::this_thread::get_id());
}

TEST(CleanupWorkerTest, SignalsDuringAPassQueueExactlyOneMore) {
  auto log = std::make_shared<PassLog>();
  CleanupWorker worker([log] { log->runPass(); }, [log] { log->wentIdle(); });
  log->setGate(false);
  worker.Signal();
  ASSERT_TRUE(log->waitFor([&] { return log->started == 1; }));
  // The pass is held at the gate: these return at once, the first fills the
  // slot and the rest are dropped.
  for (int i = 0; i < 5; ++i) worker.Signal();
  log->setGate(true);
  // Once the worker finds its slot empty, no pass is pending any more.
  ASSERT_TRUE(log->waitFor([&] { return !log->idleAfter.empty() && log->idleAfter.back() >= 2; }));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->started, 2);
  EXPECT_EQ(log->idleAfter.back(), 2) << "the worker went idle only after a third pass";
}

TEST(CleanupWorkerTest, PassesNeverOverlap) {
  auto log = std::make_shared<PassLog>();
  CleanupWorker worker([log] {
    log->runPass();
    std::this_thread::sleep_for(microseconds(200));
  });
  std::vector<std::thread> signallers;
  for (int t = 0; t < 4; ++t) {
    signallers.emplace_back([&worker] {
      for (int i = 0; i < 200; ++i) {
        worker.Signal();
        std::this_thread::sleep_for(microseconds(50));
      }
    });
  }
  for (std::thread& signaller : signallers) signaller.join();
  ASSERT_TRUE(log->waitFor([&] { return log->finished >= 1 && log->running == 0; }));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->mostRunningAtOnce, 1);
  for (std::thread::id id : log->threads) EXPECT_EQ(id, log->threads.front());
}

TEST(CleanupWorkerTest, FailingPassDoesNotStopTheWorker) {
  auto log = std::make_shared<PassLog>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  CleanupWorker worker([log, calls] {
    log->runPass();
    if (++*calls == 1) throw std::runtime_error("listing failed");
  });
  worker.Signal();
  ASSERT_TRUE(log->waitFor([&] { return log->finished == 1; }));
  worker.Signal();
  EXPECT_TRUE(log->waitFor([&] { return log->finished == 2; }));
}

}  // namespace
