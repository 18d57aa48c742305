/*
 * Names threads in two places: in a thread_local full copy for log lines, and for the kernel in a
 * shortened copy. It also runs their work through run_catching_panic. spawn_named wraps
 * std::thread, while BigStackThread uses pthreads directly to set a stack size and hands the name
 * and work to the new thread in a heap StartBlock.
 */
#include "util/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "util/panic.hpp"

namespace sorvane::util {
namespace {

// Each thread has its own copy, unset until that thread names itself.
thread_local std::optional<std::string> t_name;

void apply_os_name(const std::string& name) {
  // The kernel keeps 15 bytes; cut at a character boundary.
  std::string shortname = name.substr(0, 15);
  // First drops trailing continuation bytes, then the lead byte before them. For example, a 3-byte
  // character at bytes 13 to 15 leaves 13 bytes.
  while (!shortname.empty() && (static_cast<unsigned char>(shortname.back()) & 0xC0) == 0x80) {
    shortname.pop_back();
  }
  if (!shortname.empty() && (static_cast<unsigned char>(shortname.back()) & 0x80) != 0) {
    shortname.pop_back();
  }
  pthread_setname_np(pthread_self(), shortname.c_str());
}

struct StartBlock {
  std::string name;
  std::function<void()> fn;
};

void* big_stack_entry(void* arg) {
  // The new thread owns the block from here and frees it when it returns.
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  set_current_thread_name(block->name);
  run_catching_panic(block->fn);
  return nullptr;
}

}  // namespace

std::optional<std::string> current_thread_name() { return t_name; }

void set_current_thread_name(const std::string& name) {
  t_name = name;
  apply_os_name(name);
}

std::thread spawn_named(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    set_current_thread_name(name);
    run_catching_panic(fn);
  });
}

BigStackThread::BigStackThread(std::string name, std::size_t stack_bytes,
                               std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto* block = new StartBlock{std::move(name), std::move(fn)};
  pthread_t tid{};
  int rc = pthread_create(&tid, &attr, big_stack_entry, block);
  pthread_attr_destroy(&attr);
  // On failure no thread took the block, so it is freed here.
  if (rc != 0) {
    delete block;
    throw std::runtime_error(std::string("pthread_create: ") + std::strerror(rc));
  }
  handle_ = static_cast<unsigned long>(tid);
  started_ = true;
}

BigStackThread::BigStackThread(BigStackThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

BigStackThread& BigStackThread::operator=(BigStackThread&& other) noexcept {
  if (this != &other) {
    // The thread this object already held is joined first, as the destructor would do.
    if (started_) join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

BigStackThread::~BigStackThread() {
  if (started_) join();
}

void BigStackThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

}  // namespace sorvane::util
