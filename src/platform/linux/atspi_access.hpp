// What the accessibility bus (AT-SPI) can tell about the element that has the keyboard focus:
// whether it is an editable text field, its current text (for read-back after a paste) and the
// caret rectangle on screen.
//
// libatspi is not thread-safe and a hung application can block its calls, so all of it runs on
// one thread of its own ("sorvane-atspi") with its own GLib main context and a time limit on every
// D-Bus call. Callers on any thread post a question and wait at most their own limit; a late
// answer is discarded, a question that waited past its limit in the queue is not asked at all.
// Without an accessibility bus (or without a session bus) every answer is "unknown" (nothing),
// and nothing is ever refused because of it.
//
// libatspi keeps one connection per process: keep one AtspiAccess alive at a time.
// Public functions: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sorvane::platform::linux_backend {

// Facts about the focused element. `answered` false (with `note`) when the bus answered but no
// focused element of the asked process could be found.
struct A11yFocusFacts {
  bool answered = false;
  std::string note;
  std::uint32_t pid = 0;
  std::string role;          // AT-SPI role name, e.g. "entry", "text", "frame"
  std::uint32_t role_id = 0; // the AtspiRole value
  bool top_level = false;    // the focus is on a frame, window or dialog itself
  bool text_role = false;    // a role whose job is holding text (entry, text, password text, ...)
  bool editable = false;
  bool enabled = false;
  bool sensitive = false;
  bool read_only = false;
  std::string name;          // the accessible name
};

struct A11yTextValue {
  std::string element_id;  // bus name and object path: tells one element from another
  std::string value;       // UTF-8
};

struct A11yRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // screen coordinates
};

class AtspiAccess {
 public:
  // Starts the thread and connects to the accessibility bus in the background. Never fails:
  // without a bus every answer is nothing.
  static std::unique_ptr<AtspiAccess> start();
  ~AtspiAccess();
  AtspiAccess(const AtspiAccess&) = delete;
  AtspiAccess& operator=(const AtspiAccess&) = delete;

  // Whether the bus connection was made (waits for the connection attempt at most `limit`).
  bool has_bus(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // The focused element of process `pid` (0: of whichever process holds the active window).
  // Nothing when there is no bus or the answer did not come within `limit`.
  std::optional<A11yFocusFacts> focus_facts(std::uint32_t pid, std::chrono::milliseconds limit);
  // The focused element's text, when it has a text interface of at most `max_chars` characters.
  std::optional<A11yTextValue> focused_text(std::uint32_t pid, std::chrono::milliseconds limit,
                                            std::int32_t max_chars = 262144);
  // The caret of the focused element on screen.
  std::optional<A11yRect> caret_rect(std::uint32_t pid, std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit AtspiAccess(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace sorvane::platform::linux_backend
