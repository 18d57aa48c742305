#include "platform/linux/atspi_accessibility.hpp"

#include <mutex>

#include "platform/linux/atspi_access.hpp"
#include "platform/linux/x11_clipboard_facet.hpp"

// After the project's headers: Xlib's macros (Status, None) would clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace sorvane::platform::linux_backend {
namespace {

// Every call is bounded here; callers with a tighter budget wait on a thread of their own.
constexpr std::chrono::seconds kCallLimit{1};
// The capsule is placed once, by the first caret it is given, and stays there: a late caret is
// worth waiting for, where a missed one sends the capsule to the top of the screen for good.
constexpr std::chrono::seconds kCaretLimit{3};
constexpr const char* kLookupFailed = "AT-SPI accessible lookup failed";
// Roles other than text are kept apart from the probe's role numbers.
constexpr std::uint32_t kOtherRoleBase = 0x10000;

struct WorkArea {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// The work area of the current desktop (_NET_WORKAREA), else the whole screen; read through a
// connection of its own.
class WorkAreaReader {
 public:
  ~WorkAreaReader() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  std::optional<WorkArea> read() {
    std::lock_guard lock(mu_);
    if (d_ == nullptr) d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return std::nullopt;
    Window root = DefaultRootWindow(d_);
    WorkArea whole{0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
    long desktop = 0;
    if (auto current = cardinals(root, "_NET_CURRENT_DESKTOP"); !current.empty()) {
      desktop = current[0];
    }
    auto areas = cardinals(root, "_NET_WORKAREA");
    auto at = static_cast<std::size_t>(desktop) * 4;
    if (desktop < 0 || areas.size() < at + 4) return whole;
    return WorkArea{static_cast<std::int32_t>(areas[at]), static_cast<std::int32_t>(areas[at + 1]),
                    static_cast<std::int32_t>(areas[at + 2]),
                    static_cast<std::int32_t>(areas[at + 3])};
  }

 private:
  std::vector<long> cardinals(Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      auto* longs = reinterpret_cast<long*>(data);
      out.assign(longs, longs + count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  std::mutex mu_;
  Display* d_ = nullptr;
};

class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility(std::function<ProcessId(WindowId)> window_pid, std::function<WindowId()> foreground)
      : window_pid_(std::move(window_pid)), foreground_(std::move(foreground)), access_(AtspiAccess::start()) {}

  AccessibleFocus focus_probe(WindowId foreground) override {
    AccessibleFocus out;
    if (foreground == 0) {
      out.note = "no foreground window";
      return out;
    }
    ProcessId pid = window_pid_ ? window_pid_(foreground) : 0;
    // Without the window's process, another application's focus could be taken for this one's.
    auto facts = pid != 0 ? access_->focus_facts(pid, kCallLimit) : std::nullopt;
    if (!facts || !facts->answered) {
      out.note = kLookupFailed;
      return out;
    }
    out.answered = true;
    out.depth = facts->top_level ? 0 : 1;
    out.role = facts->text_role ? a11y::role_text : kOtherRoleBase + facts->role_id;
    out.state = 0;
    if (!facts->enabled || !facts->sensitive) out.state |= a11y::state_unavailable;
    if (facts->read_only || !facts->editable) out.state |= a11y::state_read_only;
    out.name = facts->name;
    return out;
  }

  std::optional<FocusedValue> focused_value() override {
    auto text = access_->focused_text(foreground_pid(), kCallLimit);
    if (!text) return std::nullopt;
    return FocusedValue{std::move(text->element_id), std::move(text->value)};
  }

  std::optional<CaretRect> caret_rect() override {
    auto caret = access_->caret_rect(foreground_pid(), kCaretLimit);
    if (!caret) return std::nullopt;
    CaretRect out;
    out.x = caret->x;
    out.y = caret->y;
    out.width = caret->width;
    out.height = caret->height;
    if (auto area = work_area_.read()) {
      out.work_x = area->x;
      out.work_y = area->y;
      out.work_width = area->width;
      out.work_height = area->height;
    }
    return out;
  }

 private:
  // The focused element is looked for in the foreground window's application only: every other
  // application on the bus costs round trips, and one that hangs (a web engine helper on its way
  // out, a stopped process) would use up the whole time limit before ours is asked. 0 (any
  // application) when the foreground window or its process is unknown.
  ProcessId foreground_pid() const {
    const WindowId window = foreground_ ? foreground_() : 0;
    return window != 0 && window_pid_ ? window_pid_(window) : 0;
  }

  std::function<ProcessId(WindowId)> window_pid_;
  std::function<WindowId()> foreground_;
  std::unique_ptr<AtspiAccess> access_;
  WorkAreaReader work_area_;
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility(std::function<ProcessId(WindowId)> window_pid,
                                                        std::function<WindowId()> foreground) {
  return std::make_shared<AtspiAccessibility>(std::move(window_pid), std::move(foreground));
}

void add_clipboard_and_accessibility(Desktop& desktop) {
  if (auto clipboard = make_x11_clipboard(); clipboard.is_ok()) {
    desktop.clipboard = std::move(clipboard).value();
  }
  std::weak_ptr<Windows> windows = desktop.windows;
  desktop.accessibility = make_atspi_accessibility(
      [windows](WindowId w) -> ProcessId {
        auto facet = windows.lock();
        return facet ? facet->window_pid(w) : 0;
      },
      [windows]() -> WindowId {
        auto facet = windows.lock();
        return facet ? facet->foreground() : 0;
      });
}

}  // namespace sorvane::platform::linux_backend
