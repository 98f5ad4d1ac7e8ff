#pragma once

#include <functional>
#include <memory>

namespace applog {

// A background thread that runs clean-up passes one after another, fed by a
// queue of one slot. Signal never waits for a pass: it fills the slot, or is
// dropped when the slot is already full, since the pass that is pending will
// see whatever the dropped signal was about.
//
// The thread is detached and never waited for. It owns everything it touches
// (the slot, its lock and the pass with the data the pass captured) through a
// shared state, so neither the destruction of this handle nor the end of the
// process can pull anything from under it; when the process ends, a running
// pass is simply cut off. Once the handle is gone the thread ends after its
// current pass.
class CleanupWorker {
 public:
  // Starts the thread. Throws std::system_error when no thread can be started.
  // `pass` runs on that thread only; an exception from it ends that pass only.
  // `idle`, when given, runs on that thread whenever it finds the slot empty
  // and is about to wait: every signal sent before then has had its pass, so
  // a test can wait for it instead of waiting for a pass that must not come.
  explicit CleanupWorker(std::function<void()> pass, std::function<void()> idle = {});
  ~CleanupWorker();
  CleanupWorker(const CleanupWorker&) = delete;
  CleanupWorker& operator=(const CleanupWorker&) = delete;

  void Signal() noexcept;

 private:
  struct SharedState;
  static void runPasses(const std::shared_ptr<SharedState>& state);

  std::shared_ptr<SharedState> state_;
};

}  // namespace applog
