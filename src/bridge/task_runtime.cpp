#include "bridge/task_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "util/panic.hpp"
#include "util/thread.hpp"

namespace sorvane::bridge {

namespace {
thread_local TaskRuntime* t_current = nullptr;
thread_local TaskRuntime::Impl* t_impl = nullptr;
// Blocking scopes open on this thread: only the outermost one counts.
thread_local int t_blocking_depth = 0;
}  // namespace

struct TaskRuntime::Impl : std::enable_shared_from_this<TaskRuntime::Impl> {
  TaskRuntime* owner = nullptr;
  TaskRuntimeLimits limits;
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(ctx);
  mutable std::mutex mu;
  std::condition_variable all_ended;
  std::size_t live = 0;     // worker threads that have not ended
  std::size_t blocked = 0;  // of them, inside a blocking part
  std::size_t named = 0;    // names given so far
  bool started = false;
  std::atomic<bool> stopping{false};

  // Holds `mu`. The thread keeps the pool's state alive: a runtime dropped from one of its own
  // workers leaves the pool to its threads.
  void add_thread() {
    ++live;
    ++named;
    auto self = shared_from_this();
    try {
      util::spawn_named(fmt::format("sorvane-task-{}", named), [self] { self->work(); }).detach();
    } catch (...) {
      --live;  // the tasks wait for the workers there are
    }
  }

  void work() {
    t_current = owner;
    t_impl = this;
    for (;;) {
      std::size_t ran = ctx.run_one_for(limits.idle_retire);
      if (ctx.stopped()) break;
      if (ran > 0) continue;
      std::lock_guard lock(mu);
      // Idle for the whole wait: a worker beyond the wanted free ones ends.
      if (live - blocked > limits.workers) {
        --live;
        all_ended.notify_all();
        t_current = nullptr;
        t_impl = nullptr;
        return;
      }
    }
    t_current = nullptr;
    t_impl = nullptr;
    std::lock_guard lock(mu);
    --live;
    all_ended.notify_all();
  }

  void ensure_started() {
    std::lock_guard lock(mu);
    if (started) return;
    started = true;
    for (std::size_t i = 0; i < limits.workers; ++i) add_thread();
  }
};

TaskRuntime::TaskRuntime(std::size_t workers) : TaskRuntime(TaskRuntimeLimits{workers}) {}

TaskRuntime::TaskRuntime(TaskRuntimeLimits limits) : impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  limits.workers = std::max<std::size_t>(limits.workers, 1);
  limits.max_threads = std::max(limits.max_threads, limits.workers);
  impl_->limits = limits;
}

TaskRuntime::~TaskRuntime() {
  impl_->stopping = true;
  impl_->guard.reset();
  impl_->ctx.stop();
  // The last owner may let go from a task on one of the workers: that worker cannot wait for
  // itself, so the pool is left to the workers (they end once their tasks return).
  if (t_current == this) return;
  std::unique_lock lock(impl_->mu);
  impl_->all_ended.wait(lock, [&] { return impl_->live == 0; });
}

bool TaskRuntime::spawn(std::function<void()> task) {
  if (impl_->stopping) return false;
  impl_->ensure_started();
  boost::asio::post(impl_->ctx, [task = std::move(task)]() { util::run_catching_panic(task); });
  return true;
}

std::size_t TaskRuntime::threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live;
}

std::size_t TaskRuntime::blocked() const {
  std::lock_guard lock(impl_->mu);
  return impl_->blocked;
}

TaskRuntime* TaskRuntime::current() { return t_current; }

TaskRuntime::BlockingScope::BlockingScope() {
  if (t_blocking_depth++ > 0 || t_impl == nullptr) return;
  impl_ = t_impl->shared_from_this();
  Impl& impl = *impl_;
  std::lock_guard lock(impl.mu);
  ++impl.blocked;
  // Keep the wanted free workers able to start the tasks queued meanwhile, within the bound.
  while (!impl.stopping && impl.live < impl.limits.max_threads &&
         impl.live < impl.blocked + impl.limits.workers) {
    std::size_t before = impl.live;
    impl.add_thread();
    if (impl.live == before) break;
  }
}

TaskRuntime::BlockingScope::~BlockingScope() {
  --t_blocking_depth;
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  --impl_->blocked;
}

}  // namespace sorvane::bridge
