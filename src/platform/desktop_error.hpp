// The error value that every fallible desktop call answers. The injection code turns it into its
// own error texts; nothing here is shown to the user as it is. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace sorvane::platform {

struct DesktopError {
  enum class Kind : std::uint8_t {
    // The session has no backend for this call (no X display, a Wayland-only session).
    NotImplemented,
    // The display server or the system refused the call; `code` says why when it can.
    System,
    // The window or process the call was about disappeared during the call.
    Gone,
  };
  Kind kind = Kind::System;
  // The facility's own error code (an X error code such as BadWindow = 3, or errno); 0 when
  // the facility gave none.
  std::uint32_t code = 0;
  // The call that failed, in a few words ("XTestFakeKeyEvent", "read /proc/42/exe").
  std::string what;

  friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

inline DesktopError not_implemented(std::string what) {
  return DesktopError{DesktopError::Kind::NotImplemented, 0, std::move(what)};
}

// "<what> (code <n>)", "<what>: window gone" or "<what>: not implemented on this platform";
// for log lines.
std::string describe(const DesktopError& e);

}  // namespace sorvane::platform
