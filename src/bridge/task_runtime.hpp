// The runtime of the long-running commands: a Boost.Asio thread pool whose workers run one task
// each from start to answer. A task's blocking part goes through `run_blocking`: on a worker of a
// runtime it blocks in place, and when that leaves no worker free the pool grows by one thread,
// so other tasks keep running however many parts block at once (nothing limits their number). On
// any other thread the part is simply called. Worker threads are started on first use and kept.
//
// Any thread may `spawn`. The runtime the program uses lives as long as the process; a runtime
// that is destroyed stops taking tasks, drops queued ones and waits for the running ones.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace sorvane::bridge {

class TaskRuntime {
 public:
  // `workers`: the threads kept free to start tasks (at least 1).
  explicit TaskRuntime(std::size_t workers = 2);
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
  // left free); does nothing on a thread outside every runtime.
  class BlockingScope {
   public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    TaskRuntime* runtime_;
  };

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs one blocking part and returns its result unchanged: in place on a runtime worker (which
// declares itself blocked meanwhile), directly on any other thread.
template <class Fn>
auto run_blocking(Fn&& part) -> std::invoke_result_t<Fn&&> {
  TaskRuntime::BlockingScope scope;
  return std::forward<Fn>(part)();
}

}  // namespace sorvane::bridge
