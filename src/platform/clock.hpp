// The clock behind every timer of the program: a monotonic instant, the wall time and a sleep.
// The system clock is the real one; tests put a virtual clock in its place so that holds,
// freshness limits and settle times run deterministically. Any thread.
#pragma once

#include <chrono>
#include <memory>

namespace sorvane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic instant; never goes back. Any thread.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall time; may jump when the user sets the system clock. Any thread.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Blocks the calling thread for `d` (a virtual clock advances its time instead). Any thread.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real clock (steady_clock, system_clock, std::this_thread::sleep_for). Lives for the
// whole process.
std::shared_ptr<Clock> system_clock();

}  // namespace sorvane::platform
