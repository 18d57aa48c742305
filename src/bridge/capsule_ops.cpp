/*
 * Runs the capsule window's commands and watches its X11 native style. configure_capsule_window
 * makes the window unfocusable, applies the unactivatable style, and records the window id and the
 * style read back in the process-wide CapsuleStyleWatch. Later commands call
 * watch_capsule_exstyle, which compares the live id and style with that record and logs each
 * problem once per id. The caret and position answers turn physical pixels into logical ones by
 * dividing by the window's scale factor. add_capsule_bodies registers the bodies on the router;
 * most of them answer null when the window is missing.
 */
#include "bridge/capsule_ops.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "inject/clipboard_paste.hpp"
#include "inject/clipboard_snapshot.hpp"
#include "platform/desktop.hpp"

namespace sorvane::bridge {

namespace {

void log(std::string_view message) { forensic::forensic_tagged("capsule", message); }

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string describe(const std::optional<platform::NativeStyle>& style) {
  // A style that could not be read is still described in the same shape, with both derived bits
  // shown as false.
  if (!style) return "x11{unreadable} NOACTIVATE=false TOOLWINDOW=false";
  return describe_native_style(*style);
}

std::optional<platform::NativeStyle> read_style(const platform::Window& window) {
  auto style = window.native_style();
  // The read error is dropped, so callers see only "no style".
  if (style.is_err()) return std::nullopt;
  return style.value();
}

// The capsule window's scale factor when it is a usable divisor, else 1.
double usable_scale(std::optional<double> scale) {
  // A missing, NaN, infinite, zero or negative scale would give infinities or sign flips when used
  // as a divisor. It falls back to 1, so the pixels pass through unchanged.
  if (!scale || !std::isfinite(*scale) || *scale <= 0) return 1.0;
  return *scale;
}

std::optional<double> scale_of(const platform::WindowPtr& window) {
  if (!window) return std::nullopt;
  auto scale = window->scale_factor();
  if (scale.is_err()) return std::nullopt;
  return scale.value();
}

// With no app handle this answers null, so every body treats a missing app like a missing window.
platform::WindowPtr capsule_of(const Call& c) {
  return c.app() ? c.app()->get_window(kCapsuleLabel) : nullptr;
}

}  // namespace

std::string describe_native_style(const platform::NativeStyle& style) {
  // The double braces are fmt's escape for literal braces. The text reads e.g.
  // x11{override_redirect=true input=false skip_taskbar=true} NOACTIVATE=true TOOLWINDOW=true.
  return fmt::format("x11{{override_redirect={} input={} skip_taskbar={}}} NOACTIVATE={} TOOLWINDOW={}",
                     yes_no(style.override_redirect), yes_no(style.input_hint), yes_no(style.skip_taskbar),
                     yes_no(style.no_activate()), yes_no(style.tool_window()));
}

// Upper-case hex with a 0x prefix; for example 48234497 gives 0x2E00001.
std::string fmt_xid(std::uint64_t xid) { return fmt::format("0x{:X}", xid); }

// ---- the style watch

void CapsuleStyleWatch::record_configure(std::uint64_t xid, const platform::NativeStyle& after) {
  // A poisoned lock is taken over and its state used as it stands, so the watch keeps working
  // after an earlier holder failed.
  auto lock = mu_.lock();
  if (lock.was_poisoned()) lock.take_over();
  configured_ = xid;
  configured_style_ = after;
  // The run count stops at the largest uint32 instead of wrapping back to 0.
  if (runs_ < std::numeric_limits<std::uint32_t>::max()) ++runs_;
  // A new configure clears both warning marks, so a problem seen again after it is reported again.
  warned_unconfigured_or_recreated_.reset();
  warned_bits_lost_.reset();
}

std::optional<std::string> CapsuleStyleWatch::check(std::string_view tag, std::uint64_t live_xid,
                                                    const platform::NativeStyle& live) {
  auto lock = mu_.lock();
  if (lock.was_poisoned()) lock.take_over();
  // Warnings are kept to one per xid: the same unconfigured or recreated window is reported once,
  // and a different xid is reported afresh.
  if (!configured_) {
    if (warned_unconfigured_or_recreated_ == live_xid) return std::nullopt;
    warned_unconfigured_or_recreated_ = live_xid;
    return fmt::format(
        "watch@{} UNCONFIGURED — capsule xid={} reached this touchpoint before configure_capsule_window "
        "ever applied the style (configure_runs=0); {}",
        tag, fmt_xid(live_xid), describe_native_style(live));
  }
  if (*configured_ != live_xid) {
    if (warned_unconfigured_or_recreated_ == live_xid) return std::nullopt;
    warned_unconfigured_or_recreated_ = live_xid;
    return fmt::format(
        "watch@{} RECREATED — configured xid={}, live xid={}; configure_capsule_window has NOT re-run for "
        "the live one (configure_runs={}, still pointing at the old xid); {}",
        tag, fmt_xid(*configured_), fmt_xid(live_xid), runs_, describe_native_style(live));
  }
  // This is the only quiet case: the configured id with NOACTIVATE and TOOLWINDOW both still set.
  // Anything else is reported once per id as bits lost.
  if (live.no_activate() && live.tool_window()) return std::nullopt;
  if (warned_bits_lost_ == live_xid) return std::nullopt;
  warned_bits_lost_ = live_xid;
  return fmt::format("watch@{} BITS LOST — same xid={} we configured, but now {}; at configure time it read {}",
                     tag, fmt_xid(live_xid), describe_native_style(live), describe_native_style(configured_style_));
}

std::uint32_t CapsuleStyleWatch::configure_runs() {
  auto lock = mu_.lock();
  if (lock.was_poisoned()) lock.take_over();
  return runs_;
}

// A function-local static, so every command body shares one watch, built on first use.
CapsuleStyleWatch& capsule_style_watch() {
  static CapsuleStyleWatch watch;
  return watch;
}

void configure_capsule_window(const platform::AppHandle& app) {
  platform::WindowPtr window = app ? app->get_window(kCapsuleLabel) : nullptr;
  if (!window) {
    log("configure: REFUSED — no window labelled `capsule`; OVERRIDE_REDIRECT + INPUT_HINT=false were NEVER "
        "applied and the capsule can take foreground");
    return;
  }
  // The failure is logged, but the configure goes on and the style is still applied below.
  if (auto focusable = window->set_focusable(false); focusable.is_err()) {
    log(fmt::format(
        "configure: set_focusable(false) FAILED ({}) — the window layer will keep regenerating a style "
        "without INPUT_HINT=false, so the style set below is lost again at the next window-flag change and "
        "the capsule takes the foreground on click",
        focusable.error()));
  }
  // Without a native id there is nothing to record, so the configure stops here and configure_runs
  // does not change.
  auto xid = window->native_handle();
  if (xid.is_err()) {
    log(fmt::format("configure: REFUSED — the `capsule` window has no XID yet ({}); OVERRIDE_REDIRECT + "
                    "INPUT_HINT=false were NEVER applied",
                    xid.error()));
    return;
  }
  // The style is read before and after the apply; the apply's own result is ignored. The watch
  // keeps what the after-read shows, or a default style when it is unreadable, so later checks
  // compare against what was actually read.
  std::optional<platform::NativeStyle> before = read_style(*window);
  (void)window->apply_unactivatable_style();
  std::optional<platform::NativeStyle> after = read_style(*window);
  capsule_style_watch().record_configure(xid.value(), after.value_or(platform::NativeStyle{}));
  log(fmt::format("configure: xid={} before {} -> after {}", fmt_xid(xid.value()), describe(before),
                  describe(after)));
}

void watch_capsule_exstyle(platform::Window& window, std::string_view tag) {
  // Without an id or a readable style there is nothing to compare, and the check is skipped
  // without a log line.
  auto xid = window.native_handle();
  if (xid.is_err()) return;
  auto live = read_style(window);
  if (!live) return;
  if (auto line = capsule_style_watch().check(tag, xid.value(), *live)) log(*line);
}

// ---- the caret

util::OrderedJson CaretRectAnswer::to_json() const {
  // OrderedJson keeps these keys in the order set here, and that is the order the page receives.
  util::OrderedJson j = util::OrderedJson::object();
  j["x"] = x;
  j["y"] = y;
  j["width"] = width;
  j["height"] = height;
  j["work_x"] = work_x;
  j["work_y"] = work_y;
  j["work_width"] = work_width;
  j["work_height"] = work_height;
  return j;
}

bool usable_caret(const platform::CaretRect& c) {
  // An all-zero rectangle means no caret. A usable caret also needs a positive height, a width of
  // zero or more, and a positive work area. For example x=0, y=0, width=0, height=20 passes if the
  // work area is positive.
  bool all_zero = c.x == 0 && c.y == 0 && c.width == 0 && c.height == 0;
  return !all_zero && c.height > 0 && c.width >= 0 && c.work_width > 0 && c.work_height > 0;
}

std::optional<CaretRectAnswer> caret_in_logical_pixels(const std::optional<platform::CaretRect>& physical,
                                                       std::optional<double> scale) {
  if (!physical || !usable_caret(*physical)) return std::nullopt;
  // Every field, the work area included, is divided by the same scale; scale 2 turns x=200,
  // height=40 into 100 and 20.
  const double s = usable_scale(scale);
  const platform::CaretRect& c = *physical;
  return CaretRectAnswer{c.x / s,      c.y / s,      c.width / s,      c.height / s,
                         c.work_x / s, c.work_y / s, c.work_width / s, c.work_height / s};
}

// ---- the commands

void add_capsule_bodies(Router& router) {
  router.set_body("caret_rect", [](Call& c) {
    std::optional<platform::CaretRect> caret;
    // With no accessibility service the caret stays empty, and the answer is null.
    if (auto a11y = platform::current_desktop().accessibility) caret = a11y->caret_rect();
    auto answer = caret_in_logical_pixels(caret, scale_of(capsule_of(c)));
    return answer ? Answer::record(answer->to_json()) : Answer::null();
  });

  router.set_body("capsule_position", [](Call& c) {
    platform::WindowPtr window = capsule_of(c);
    if (!window) return Answer::null();
    // The outer position is divided by the same usable scale as caret_rect, so both answers are in
    // logical pixels.
    const double s = usable_scale(scale_of(window));
    auto at = window->outer_position();
    if (at.is_err()) {
      log(fmt::format("drag: outer_position FAILED — {}", at.error()));
      return Answer::null();
    }
    util::OrderedJson j = util::OrderedJson::object();
    j["x"] = at.value().x / s;
    j["y"] = at.value().y / s;
    return Answer::record(std::move(j));
  });

  router.set_body("capsule_start_drag", [](Call& c) {
    platform::WindowPtr window = capsule_of(c);
    if (!window) {
      log("drag: start refused — capsule window not found");
      return Answer::error(std::string(kCapsuleNotFoundText));
    }
    // The style is checked before each touch of the window, so a lost style is logged under the
    // tag of the command that noticed it.
    watch_capsule_exstyle(*window, "drag");
    auto started = window->start_dragging();
    if (started.is_err()) {
      log(fmt::format("drag: start_dragging FAILED — {}", started.error()));
      // The platform's error text rejects the page's call unchanged.
      return Answer::error(started.error());
    }
    log("drag: handed to the OS move loop");
    return Answer::null();
  });

  router.set_body("capsule_hide", [](Call& c) {
    platform::WindowPtr window = capsule_of(c);
    if (!window) {
      log("hide FAILED — capsule window not found");
      return Answer::null();
    }
    // Without an XID the hide is not attempted at all.
    if (window->native_handle().is_err()) {
      log("hide FAILED — no XID for the capsule window");
      return Answer::null();
    }
    (void)window->hide();
    // The X server's map state, not the toolkit's flag: the flag is cleared by the hide itself,
    // whatever the server made of the unmap.
    auto view = window->native_view();
    // A missing view or an unknown visibility counts as hidden, and no failure is logged.
    if (view && view->visible.value_or(false)) log("hide FAILED — still IsViewable after XUnmapWindow");
    return Answer::null();
  });

  router.set_body("capsule_move", [](Call& c) {
    if (platform::WindowPtr window = capsule_of(c)) {
      watch_capsule_exstyle(*window, "move");
      (void)window->set_position(c.number("x"), c.number("y"));
    }
    return Answer::null();
  });

  router.set_body("capsule_resize", [](Call& c) {
    if (platform::WindowPtr window = capsule_of(c)) {
      watch_capsule_exstyle(*window, "resize");
      (void)window->set_size(c.number("width"), c.number("height"));
    }
    return Answer::null();
  });

  router.set_body("capsule_surface", [](Call& c) {
    platform::WindowPtr window = capsule_of(c);
    if (!window) return Answer::null();
    watch_capsule_exstyle(*window, "surface");
    // A window without an XID is not shown; the watch above has already skipped it for the same
    // reason.
    if (window->native_handle().is_err()) return Answer::null();
    // A failed visibility query leaves the window as it is.
    auto visible = window->is_visible();
    // Mapping an override-redirect window puts it on top without activating it; a window that is
    // already shown is left exactly where it is in the stacking order.
    if (visible.is_ok() && !visible.value()) (void)window->show();
    return Answer::null();
  });

  router.set_body("capsule_click_through", [](Call& c) {
    if (platform::WindowPtr window = capsule_of(c)) {
      watch_capsule_exstyle(*window, "click_through");
      (void)window->set_ignore_cursor_events(c.flag("ignore"));
    }
    return Answer::null();
  });

  // Replaces the user's clipboard (nothing is saved or restored); under the clipboard lock so
  // that it never lands in the middle of a paste's capture, offer and restore.
  router.set_body("capsule_copy_text", [](Call& c) {
    // Without a clipboard service the body fails with the not-built text before taking the lock.
    auto clipboard = platform::current_desktop().clipboard;
    if (!clipboard) return Answer::error(std::string(kBodyNotBuiltText));
    // The new text goes through restore_clipboard_snapshot as a one-entry list. The entry is built
    // before the lock is taken.
    std::vector<inject::ClipboardEntry> entries{clipboard->text_entry(c.text("text"))};
    // The lock is held until the body returns, across the whole write.
    auto lock = inject::clipboard_lock().lock();
    if (lock.was_poisoned()) lock.take_over();
    auto written = inject::restore_clipboard_snapshot(*clipboard, entries);
    // A write failure rejects the page's call with the error's display text.
    if (written.is_err()) return Answer::error(written.error().display());
    return Answer::null();
  });
}

}  // namespace sorvane::bridge
