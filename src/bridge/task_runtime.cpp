#include "bridge/task_runtime.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "util/panic.hpp"
#include "util/thread.hpp"

namespace sorvane::bridge {

namespace {
thread_local TaskRuntime* t_current = nullptr;
}

struct TaskRuntime::Impl {
  TaskRuntime* owner = nullptr;
  std::size_t free_wanted = 1;
  // No threads of its own: every worker is a named thread of ours attached to the pool.
  boost::asio::thread_pool pool{0};
  mutable std::mutex mu;
  std::vector<std::thread> threads;
  std::size_t blocked = 0;
  bool started = false;
  std::atomic<bool> stopping{false};

  // Holds `mu`.
  void add_thread() {
    std::size_t n = threads.size() + 1;
    threads.push_back(util::spawn_named(fmt::format("sorvane-task-{}", n), [this] {
      t_current = owner;
      pool.attach();
      t_current = nullptr;
    }));
  }

  void ensure_started() {
    std::lock_guard lock(mu);
    if (started) return;
    started = true;
    for (std::size_t i = 0; i < free_wanted; ++i) add_thread();
  }
};

TaskRuntime::TaskRuntime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->free_wanted = workers == 0 ? 1 : workers;
}

TaskRuntime::~TaskRuntime() {
  impl_->stopping = true;
  impl_->pool.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  // The last owner may let go from a task on one of the workers: that worker cannot wait for
  // itself and still runs inside the pool, so the pool is left to the workers (they end once
  // their tasks return) and never freed.
  if (t_current == this) {
    for (auto& t : threads) t.detach();
    (void)impl_.release();
    return;
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool TaskRuntime::spawn(std::function<void()> task) {
  if (impl_->stopping) return false;
  impl_->ensure_started();
  boost::asio::post(impl_->pool, [task = std::move(task)]() { util::run_catching_panic(task); });
  return true;
}

std::size_t TaskRuntime::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads.size();
}

std::size_t TaskRuntime::blocked() const {
  std::lock_guard lock(impl_->mu);
  return impl_->blocked;
}

TaskRuntime* TaskRuntime::current() { return t_current; }

TaskRuntime::BlockingScope::BlockingScope() : runtime_(t_current) {
  if (!runtime_) return;
  Impl& impl = *runtime_->impl_;
  std::lock_guard lock(impl.mu);
  ++impl.blocked;
  // Keep `free_wanted` workers able to start the tasks queued meanwhile.
  while (!impl.stopping && impl.threads.size() < impl.blocked + impl.free_wanted) impl.add_thread();
}

TaskRuntime::BlockingScope::~BlockingScope() {
  if (!runtime_) return;
  Impl& impl = *runtime_->impl_;
  std::lock_guard lock(impl.mu);
  --impl.blocked;
}

}  // namespace sorvane::bridge
