// The keyboard: synthetic key events, one batch per call, delivered to whatever window holds the
// keyboard focus. Key events are the program's own vocabulary: a Unicode key (one UTF-16 code
// unit) or a virtual key (the codes in `vk`), each pressed or released.
//
// Thread rule: one caller at a time (the inject lock serialises every caller); successive calls
// may come from different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/desktop_error.hpp"

namespace sorvane::platform {

// The virtual keys that the program presses; a backend must know all of them.
namespace vk {
inline constexpr std::uint16_t back = 0x08;
inline constexpr std::uint16_t tab = 0x09;
inline constexpr std::uint16_t enter = 0x0D;
inline constexpr std::uint16_t shift = 0x10;
inline constexpr std::uint16_t control = 0x11;
inline constexpr std::uint16_t escape = 0x1B;
inline constexpr std::uint16_t space = 0x20;
inline constexpr std::uint16_t del = 0x2E;
inline constexpr std::uint16_t key_a = 0x41;
inline constexpr std::uint16_t key_v = 0x56;
inline constexpr std::uint16_t key_z = 0x5A;
}  // namespace vk

struct KeyEvent {
  enum class Kind : std::uint8_t { UnicodeDown, UnicodeUp, KeyDown, KeyUp };
  Kind kind = Kind::UnicodeDown;
  // A UTF-16 code unit for the Unicode kinds, a `vk` code for the others.
  std::uint16_t code = 0;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct KeyBatchResult {
  // How many events of the batch, from its start, were delivered.
  std::size_t accepted = 0;
  // Why the batch stopped early; absent when all were delivered, or when the backend refused
  // the rest without saying why.
  std::optional<DesktopError> error;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Presses the events in order, as one batch, and answers how many were delivered. A high
  // surrogate's down and up together with the following low surrogate's down and up are one
  // character: a backend types the joined code point once. Keys left down by a partly delivered
  // batch stay down (the caller releases them). Returns once the events have reached the display
  // server, including any pause the backend needs after remapping a key.
  virtual KeyBatchResult send(std::span<const KeyEvent> batch) = 0;
};

}  // namespace sorvane::platform
