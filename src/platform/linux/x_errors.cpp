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

int record_x_error(Display* display, XErrorEvent* event) {
  std::lock_guard lock(errors_mu());
  auto it = errors().find(display);
  if (it != errors().end() && it->second == 0) it->second = event->error_code;
  return 0;
}

}  // namespace

void watch_x_errors(Display* display) {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record_x_error); });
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
