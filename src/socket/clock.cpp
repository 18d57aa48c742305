/*
 * Provides the real clock behind `Clock`: the steady clock for instants, the system clock as Unix
 * milliseconds clamped at zero, and a thread sleep.
 */
#include "socket/clock.hpp"

#include <thread>

namespace sorvane::socket {

std::int64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A wall clock set before 1970 gives a negative count; it is reported as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::shared_ptr<const Clock> system_clock() {
  // Built once on first use; every call returns the same shared clock.
  static const auto clock = std::make_shared<const Clock>(Clock{
      [] { return std::chrono::steady_clock::now(); },
      [] { return unix_millis(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  });
  return clock;
}

}  // namespace sorvane::socket
