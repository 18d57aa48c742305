// The X11 windows and keyboard facets (see x11_desktop.hpp).
#include "platform/linux/x11_desktop.hpp"

#include "platform/linux/image_codec_linux.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/keyboard.hpp"
#include "platform/linux/x11_foreground_watch.hpp"
#include "platform/windows.hpp"

#include <X11/keysym.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace sorvane::platform::linux_backend {
namespace {

// The range of UTF-16 high (leading) surrogates.
bool is_high_surrogate(std::uint16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Adapts X11Windows to the Windows interface and turns each XFailure into a DesktopError that
// names the step that failed.
class X11WindowsFacet final : public Windows {
 public:
  explicit X11WindowsFacet(std::unique_ptr<X11Windows> x) : x_(std::move(x)) {}

  WindowId foreground() override { return x_->foreground(); }
  ProcessId window_pid(WindowId window) override { return x_->window_pid(window); }
  ProcessId self_pid() override { return static_cast<ProcessId>(::getpid()); }

  util::Result<std::string, DesktopError> process_image_path(ProcessId pid) override {
    auto path = X11Windows::process_image_path(pid);
    if (path.is_err()) {
      // The error is an errno value: ENOENT or ESRCH reports the process as Gone, and any other
      // value as a System error carrying that errno.
      int err = path.error();
      auto kind =
          err == ENOENT || err == ESRCH ? DesktopError::Kind::Gone : DesktopError::Kind::System;
      return util::Err(DesktopError{kind, static_cast<std::uint32_t>(err),
                                    fmt::format("read /proc/{}/exe", pid)});
    }
    return util::Ok(std::move(path).value());
  }

  util::Result<std::string, DesktopError> window_title(WindowId window) override {
    auto title = x_->window_title(window);
    if (title.is_err()) {
      return util::Err(desktop_error(title.error(), "read the window title"));
    }
    return util::Ok(std::move(title).value());
  }

  util::Result<std::string, DesktopError> window_program_name(WindowId window) override {
    auto name = x_->window_instance(window);
    if (name.is_err()) {
      return util::Err(desktop_error(name.error(), "read WM_CLASS"));
    }
    return util::Ok(std::move(name).value());
  }

  util::Status<DesktopError> activate(WindowId window) override {
    auto done = x_->activate(window, kActivationLimit);
    if (done.is_err()) {
      return util::Err(desktop_error(done.error(), "_NET_ACTIVE_WINDOW activation"));
    }
    // A false value without an error means the request was sent, but the window was not active
    // within kActivationLimit.
    if (!done.value()) {
      return util::Err(DesktopError{DesktopError::Kind::System, 0,
                                    "_NET_ACTIVE_WINDOW activation: the window manager did not "
                                    "make the window active in time"});
    }
    return util::ok();
  }

  GuiFocusFacts gui_focus() override {
    WindowId fg = x_->foreground();
    // A window id of 0 means no foreground window, so the empty default facts are returned.
    if (fg == 0) {
      return {};
    }
    auto facts = x_->focus_facts(fg);
    if (facts.is_err()) {
      return {};  // read failed: the verdict is "unknown", never "not input"
    }
    const X11FocusFacts& f = facts.value();
    GuiFocusFacts out;
    out.gui_ok = true;
    // A focus outside the foreground window is reported as 0, and then ime_asked and focus_class
    // stay unset as well.
    out.focus = f.focus_in_foreground ? f.focus : 0;
    // An open menu of the foreground application, or another client holding the keyboard: the
    // keys would not reach the focused field.
    if (f.menu_window != 0) {
      out.flags |= gui_flags::in_menu_mode | gui_flags::in_popup_menu;
    }
    if (f.keyboard_grabbed) {
      out.flags |= gui_flags::in_menu_mode;
    }
    // Another client's input context cannot be seen on X11: input_context stays 0, so the
    // verdict for a focused window is "unknown" and the accessibility probe decides.
    out.ime_asked = out.focus != 0;
    out.focus_class = out.focus != 0 ? f.wm_class : std::string();
    return out;
  }

  IntegrityFacts integrity(WindowId target) override {
    return equal_integrity(x_->window_pid(target));
  }

  util::Status<DesktopError> watch_foreground(std::function<void(WindowId)> on_change) override {
    // Serialises calls to watch_.start; a failure to start is reported as NotImplemented with the
    // watch's own text.
    std::lock_guard lock(watch_mu_);
    auto started = watch_.start([cb = std::move(on_change)](XWindowId w) { cb(w); });
    if (started.is_err()) {
      return util::Err(DesktopError{DesktopError::Kind::NotImplemented, 0, started.error().text});
    }
    return util::ok();
  }

 private:
  std::unique_ptr<X11Windows> x_;
  std::mutex watch_mu_;
  X11ForegroundWatch watch_;
};

// The live X11 keyboards, so that their bindings are cleared at exit even though the installed
// desktop is never destroyed.
struct KeyboardRegistry {
  std::mutex mu;
  // Weak pointers, so the registry never keeps a keyboard alive; expired entries are skipped at
  // exit.
  std::vector<std::weak_ptr<X11Keyboard>> keyboards;
  // Makes sure the exit handler is registered only once, however many keyboards get created.
  bool at_exit_registered = false;
};

KeyboardRegistry& keyboard_registry() {
  static auto* r = new KeyboardRegistry();  // lives until exit: the exit handler reads it
  return *r;
}

void register_keyboard(const std::shared_ptr<X11Keyboard>& k) {
  KeyboardRegistry& r = keyboard_registry();
  std::lock_guard lock(r.mu);
  // Expired entries are pruned at each registration, so the list does not keep growing with
  // keyboards that are gone.
  std::erase_if(r.keyboards, [](const auto& w) { return w.expired(); });
  r.keyboards.push_back(k);
  if (!r.at_exit_registered) {
    r.at_exit_registered = true;
    std::atexit(clear_x11_key_bindings);
  }
}

// Turns Windows-style key events into XTest key actions and reports how many events were fully
// delivered.
class X11KeyboardFacet final : public Keyboard {
 public:
  explicit X11KeyboardFacet(std::shared_ptr<X11Keyboard> k) : k_(std::move(k)) {}

  KeyBatchResult send(std::span<const KeyEvent> batch) override {
    // The actions, and for each event the number of actions that must have gone out for it to
    // count as delivered.
    std::vector<XKeyAction> actions;
    // needed[i] is the number of actions that must be sent before event i counts as delivered,
    // e.g. needed = {1,1,1,2} for one surrogate pair.
    std::vector<std::size_t> needed(batch.size(), 0);
    using K = KeyEvent::Kind;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const KeyEvent& e = batch[i];
      switch (e.kind) {
        case K::UnicodeDown:
        case K::UnicodeUp: {
          // A surrogate pair (high down, high up, low down, low up) is one character.
          if (e.kind == K::UnicodeDown && is_high_surrogate(e.code) && i + 3 < batch.size() &&
              batch[i + 1] == KeyEvent{K::UnicodeUp, e.code} &&
              batch[i + 2].kind == K::UnicodeDown && is_low_surrogate(batch[i + 2].code) &&
              batch[i + 3] == KeyEvent{K::UnicodeUp, batch[i + 2].code}) {
            // For example, high 0xD83D and low 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            char32_t cp = 0x10000 + ((static_cast<char32_t>(e.code) - 0xD800) << 10) +
                          (static_cast<char32_t>(batch[i + 2].code) - 0xDC00);
            actions.push_back({XKeyAction::Kind::CharDown, static_cast<std::uint32_t>(cp)});
            // The first three events of the pair count as delivered once the CharDown is out, and
            // the fourth once the CharUp is out.
            needed[i] = needed[i + 1] = needed[i + 2] = actions.size();
            actions.push_back({XKeyAction::Kind::CharUp, static_cast<std::uint32_t>(cp)});
            needed[i + 3] = actions.size();
            i += 3;
            break;
          }
          // A lone surrogate is typed as the replacement character.
          auto kind =
              e.kind == K::UnicodeDown ? XKeyAction::Kind::CharDown : XKeyAction::Kind::CharUp;
          actions.push_back({kind, e.code});
          needed[i] = actions.size();
          break;
        }
        case K::KeyDown:
        case K::KeyUp: {
          std::uint32_t sym = keysym_for_vk(e.code);
          if (sym == 0) {
            // An unknown virtual key ends the batch: the actions of events 0 to i-1 are still
            // sent, and the result carries the error.
            return finish(needed, actions, i,
                          DesktopError{DesktopError::Kind::System, 0,
                                       fmt::format("no key for virtual key 0x{:02X}", e.code)});
          }
          auto kind = e.kind == K::KeyDown ? XKeyAction::Kind::SymDown : XKeyAction::Kind::SymUp;
          actions.push_back({kind, sym});
          needed[i] = actions.size();
          break;
        }
      }
    }
    return finish(needed, actions, batch.size(), std::nullopt);
  }

 private:
  // Sends the actions of the first `events` events; counts the events delivered.
  KeyBatchResult finish(const std::vector<std::size_t>& needed, std::vector<XKeyAction>& actions,
                        std::size_t events, std::optional<DesktopError> stop) {
    auto sent = k_->send(actions);
    KeyBatchResult result;
    // Counts events in order while their needed totals fit in the number of actions sent, e.g.
    // needed {1,1,1,2} with 1 action sent gives 3.
    while (result.accepted < events && needed[result.accepted] <= sent.accepted) {
      ++result.accepted;
    }
    // An XTest failure takes precedence over the error that stopped the batch early.
    if (sent.error) {
      result.error = desktop_error(*sent.error, "XTestFakeKeyEvent");
    } else if (stop) {
      result.error = std::move(stop);
    }
    return result;
  }

  std::shared_ptr<X11Keyboard> k_;
};

}  // namespace

