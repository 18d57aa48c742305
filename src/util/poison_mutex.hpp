// PoisonableMutex: a mutex that remembers that a holder left it by an exception (a panic).
// Callers see the poison in the guard they get and decide, as each caller's rules say, whether
// to use the state all the same (`take_over`) or to refuse. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace sorvane::util {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m)
        : m_(&m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()),
          was_poisoned_(m.poisoned_.load(std::memory_order_acquire)) {}
    Guard(PoisonableMutex& m, std::unique_lock<std::mutex> lock)
        : m_(&m), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()),
          was_poisoned_(m.poisoned_.load(std::memory_order_acquire)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (m_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        m_->poisoned_.store(true, std::memory_order_release);
      }
    }
    // True when an earlier holder left the mutex by an exception.
    bool was_poisoned() const { return was_poisoned_; }
    // Use the state although it is poisoned: clears the mark, so later holders see a sound lock.
    void take_over() {
      m_->poisoned_.store(false, std::memory_order_release);
      was_poisoned_ = false;
    }
    // For condition-variable waits.
    std::unique_lock<std::mutex>& native() { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonableMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };

  Guard lock() { return Guard(*this); }
  // Empty optional-like: a guard that does not own the lock when it was busy.
  bool try_lock_into(std::unique_lock<std::mutex>& out) {
    out = std::unique_lock<std::mutex>(mu_, std::try_to_lock);
    return out.owns_lock();
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }
  // Marks the mutex poisoned by hand (a holder that caught its own failure).
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  friend class Guard;
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace sorvane::util
