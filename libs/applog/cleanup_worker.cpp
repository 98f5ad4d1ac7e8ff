#include "cleanup_worker.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace applog {

struct CleanupWorker::SharedState {
  SharedState(std::function<void()> pass, std::function<void()> idle)
      : pass(std::move(pass)), idle(std::move(idle)) {}

  // The lock guards the slot and the handle's presence only, never a pass, so
  // a signal waits at most for a few instructions of the worker.
  std::mutex mutex;
  std::condition_variable wake;
  bool signalPending = false;
  bool handleGone = false;
  const std::function<void()> pass;
  const std::function<void()> idle;
};

CleanupWorker::CleanupWorker(std::function<void()> pass, std::function<void()> idle)
    : state_(std::make_shared<SharedState>(std::move(pass), std::move(idle))) {
  std::thread([state = state_] { runPasses(state); }).detach();
}

CleanupWorker::~CleanupWorker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->handleGone = true;
  }
  state_->wake.notify_one();
}

void CleanupWorker::Signal() noexcept {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->signalPending) return;  // the slot is full: this signal is dropped
    state_->signalPending = true;
  }
  state_->wake.notify_one();
}

void CleanupWorker::runPasses(const std::shared_ptr<SharedState>& state) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      if (state->idle && !state->signalPending && !state->handleGone) {
        lock.unlock();
        state->idle();
        lock.lock();
      }
      state->wake.wait(lock, [&] { return state->signalPending || state->handleGone; });
      if (state->handleGone) return;
      state->signalPending = false;  // taken before the pass: a signal during it queues the next
    }
    try {
      state->pass();
    } catch (...) {
      // A failing pass is ignored; the next signal runs a new one.
    }
  }
}

}  // namespace applog