// Maps a Windows virtual-key code to an X keysym, and returns 0 when the key has no mapping.
std::uint32_t keysym_for_vk(std::uint16_t vk) {
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    default:
      break;
  }
  if (vk >= 0x30 && vk <= 0x39) {
    // The digit keys share their codes with the keysyms of the digits 0-9.
    return vk;  // the digit keys
  }
  if (vk >= 0x41 && vk <= 0x5A) {
    // For example, 0x41 maps to 0x61, the keysym of 'a'.
    return vk + 0x20u;  // a letter key is the key of its lower-case letter
  }
  if (vk >= 0x70 && vk <= 0x7B) {
    // Twelve codes, 0x70 to 0x7B, map to F1 to F12; 0x72 gives F3.
    return XK_F1 + (vk - 0x70u);
  }
  return 0;
}

DesktopError desktop_error(const XFailure& failure, const char* what) {
  // BadWindow means the window no longer exists, so it is reported as Gone, not as a System
  // failure.
  auto kind = failure.code == kBadWindow ? DesktopError::Kind::Gone : DesktopError::Kind::System;
  return DesktopError{kind, failure.code, fmt::format("{}: {}", what, failure.text)};
}

util::Result<std::shared_ptr<Windows>, DesktopError> make_x11_windows() {
  auto x = X11Windows::open();
  if (x.is_err()) {
    // A display that cannot be opened is reported as not implemented, and the desktop then goes
    // without this facet.
    return util::Err(not_implemented(x.error().text));
  }
  return util::Ok(
      std::shared_ptr<Windows>(std::make_shared<X11WindowsFacet>(std::move(x).value())));
}

