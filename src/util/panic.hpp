// Panics: an exception that escapes a thread's work or a callback. The place that catches it
// calls `report_panic`, which hands a `PanicInfo` to the installed hook (the forensic log's
// hook, installed at start). Any thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace sorvane::util {

// Thrown on purpose where the program gives up on a thread's work (an invariant broke); carries
// the place it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

struct PanicInfo {
  // The message when the payload was a string (std::exception::what()); empty optional when it
  // was something else.
  std::optional<std::string> message;
  // "<file>:<line>:<column>" when known.
  std::optional<std::string> location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Builds the info of the exception currently being handled (call inside a catch block).
PanicInfo current_panic_info();

// Hands the info to the installed hook; the default hook prints it to standard error.
void report_panic(const PanicInfo& info);

// Installs a new hook and gives back the previous one (so a hook can chain to it).
PanicHook take_and_set_panic_hook(PanicHook hook);

// The hook that is installed before anyone installs another: prints like
// "thread '<name>' panicked at <location>:\n<message>" to standard error.
void default_panic_hook(const PanicInfo& info);

// Runs `fn`, and routes an exception that escapes it to `report_panic`. Returns false when it did.
bool run_catching_panic(const std::function<void()>& fn);

}  // namespace sorvane::util
