// Named threads. `spawn_named` starts a thread whose full name is kept for log lines (the kernel
// keeps only 15 bytes) and whose escaping exception is reported as a panic instead of ending the
// process. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace sorvane::util {

// The calling thread's full name, when it was started through `spawn_named` or named with
// `set_current_thread_name`.
std::optional<std::string> current_thread_name();
void set_current_thread_name(const std::string& name);

// Starts a thread running `fn` under `name`. An exception escaping `fn` is routed to the panic
// hook and the thread ends normally.
std::thread spawn_named(std::string name, std::function<void()> fn);

// Starts a thread with a chosen stack size (bytes); joinable like std::thread. Used where a
// deep call chain needs a bigger stack than the default.
class BigStackThread {
 public:
  BigStackThread() = default;
  BigStackThread(std::string name, std::size_t stack_bytes, std::function<void()> fn);
  BigStackThread(BigStackThread&& other) noexcept;
  BigStackThread& operator=(BigStackThread&& other) noexcept;
  BigStackThread(const BigStackThread&) = delete;
  ~BigStackThread();
  bool joinable() const { return started_; }
  void join();

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

}  // namespace sorvane::util
