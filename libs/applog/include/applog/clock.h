#pragma once

#include <chrono>
#include <functional>

namespace applog {

using TimePoint = std::chrono::system_clock::time_point;

// A source of the current time. The installer uses the system clock; tests
// pass a fixed or stepping one. The clean-up worker calls its own copy from its
// own thread, so a clock must be safe to call from two threads at once.
using Clock = std::function<TimePoint()>;

inline TimePoint SystemClock() { return std::chrono::system_clock::now(); }

}  // namespace applog
