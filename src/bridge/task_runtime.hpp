// The runtime of the long-running commands: a pool of worker threads (on a Boost.Asio
// io_context) whose workers run one task each from start to answer. A task's blocking part goes
// through `run_blocking`: on a worker of a runtime it blocks in place, and when that leaves no
// worker free the pool grows by one thread, so other tasks keep running while parts block. A
// worker counts as blocked once however many blocking parts it nests (one blocking lane per
// call). The pool is bounded: at `max_threads` it grows no further and queued tasks wait for a
// worker to come free. A worker left idle for `idle_retire` while more than the wanted free
// workers stand ready ends itself. On any other thread the part is simply called.
//
// Any thread may `spawn`. The runtime the program uses lives as long as the process; a runtime
// that is destroyed stops taking tasks, drops queued ones and waits for the running ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace sorvane::bridge {

struct TaskRuntimeLimits {
  // The threads kept free to start tasks (at least 1).
  std::size_t workers = 2;
  // The most threads the pool ever has (never below `workers`).
  std::size_t max_threads = 32;
  // How long a surplus worker waits for a task before it ends.
  std::chrono::milliseconds idle_retire{30'000};
};

class TaskRuntime {
 public:
  struct Impl;

  explicit TaskRuntime(std::size_t workers = 2);
  explicit TaskRuntime(TaskRuntimeLimits limits);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues `task`; false once the runtime is stopping. An exception escaping it is reported as a
  // panic and the worker goes on.
  bool spawn(std::function<void()> task);

  // Threads the pool has now, and how many of them are inside a blocking part.
  std::size_t threads() const;
  std::size_t blocked() const;

  // The runtime whose worker the calling thread is; null on any other thread.
  static TaskRuntime* current();

  // Marks the calling worker blocked for its lifetime (growing the pool when no worker would be
  // left free and the bound allows); a scope inside another on the same thread, or on a thread
  // outside every runtime, does nothing.
  class BlockingScope {
   public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    std::shared_ptr<Impl> impl_;
  };

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs one blocking part and returns its result unchanged: in place on a runtime worker (which
// declares itself blocked meanwhile), directly on any other thread.
template <class Fn>
auto run_blocking(Fn&& part) -> std::invoke_result_t<Fn&&> {
  TaskRuntime::BlockingScope scope;
  return std::forward<Fn>(part)();
}

}  // namespace sorvane::bridge
