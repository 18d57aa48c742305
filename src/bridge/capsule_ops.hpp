// The capsule window's native side: the one-time configuration that keeps it from ever taking
// the focus, the watch that reports when that style was lost, and the bodies of the commands the
// capsule page drives its window with (caret position, move, resize, show, hide, drag,
// click-through, copy text). Every line goes to the forensic log under the "capsule" tag.
//
// Threads: the window requests go through the window shell, which applies them on its main
// thread; `caret_rect` and `capsule_copy_text` run off the main thread (a foreign application's
// accessibility answer or the clipboard can be slow). The style watch is shared by all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/router.hpp"
#include "platform/accessibility.hpp"
#include "platform/window_shell.hpp"
#include "util/json.hpp"
#include "util/poison_mutex.hpp"

namespace sorvane::bridge {

inline constexpr std::string_view kCapsuleLabel = "capsule";
inline constexpr std::string_view kCapsuleNotFoundText = "capsule window not found";

// "x11{override_redirect=true input=false skip_taskbar=false} NOACTIVATE=true TOOLWINDOW=true"
std::string describe_native_style(const platform::NativeStyle& style);
// An X window id as upper-case hexadecimal without leading zeros, after "0x".
std::string fmt_xid(std::uint64_t xid);

// What configuration applied and which warnings were written, per window id.
class CapsuleStyleWatch {
 public:
  // A configuration of window `xid` that read `after` back.
  void record_configure(std::uint64_t xid, const platform::NativeStyle& after);
  // The one line (if any) the watch writes for the live window at touchpoint `tag`; each kind
  // of line is written once per window id until the next configuration.
  std::optional<std::string> check(std::string_view tag, std::uint64_t live_xid,
                                   const platform::NativeStyle& live);
  std::uint32_t configure_runs();

 private:
  util::PoisonableMutex mu_;
  std::optional<std::uint64_t> configured_;
  platform::NativeStyle configured_style_;
  std::uint32_t runs_ = 0;
  std::optional<std::uint64_t> warned_unconfigured_or_recreated_;
  std::optional<std::uint64_t> warned_bits_lost_;
};

// The process's watch.
CapsuleStyleWatch& capsule_style_watch();

// Makes the capsule unfocusable and logs what the display system holds before and after.
void configure_capsule_window(const platform::AppHandle& app);
// Reports (never repairs) a capsule whose style was lost or that was never configured.
void watch_capsule_exstyle(platform::Window& window, std::string_view tag);

// The caret rectangle and its monitor's work area in the capsule window's logical pixels.
struct CaretRectAnswer {
  double x = 0, y = 0, width = 0, height = 0;
  double work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  util::OrderedJson to_json() const;
};

// A caret the capsule can stand beside: not all zero, taller than zero, not narrower than zero,
// on a work area larger than zero. Anything else counts as no caret.
bool usable_caret(const platform::CaretRect& caret);
// `physical` divided by `scale` when that is a finite number above zero, else by 1.
std::optional<CaretRectAnswer> caret_in_logical_pixels(const std::optional<platform::CaretRect>& physical,
                                                       std::optional<double> scale);

// Plugs the capsule commands into the router.
void add_capsule_bodies(Router& router);

}  // namespace sorvane::bridge