util::Result<std::shared_ptr<Keyboard>, DesktopError> make_x11_keyboard(X11KeyboardTuning tuning) {
  auto opened = X11Keyboard::open(tuning);
  if (opened.is_err()) {
    return util::Err(not_implemented(opened.error().text));
  }
  std::shared_ptr<X11Keyboard> k = std::move(opened).value();
  // Registered before it is returned, so its bindings are cleared at exit even if the facet
  // outlives main.
  register_keyboard(k);
  return util::Ok(std::shared_ptr<Keyboard>(std::make_shared<X11KeyboardFacet>(std::move(k))));
}

void clear_x11_key_bindings() {
  // Live keyboards are collected under the lock, then cleared after it is released, so the
  // registry mutex is not held during X calls and the shared pointers keep each keyboard alive
  // while it is cleared.
  std::vector<std::shared_ptr<X11Keyboard>> live;
  {
    KeyboardRegistry& r = keyboard_registry();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.keyboards) {
      if (auto k = w.lock()) {
        live.push_back(std::move(k));
      }
    }
  }
  for (const auto& k : live) {
    k->clear_bindings();
  }
}

Desktop make_x11_desktop() {
  Desktop d;
  d.clock = system_clock();
  // A facet that fails to open is left unset, and the desktop is still returned with whatever did
  // open.
  if (auto w = make_x11_windows(); w.is_ok()) {
    d.windows = std::move(w).value();
  }
  if (auto k = make_x11_keyboard(); k.is_ok()) {
    d.keyboard = std::move(k).value();
  }
  add_clipboard_and_accessibility(d);
  // Pictures need no display: decoded by gdk-pixbuf in any session.
  d.images = make_gdk_pixbuf_codec();
  return d;
}

}  // namespace sorvane::platform::linux_backend
