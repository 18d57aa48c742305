// The real clock, the bundle of a session without a backend, and the process's installed
// desktop.
#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop.hpp"

namespace sorvane::platform {
namespace {

// Steady time for intervals and timeouts, wall time for stamps; sleep_for blocks the calling
// thread.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// The error every stub answers with, naming the missing feature through not_implemented.
template <class T>
util::Result<T, DesktopError> unsupported(const char* what) {
  return util::Err{not_implemented(what)};
}

// Answers 0 for every window and process question except self_pid, which reads the real process
// id, so callers see "no foreground window" rather than an error.
class UnsupportedWindows final : public Windows {
 public:
  WindowId foreground() override { return 0; }
  ProcessId window_pid(WindowId) override { return 0; }
  ProcessId self_pid() override { return static_cast<ProcessId>(::getpid()); }
  util::Result<std::string, DesktopError> process_image_path(ProcessId) override {
    return unsupported<std::string>("process image path");
  }
  util::Result<std::string, DesktopError> window_title(WindowId) override {
    return unsupported<std::string>("window title");
  }
  util::Status<DesktopError> activate(WindowId) override {
    return unsupported<util::Unit>("window activation");
  }
  GuiFocusFacts gui_focus() override { return {}; }
  // Passing 0 makes the target side the NoWindowProcess error, matching window_pid's 0.
  IntegrityFacts integrity(WindowId) override { return equal_integrity(0); }
  util::Status<DesktopError> watch_foreground(std::function<void(WindowId)>) override {
    return unsupported<util::Unit>("foreground watch");
  }
};

class UnsupportedKeyboard final : public Keyboard {
 public:
  KeyBatchResult send(std::span<const KeyEvent>) override {
    return KeyBatchResult{0, not_implemented("keystrokes")};
  }
};

class UnsupportedClipboard final : public Clipboard {
 public:
  ClipboardFormats formats() override { return {}; }
  // The UTF-8 bytes are copied as given under format 0, with no terminator added.
  ClipboardEntry text_entry(std::string_view utf8) override {
    return ClipboardEntry{0, std::vector<std::uint8_t>(utf8.begin(), utf8.end())};
  }
  std::string format_name(ClipFormat format) override { return fmt::format("format {}", format); }
  std::uint32_t format_family(ClipFormat) override { return 0; }
  util::Result<ClipboardCapture, DesktopError> capture() override {
    return unsupported<ClipboardCapture>("clipboard capture");
  }
  util::Status<DesktopError> write(std::span<const ClipboardEntry>) override {
    return unsupported<util::Unit>("clipboard write");
  }
  util::Result<std::unique_ptr<ClipboardOffer>, DesktopError> create_offer(
      std::shared_ptr<OfferSource>) override {
    return unsupported<std::unique_ptr<ClipboardOffer>>("clipboard offer");
  }
  // Nothing can be written, so every asked format is reported missing, in the asked order.
  std::vector<ClipFormat> missing(std::span<const ClipFormat> formats) override {
    return {formats.begin(), formats.end()};
  }
  void hand_over_at_exit() override {}
};

class UnsupportedAccessibility final : public Accessibility {
 public:
  AccessibleFocus focus_probe(WindowId) override {
    AccessibleFocus f;
    f.note = "no accessibility service";
    return f;
  }
  std::optional<FocusedValue> focused_value() override { return std::nullopt; }
  std::optional<CaretRect> caret_rect() override { return std::nullopt; }
};

class UnsupportedImages final : public ImageCodec {
 public:
  util::Result<DecodedImage, ImageError> decode_bgra(std::span<const std::uint8_t>, ImageKind,
                                                    std::uint64_t) override {
    // Both name the step that is absent, with kind Step and the numeric fields 0.
    return util::Err{ImageError{ImageError::Kind::Step, "picture decoder", 0, 0, 0}};
  }
  util::Result<std::vector<std::uint8_t>, ImageError> encode_png(const DecodedImage&) override {
    return util::Err{ImageError{ImageError::Kind::Step, "PNG encoder", 0, 0, 0}};
  }
};

// g_mu guards the pointer and the Desktop it points to; a later install overwrites that object in
// place, and copies handed out earlier keep their own shared_ptrs.
std::mutex g_mu;
Desktop* g_installed = nullptr;  // lives until the process ends

}  // namespace

// Example: kind Gone with what "window title" gives "window title: window gone"; kind System with
// code 5 gives "window title (code 5)", as does any value outside the enum.
std::string describe(const DesktopError& e) {
  switch (e.kind) {
    case DesktopError::Kind::NotImplemented:
      return fmt::format("{}: not implemented on this platform", e.what);
    case DesktopError::Kind::Gone:
      return fmt::format("{}: window gone", e.what);
    case DesktopError::Kind::System:
      break;
  }
  return fmt::format("{} (code {})", e.what, e.code);
}

// Each probe error maps to a fixed snake_case tag; a value outside the enum gives "unknown".
const char* integrity_error_tag(IntegrityProbeError e) {
  switch (e) {
    case IntegrityProbeError::NoWindowProcess: return "no_window_process";
    case IntegrityProbeError::OpenProcessDenied: return "open_process_denied";
    case IntegrityProbeError::OpenTokenDenied: return "open_token_denied";
    case IntegrityProbeError::TokenSize: return "token_size";
    case IntegrityProbeError::TokenQueryFailed: return "token_query_failed";
    case IntegrityProbeError::NoLabelSid: return "no_label_sid";
    case IntegrityProbeError::NoLabelRid: return "no_label_rid";
  }
  return "unknown";
}

// Sender and target both get medium integrity, so no level gap is reported; a target pid of 0 puts
// the NoWindowProcess error in target instead of a level.
IntegrityFacts equal_integrity(ProcessId target_pid) {
  IntegrityFacts f;
  f.sender = kMediumIntegrity;
  f.ui_access = false;
  f.target_pid = target_pid;
  if (target_pid == 0) {
    f.target = IntegrityProbeError::NoWindowProcess;
  } else {
    f.target = kMediumIntegrity;
  }
  return f;
}

// The function-local static is built once, thread-safely, on the first call; every call shares
// that one clock.
std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Each call makes fresh stub objects; only the clock is shared between calls.
Desktop unsupported_desktop() {
  Desktop d;
  d.clock = system_clock();
  d.windows = std::make_shared<UnsupportedWindows>();
  d.keyboard = std::make_shared<UnsupportedKeyboard>();
  d.clipboard = std::make_shared<UnsupportedClipboard>();
  d.accessibility = std::make_shared<UnsupportedAccessibility>();
  d.images = std::make_shared<UnsupportedImages>();
  return d;
}

// Every member left null is filled from the stubs before the lock is taken, so an installed
// Desktop never holds a null member.
void install_desktop(Desktop desktop) {
  Desktop base = unsupported_desktop();
  if (!desktop.clock) desktop.clock = base.clock;
  if (!desktop.windows) desktop.windows = base.windows;
  if (!desktop.keyboard) desktop.keyboard = base.keyboard;
  if (!desktop.clipboard) desktop.clipboard = base.clipboard;
  if (!desktop.accessibility) desktop.accessibility = base.accessibility;
  if (!desktop.images) desktop.images = base.images;
  std::lock_guard lock(g_mu);
  if (g_installed == nullptr) {
    g_installed = new Desktop(std::move(desktop));
  } else {
    *g_installed = std::move(desktop);
  }
}

// Returns a copy, so callers keep working with the members they got even if another install
// replaces them.
Desktop current_desktop() {
  {
    std::lock_guard lock(g_mu);
    if (g_installed != nullptr) return *g_installed;
  }
  // The lock is released first because install_desktop takes g_mu itself and std::mutex is not
  // recursive; a first call without any install thus installs the all-stub desktop.
  install_desktop(Desktop{});
  std::lock_guard lock(g_mu);
  return *g_installed;
}

}  // namespace sorvane::platform
