// The simulated desktop: an in-memory session behind the platform facets, on which the
// injection and focus code runs deterministically. Windows belong to processes and have titles,
// focus facts, integrity levels and accessibility answers; the test sets the foreground. Keys
// land in the foreground window's text (so a read-back can confirm them); a batch can be cut
// short or fail. The clipboard has formats and owners; a window that is a paste target asks for
// its formats when it sees the paste chord, at once or after a virtual delay; a clipboard manager
// can fetch every offer at once. The clock is virtual: sleeping advances it and runs whatever
// was scheduled for the time passed.
//
// Thread rule: configure windows and faults before the code under test runs; the facets may
// then be called from any thread (accessibility probes come from probe threads). Accessibility
// latencies are real time, because the code under test bounds them with real-time budgets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace sorvane::testing {

class SimClock final : public platform::Clock {
 public:
  SimClock();
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wall_now() override;
  // Advances the virtual time by `d`.
  void sleep_for(std::chrono::nanoseconds d) override;

  // Advances the time, running each scheduled action when its time is reached (in time order,
  // on the calling thread, with the virtual time set to the action's time).
  void advance(std::chrono::nanoseconds d);
  void schedule_after(std::chrono::nanoseconds d, std::function<void()> action);
  std::size_t pending() const;
  // Virtual time since the clock was made.
  std::chrono::nanoseconds elapsed() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_start_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> events_;
};

struct SimWindow {
  platform::ProcessId pid = 0;
  std::string title;
  // The name the window gives its program (X11: WM_CLASS instance); empty: none.
  std::string program_name;
  // What probe_gui_focus reads while this window is in front. By default the window itself
  // holds the focus, without an input context (the X11 picture).
  platform::GuiFocusFacts gui;
  // The integrity level of the window's process (or why it is unknown).
  platform::IntegrityLevel integrity = platform::kMediumIntegrity;
  // activate(): the error to answer, or whether the window then really becomes the foreground
  // (false: the call says yes but another window stays in front).
  std::optional<platform::DesktopError> activate_error;
  bool activation_takes = true;
  // The text that landed in the window (UTF-8).
  std::string text;
  // Formats the window asks for, in order, when it sees the paste chord; empty: it ignores it.
  std::vector<platform::ClipFormat> paste_formats;
  std::chrono::nanoseconds paste_delay{0};
  // The window pastes on its own chord only: Ctrl+Shift+V (a terminal) when set, else Ctrl+V.
  // The other chord pastes nothing.
  bool pastes_on_ctrl_shift_v = false;
  // The accessibility picture of the focused element and how long (real time) a call takes.
  platform::AccessibleFocus a11y;
  std::chrono::milliseconds a11y_latency{0};
  // The focused element's id for read-back; empty id is allowed. The value is `text`.
  std::string element_id = "element-1";
  bool value_readable = true;
  std::optional<platform::CaretRect> caret;
};

// One answer of the keyboard: deliver at most `accept` events of the next batch, then report
// `error` (absent: a refusal without a reason).
struct SimSendScript {
  std::size_t accept = 0;
  std::optional<platform::DesktopError> error;
};

struct SimPasteRequest {
  platform::WindowId window = 0;
  platform::ClipFormat format = 0;
  bool answered = false;
};

class SimDesktop : public std::enable_shared_from_this<SimDesktop> {
 public:
  static std::shared_ptr<SimDesktop> create();
  ~SimDesktop();

  // The facets, sharing this simulation (images: the unsupported codec).
  platform::Desktop desktop();
  SimClock& clock() { return *clock_; }
  std::shared_ptr<SimClock> clock_ptr() { return clock_; }

  // ---- processes and windows
  platform::ProcessId self_pid = 1000;
  platform::IntegrityLevel sender_integrity = platform::kMediumIntegrity;
  std::optional<bool> ui_access = false;
  void add_process(platform::ProcessId pid, std::optional<std::string> exe_path);
  // Creates the window when missing.
  SimWindow& window(platform::WindowId id);
  SimWindow& add_window(platform::WindowId id, platform::ProcessId pid, std::string title);
  void remove_window(platform::WindowId id);
  // Puts the window in front and reports it to the foreground watch (on the calling thread).
  void set_foreground(platform::WindowId id);
  // Reports a foreground change to the watch without changing anything (a repeat).
  void report_foreground(platform::WindowId id);
  platform::WindowId foreground_window();
  std::optional<platform::DesktopError> watch_error;
  bool watch_installed();
  std::size_t activations(platform::WindowId id);

