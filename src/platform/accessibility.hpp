// Accessibility queries about the keyboard focus of other applications: whether the focused
// element is an editable text field (the focus probe), the focused element's value (to read a
// paste back), and the caret rectangle (to place the capsule).
//
// A foreign application can be slow to answer, so a call may block; every backend bounds its
// own calls (a second at most) and callers that have a tighter budget wait on a thread of their
// own. Any thread; several calls may run at once (a backend serialises them onto its own
// accessibility thread). Without an accessibility service every answer is "unknown".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows.hpp"

namespace sorvane::platform {

// The role and state vocabulary of the focus probe; a backend translates its own into these.
namespace a11y {
inline constexpr std::uint32_t role_text = 0x2A;           // an editable text field
inline constexpr std::uint32_t state_unavailable = 0x1;    // disabled
inline constexpr std::uint32_t state_read_only = 0x40;     // read-only or not editable
inline constexpr std::uint32_t unknown = 0xFFFFFFFF;       // the query failed
}  // namespace a11y

// The focused element of a window, as the accessibility service describes it.
struct AccessibleFocus {
  // The window's accessible object was found and queried.
  bool answered = false;
  // Focus hops from the window's own object down to the focused element (0: the window itself).
  std::uint32_t depth = 0;
  std::uint32_t role = a11y::unknown;
  std::uint32_t state = a11y::unknown;
  // The element's accessible name (UTF-8).
  std::string name;
  // Why the probe stopped early; empty when it reached the focused element.
  std::string note;
};

// The focused element's value, with an id that changes when the focus moves to another element
// (empty when the element has none).
struct FocusedValue {
  std::string element_id;
  std::string value;
  friend bool operator==(const FocusedValue&, const FocusedValue&) = default;
};

// The text caret on the screen and the work area of the monitor that holds its centre, in
// physical screen pixels.
struct CaretRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  friend bool operator==(const CaretRect&, const CaretRect&) = default;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Describes the focused element inside `foreground`. Not answered (answered false, a note)
  // when the window has no accessible object or the service is absent.
  virtual AccessibleFocus focus_probe(WindowId foreground) = 0;
  // The value of the element that holds the keyboard focus; none when there is no focused
  // element, it has no readable value, or the value is too large to read.
  virtual std::optional<FocusedValue> focused_value() = 0;
  // The caret of the focused element; none when there is no caret.
  virtual std::optional<CaretRect> caret_rect() = 0;
};

}  // namespace sorvane::platform
