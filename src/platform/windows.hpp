// Windows and processes of the desktop: which window is in front, which process and executable
// own it, its title, a verified activation, what is known about its keyboard focus, the
// integrity facts of a target, and a watch on foreground changes.
//
// Window ids are the display server's ids (an X11 XID); 0 means "no window". Process ids are the
// system's; 0 means "unknown". Every method may be called from any thread at any time; a backend
// serialises its own connection. No method waits for the user; `activate` waits at most a
// fraction of a second for the window manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/desktop_error.hpp"
#include "util/result.hpp"

namespace sorvane::platform {

using WindowId = std::uint64_t;
using ProcessId = std::uint32_t;

// Bits of `GuiFocusFacts::flags`, with the values the focus verdict is written in.
namespace gui_flags {
inline constexpr std::uint32_t caret_blinking = 0x1;
inline constexpr std::uint32_t in_move_size = 0x2;
inline constexpr std::uint32_t in_menu_mode = 0x4;
inline constexpr std::uint32_t in_system_menu = 0x8;
inline constexpr std::uint32_t in_popup_menu = 0x10;
}  // namespace gui_flags

// What can be read about the keyboard focus inside the foreground window, without a verdict.
// All empty (gui_ok false) when there is no foreground window or it could not be read.
struct GuiFocusFacts {
  // The facts below were read.
  bool gui_ok = false;
  // The window inside the foreground window that holds the keyboard focus; 0 when none.
  WindowId focus = 0;
  // The window that shows the text caret; 0 when none or not known.
  WindowId caret = 0;
  // gui_flags bits: a menu or a move/resize loop is active.
  std::uint32_t flags = 0;
  // A focus window existed, so its input context was asked for.
  bool ime_asked = false;
  // The focus window's input context; 0 when it has none or it cannot be seen. On X11 another
  // client's input context is never visible, so this stays 0 and the accessibility probe decides.
  std::uint64_t input_context = 0;
  // The focus window's class name; empty when not read.
  std::string focus_class;

  friend bool operator==(const GuiFocusFacts&, const GuiFocusFacts&) = default;
};

// Why an integrity level could not be read; each has a fixed log text (see integrity_error_tag).
enum class IntegrityProbeError : std::uint8_t {
  NoWindowProcess,
  OpenProcessDenied,
  OpenTokenDenied,
  TokenSize,
  TokenQueryFailed,
  NoLabelSid,
  NoLabelRid,
};
// "no_window_process", "open_process_denied", ...
const char* integrity_error_tag(IntegrityProbeError e);

// A process's integrity level (levels compare as unsigned numbers), or why it is unknown.
using IntegrityLevel = std::variant<std::uint32_t, IntegrityProbeError>;

// One comparison of this process with a target window's process.
struct IntegrityFacts {
  IntegrityLevel sender = IntegrityProbeError::OpenTokenDenied;
  IntegrityLevel target = IntegrityProbeError::NoWindowProcess;
  ProcessId target_pid = 0;
  // This process may drive windows of any level; none when that could not be read.
  std::optional<bool> ui_access;
};

// The medium level that a desktop without integrity isolation reports for every process.
inline constexpr std::uint32_t kMediumIntegrity = 0x2000;

// The answer of a desktop that has no integrity isolation (X11: any client may send input to
// any other): both levels equal and no uiAccess, so every known target is deliverable. A target
// without a process (pid 0) is the one unknown.
IntegrityFacts equal_integrity(ProcessId target_pid);

class Windows {
 public:
  virtual ~Windows() = default;

  // The window the user is working in; 0 when there is none (or none can be found).
  virtual WindowId foreground() = 0;
  // The process that owns the window; 0 when unknown or the window is gone. Backends prefer a
  // pid that the display server vouches for over one that the client claims.
  virtual ProcessId window_pid(WindowId window) = 0;
  // This process's id.
  virtual ProcessId self_pid() = 0;
  // The full path of the process's executable.
  virtual util::Result<std::string, DesktopError> process_image_path(ProcessId pid) = 0;
  // The window's title, UTF-8 (invalid sequences replaced); empty when it has none.
  virtual util::Result<std::string, DesktopError> window_title(WindowId window) = 0;
  // The name the window gives its program (X11: the instance part of WM_CLASS), UTF-8; empty
  // when it gives none. Systems without such a name answer empty.
  virtual util::Result<std::string, DesktopError> window_program_name(WindowId /*window*/) {
    return util::Ok(std::string());
  }
  // Brings the window to the foreground and waits (briefly) until the window manager made it
  // the active window. Ok only when it verifiably became the foreground window; an error when
  // the window is gone, the request was refused or it did not become active in time.
  virtual util::Status<DesktopError> activate(WindowId window) = 0;
  // The keyboard-focus facts of the current foreground window, read now.
  virtual GuiFocusFacts gui_focus() = 0;
  // This process's integrity facts against the target window's process.
  virtual IntegrityFacts integrity(WindowId target) = 0;
  // Starts reporting foreground changes to `on_change`, which runs on a thread of the backend
  // (never the caller's) and must return quickly. The backend may report the same window twice
  // in a row; it never reports the transient "no window" that some window managers set between
  // two activations. Called once per process; an error means no change will ever be reported.
  virtual util::Status<DesktopError> watch_foreground(std::function<void(WindowId)> on_change) = 0;
};

}  // namespace sorvane::platform