  // ---- keyboard
  void script_send(SimSendScript script);
  std::vector<std::vector<platform::KeyEvent>> batches();
  // Virtual keys pressed and not released.
  std::set<std::uint16_t> held_keys();

  // ---- clipboard
  platform::ClipboardFormats formats{1, 2, 3, 4};
  // Registers a named format; answers its id.
  platform::ClipFormat add_format(std::string name, std::uint32_t family = 0, bool non_byte = false);
  // Another application takes the clipboard with these entries.
  void external_copy(std::string app, std::vector<platform::ClipboardEntry> entries);
  // What the clipboard holds now: the owner ("" nobody, "sorvane" our writer, "sorvane-offer"
  // our offer, else the application) and its entries (an offer's: its formats, no bytes).
  std::string clipboard_owner();
  std::vector<platform::ClipboardEntry> clipboard_entries();
  std::optional<platform::DesktopError> capture_error;
  // The n-th entry (0-based) of the next write fails with this error.
  std::optional<std::pair<std::size_t, platform::DesktopError>> write_failure;
  std::optional<platform::DesktopError> offer_error;
  std::optional<platform::CallFailure> announce_failure;
  std::vector<std::string> marks_not_set;
  std::optional<platform::CallFailure> withdraw_failure;
  // With a failed withdrawal: the system asked for every format first.
  bool render_all_on_failed_withdraw = false;
  // What the clipboard answers to `unfetched_offer_pastes_nothing` (X11: true).
  bool unfetched_offer_pastes_nothing = false;
  // A clipboard manager that fetches these formats of every new offer at once.
  std::vector<platform::ClipFormat> manager_fetches;
  std::vector<platform::ClipboardEntry> manager_history();
  std::vector<SimPasteRequest> paste_requests();
  std::size_t writes();

  // ---- accessibility
  // Probe calls running now (on probe threads).
  std::size_t probes_running();
  // Ends every latency now.
  void release_hangs();

 private:
  class SimWindows;
  class SimKeyboard;
  class SimClipboard;
  class SimOffer;
  class SimAccessibility;
  friend class SimWindows;
  friend class SimKeyboard;
  friend class SimClipboard;
  friend class SimOffer;
  friend class SimAccessibility;

  SimDesktop();
  struct Content {
    enum class Owner { Nobody, App, Writer, Offer } owner = Owner::Nobody;
    std::string app;
    std::vector<platform::ClipboardEntry> entries;
    const void* offer = nullptr;
    std::shared_ptr<platform::OfferSource> source;
    std::vector<platform::ClipFormat> offered;
  };
  void paste_into(platform::WindowId window);
  void wait_latency(std::chrono::milliseconds latency);
  void apply_events(std::span<const platform::KeyEvent> events, std::vector<platform::WindowId>& pastes);

  std::shared_ptr<SimClock> clock_;
  std::unique_ptr<platform::Windows> windows_facet_;
  std::unique_ptr<platform::Keyboard> keyboard_facet_;
  std::unique_ptr<platform::Clipboard> clipboard_facet_;
  std::unique_ptr<platform::Accessibility> accessibility_facet_;
  std::mutex mu_;
  std::condition_variable hang_cv_;
  bool hangs_released_ = false;
  std::size_t probes_running_ = 0;
  std::map<platform::ProcessId, std::optional<std::string>> processes_;
  std::map<platform::WindowId, SimWindow> windows_;
  platform::WindowId foreground_ = 0;
  std::function<void(platform::WindowId)> watch_;
  std::map<platform::WindowId, std::size_t> activations_;
  std::deque<SimSendScript> scripts_;
  std::vector<std::vector<platform::KeyEvent>> batches_;
  std::set<std::uint16_t> held_;
  std::optional<char16_t> pending_high_;
  std::map<platform::ClipFormat, std::string> format_names_;
  std::map<platform::ClipFormat, std::uint32_t> families_;
  std::set<platform::ClipFormat> non_byte_;
  platform::ClipFormat next_format_ = 100;
  Content content_;
  std::vector<platform::ClipboardEntry> manager_history_;
  std::vector<SimPasteRequest> paste_requests_;
  std::size_t writes_ = 0;
};

// Installs a desktop as the process's for the scope and puts the previous one back.
class ScopedDesktop {
 public:
  explicit ScopedDesktop(platform::Desktop desktop);
  ~ScopedDesktop();
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;

 private:
  platform::Desktop previous_;
};

}  // namespace sorvane::testing
