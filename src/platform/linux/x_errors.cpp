/*
 * Keeps one process-wide Xlib error handler that stores, for each registered Display, the first
 * error code since the last read, and passes errors on any other display to the handler installed
 * before it. A mutex guards the table; a display must be watched before its errors are recorded
 * and read back with take_x_error.
 */
#include "platform/linux/x_errors.hpp"

#include <map>
#include <mutex>

namespace sorvane::platform::linux_backend {
namespace {

std::mutex& errors_mu() {
  static std::mutex mu;
  return mu;
}

std::map<Display*, unsigned char>& errors() {
  static std::map<Display*, unsigned char> table;
  return table;
}

XErrorHandler previous_handler = nullptr;

int record_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(errors_mu());
    auto it = errors().find(display);
    if (it != errors().end()) {
      // Only the first code since the last take is kept, so later errors are dropped and a slot of
      // 0 means no error.
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
  }
  // Not one of ours: whoever handled errors before us decides.
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

}  // namespace

void watch_x_errors(Display* display) {
  static std::once_flag once;
  std::call_once(once, [] { previous_handler = XSetErrorHandler(record_x_error); });
  std::lock_guard lock(errors_mu());
  errors()[display] = 0;
}

void unwatch_x_errors(Display* display) {
  std::lock_guard lock(errors_mu());
  errors().erase(display);
}

unsigned char take_x_error(Display* display) {
  std::lock_guard lock(errors_mu());
  auto it = errors().find(display);
  if (it == errors().end()) return 0;
  unsigned char code = it->second;
  it->second = 0;
  return code;
}

}  // namespace sorvane::platform::linux_backend
