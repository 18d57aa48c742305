// The time seam of the server connection's timers (admission watchdog, register watchdog,
// SPEAKING lock): a monotonic clock, the wall clock in Unix milliseconds and a sleep. The real
// clock is `system_clock()`; tests hand in a virtual one. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvane::socket {

using Instant = std::chrono::steady_clock::time_point;

struct Clock {
  std::function<Instant()> now;
  // Whole milliseconds since the Unix epoch; 0 when the wall clock reads before 1970.
  std::function<std::int64_t()> unix_millis;
  std::function<void(std::chrono::milliseconds)> sleep_for;
};

// The process's real clocks.
std::shared_ptr<const Clock> system_clock();

// The current wall-clock time as Unix milliseconds (0 before 1970).
std::int64_t unix_millis();

}  // namespace sorvane::socket
