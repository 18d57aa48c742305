// Keystrokes on X11 through XTest, on an X connection of its own. A character that the current
// keyboard map holds is pressed on its key (with Shift for the second level); any other is bound
// to a spare keycode (one without symbols), and the binding is kept for reuse, the least recently
// used binding giving way first. Each remap reaches every X client (window managers re-grab their
// keys on it), so remaps stay rare, and they go in rounds: the characters that the text ahead
// needs are bound together, with one wait and one round trip per round. A client turns a keycode
// into a symbol only when it reads the event, so keys on freshly remapped keycodes are followed by
// a short pause (once per round), and a binding is replaced only once the focused client has read
// the keys sent on it (it answered a ping). A keyboard map change by another client is noticed,
// even in the middle of a batch, and the map is read again. A locked CapsLock is unlocked for each
// batch and locked again after it. Whatever stops a batch (an X error, a lost connection, an
// exception), the keys it pressed are released. Every spare keycode bound is cleared when the
// keyboard closes.
// One batch at a time: calls are serialised by a mutex, so any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/x11_windows.hpp"
#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

// One key action. A character is pressed as whatever key gives it; a named key (an X keysym such
// as Return, Shift_L, Control_L or the letter v) is pressed on its own key, without Shift added.
struct XKeyAction {
  enum class Kind : std::uint8_t { CharDown, CharUp, SymDown, SymUp };
  Kind kind = Kind::CharDown;
  std::uint32_t value = 0;  // a Unicode code point (Char*) or an X keysym (Sym*)

  friend bool operator==(const XKeyAction&, const XKeyAction&) = default;
};

struct XKeyBatchResult {
  // The actions that reached the server, counted from the first; all of them on success.
  std::size_t accepted = 0;
  // Why the batch stopped early; none when every action was sent.
  std::optional<XFailure> error;
};

struct X11KeyboardTuning {
  // The pause after keys on keycodes remapped for them, once per round of remaps (measured:
  // 0.5 ms suffices on an idle server; the margin covers a busy one).
  std::chrono::microseconds remap_pause{4000};
  // Before a binding that may not have been read yet is replaced, the focused client is pinged
  // (_NET_WM_PING): its answer shows it has read every key sent before. This long at most.
  std::chrono::milliseconds ping_limit{500};
  // For a client that takes no pings (or did not answer): a binding younger than this is not
  // replaced, so a client still holding an event of that keycode reads it with the symbol it was
  // sent with.
  std::chrono::milliseconds min_rebind_age{60};
  // At most this many spare keycodes are used (0: all that are found).
  std::size_t max_spare = 0;
};

class X11Keyboard {
 public:
  // Opens the connection, checks for XTest and scans the keyboard map for spare keycodes.
  static util::Result<std::unique_ptr<X11Keyboard>, XFailure> open(X11KeyboardTuning tuning = {});
  // Clears every spare keycode this keyboard bound (when it still holds our symbol).
  ~X11Keyboard();

  // Sends the actions in order. A CharDown of a second-level character holds Shift until its
  // CharUp. Keys of this batch left down by an error, a lost connection (released from a
  // connection of their own) or an exception are released: a key held down would repeat.
  XKeyBatchResult send(std::span<const XKeyAction> actions);

  // How many spare keycodes the pool holds, and how many remaps were made so far.
  std::size_t spare_count() const;
  std::size_t remap_count() const;

  // Clears the bindings now (as at close); later batches bind again as needed.
  void clear_bindings();

 private:
  struct Impl;
  explicit X11Keyboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The X keysym for a Unicode code point: Latin-1 directly, a few controls as their keys (tab,
// line feed and carriage return as Return, backspace, escape, delete), the rest in the Unicode
// keysym range.
std::uint32_t keysym_for_code_point(char32_t cp);

}  // namespace sorvane::platform::linux_backend
