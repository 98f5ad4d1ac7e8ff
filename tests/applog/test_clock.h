#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "applog/clock.h"

namespace applogtest {

using namespace std::chrono;

// 2024-03-01 09:05:07.999 UTC: the fraction shows truncation in every field.
inline const applog::TimePoint kFixedTime =
    sys_days(year(2024) / March / 1) + hours(9) + minutes(5) + seconds(7) + milliseconds(999);

// A clock standing at `time` that counts how often it was read.
struct CountingClock {
  explicit CountingClock(applog::TimePoint time) : time(time) {}

  applog::Clock clock() {
    return [readings = readings, time = time] {
      ++*readings;
      return time;
    };
  }
  int count() const { return readings->load(); }

  std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
  applog::TimePoint time;
};

// A clock that moves on by one millisecond at every reading.
inline applog::Clock SteppingClock(applog::TimePoint start) {
  auto next = std::make_shared<std::atomic<applog::TimePoint::rep>>(start.time_since_epoch().count());
  return [next] {
    return applog::TimePoint(applog::TimePoint::duration(
        next->fetch_add(duration_cast<applog::TimePoint::duration>(milliseconds(1)).count())));
  };
}

}  // namespace applogtest
