// The desktop: every facility the program needs of the session it runs in, as one bundle of
// narrow facets (clock, windows, keyboard, clipboard, accessibility, pictures). The portable code
// is written against these facets only; a backend (the X11 one in platform/linux, the simulated
// one in the tests) supplies them.
//
// The program's wiring installs its backend once at start; until then, and in a session that no
// backend serves, every call answers "not implemented". Any thread: a facet's methods follow
// their own thread rules; install and read the bundle from anywhere.
#pragma once

#include <memory>

#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/clock.hpp"
#include "platform/images.hpp"
#include "platform/keyboard.hpp"
#include "platform/windows.hpp"

namespace sorvane::platform {

// Shared handles: a thread that outlives its caller (an abandoned accessibility probe) keeps the
// facet it uses alive.
struct Desktop {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<ImageCodec> images;
};

// The bundle whose every call answers DesktopError::Kind::NotImplemented (or "nothing": no
// foreground window, no focus facts, an unanswered probe); its clock is the system clock.
Desktop unsupported_desktop();

// Makes `desktop` the process's desktop. Facets left empty are taken from
// `unsupported_desktop()`.
void install_desktop(Desktop desktop);
// The process's desktop (a copy of the handles).
Desktop current_desktop();

}  // namespace sorvane::platform
