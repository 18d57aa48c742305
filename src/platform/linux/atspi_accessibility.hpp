// The accessibility facet of the desktop on X11 (platform::Accessibility), over the AT-SPI
// thread of atspi_access.hpp, and the wiring that adds it and the clipboard facet to a desktop.
// The focus probe looks at the focused element of the foreground window's process only and
// describes it in the probe's vocabulary: an editable text role is `a11y::role_text`; disabled or
// insensitive sets `a11y::state_unavailable`; read-only or not editable sets
// `a11y::state_read_only`. Without an accessibility bus nothing is answered. Any thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/accessibility.hpp"
#include "platform/desktop.hpp"

namespace sorvane::platform::linux_backend {

// `window_pid` names the process of a window (the windows facet's answer; 0 when unknown);
// `foreground` names the foreground window, whose application the value and the caret are read
// from (0 or none: whichever application has the focused element).
std::shared_ptr<Accessibility> make_atspi_accessibility(std::function<ProcessId(WindowId)> window_pid,
                                                        std::function<WindowId()> foreground = {});

// Puts the X11 clipboard and the AT-SPI accessibility facets into `desktop`; the accessibility
// facet asks `desktop.windows` (when set) for window processes. A facet that cannot be served
// here is left empty (install_desktop then puts the unsupported one in its place).
void add_clipboard_and_accessibility(Desktop& desktop);

}  // namespace sorvane::platform::linux_backend
