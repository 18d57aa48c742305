// A virtual clock for the socket tests: time moves only when the test advances it, and threads
// sleeping on it wake when their time has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "socket/clock.hpp"

namespace sorvane::socket::test {

class VirtualClock : public std::enable_shared_from_this<VirtualClock> {
 public:
  static std::shared_ptr<VirtualClock> create(std::int64_t unix_ms = 1'700'000'000'000) {
    auto c = std::shared_ptr<VirtualClock>(new VirtualClock());
    c->unix_base_ = unix_ms;
    return c;
  }

  std::shared_ptr<const Clock> clock() {
    auto self = shared_from_this();
    return std::make_shared<const Clock>(Clock{
        [self] { return self->now(); },
        [self] { return self->unix_millis(); },
        [self](std::chrono::milliseconds d) { self->sleep(d); },
    });
  }

  Instant now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::int64_t unix_millis() {
    std::lock_guard lock(mu_);
    return unix_base_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - Instant{}).count();
  }
  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    cv_.notify_all();
  }
  // Advances, then waits (in real time, at most `limit`) until a sleeper has gone back to sleep:
  // the woken threads have done their work.
  bool advance_and_settle(std::chrono::nanoseconds d,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::uint64_t before;
    {
      std::lock_guard lock(mu_);
      before = sleeps_started_;
    }
    advance(d);
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleeps_started_ > before; });
  }
  // Waits (in real time, at most `limit`) until `n` threads sleep on this clock.
  bool wait_for_sleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_ == n; });
  }

 private:
  VirtualClock() = default;
  void sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    Instant until = now_ + d;
    ++sleepers_;
    ++sleeps_started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until; });
    --sleepers_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Instant now_{std::chrono::hours(1000)};
  std::int64_t unix_base_ = 0;
  int sleepers_ = 0;
  std::uint64_t sleeps_started_ = 0;
};

}  // namespace sorvane::socket::test
