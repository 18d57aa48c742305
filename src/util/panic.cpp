/*
 * Turns an escaping exception into a PanicInfo and passes it to one process-wide hook.
 * current_panic_info sorts the active exception by its type. report_panic copies the hook out
 * under g_hook_mu, which take_and_set_panic_hook also holds while it swaps the hook, so any thread
 * may report or swap.
 */
#include "util/panic.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "util/thread.hpp"

namespace sorvane::util {
namespace {

std::mutex g_hook_mu;
PanicHook& hook_slot() {
  static PanicHook hook = default_panic_hook;
  return hook;
}

}  // namespace

PanicInfo current_panic_info() {
  PanicInfo info;
  try {
    // This needs an exception that is being handled, or std::terminate runs. Panic is caught
    // before std::exception, its base, so that its location is kept.
    throw;
  } catch (const Panic& p) {
    info.message = p.what();
    info.location = fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(),
                                p.where().column());
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (const char* s) {
    info.message = s != nullptr ? std::string(s) : std::string();
  } catch (const std::string& s) {
    info.message = s;
  } catch (...) {
  }
  return info;
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = hook_slot();
  }
  // The hook is called after the lock is released, so a hook may itself call
  // take_and_set_panic_hook without deadlocking. An empty hook drops the report.
  if (hook) hook(info);
}

PanicHook take_and_set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mu);
  PanicHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

void default_panic_hook(const PanicInfo& info) {
  auto name = current_thread_name().value_or("<unnamed>");
  auto text = fmt::format("thread '{}' panicked at {}:\n{}\n", name,
                          info.location.value_or("<unknown location>"),
                          info.message.value_or("<non-string panic payload>"));
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

bool run_catching_panic(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    report_panic(current_panic_info());
    return false;
  }
}

}  // namespace sorvane::util
