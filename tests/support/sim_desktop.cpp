/*
 * Simulates the desktop platform for tests: a SimDesktop holds windows, processes, clipboard
 * content, held keys and one-shot injected failures under its mutex, and four facet classes
 * implement the platform's window, keyboard, clipboard and accessibility interfaces by reading and
 * changing that shared state. desktop() hands the facets out as shared_ptrs that share ownership
 * of the SimDesktop, so it must be made through create(). Time comes from SimClock, which moves
 * only when advanced and runs scheduled actions in due order; delayed pastes are scheduled on it.
 * ScopedDesktop installs a desktop for a scope and puts the previous one back.
 */
#include "support/sim_desktop.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace sorvane::testing {

using platform::ClipFormat;
using platform::DesktopError;
using platform::WindowId;

// ---------------------------------------------------------------- clock

SimClock::SimClock()
    : start_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      now_(start_),
      wall_start_(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1798761600000)) {}

// Steady time changes only through advance or sleep_for and never follows the real clock.
std::chrono::steady_clock::time_point SimClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

// Wall time is the fixed wall start plus simulated elapsed time: after advance(5s) from creation,
// wall_now is wall_start_ + 5s.
std::chrono::system_clock::time_point SimClock::wall_now() {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

// Sleeping advances simulated time, so the sleeper itself runs every action that falls due and
// returns at once in real time.
void SimClock::sleep_for(std::chrono::nanoseconds d) { advance(d); }

// The target is fixed up front, so actions scheduled by other actions still run when they fall due
// before it.
void SimClock::advance(std::chrono::nanoseconds d) {
  std::chrono::steady_clock::time_point target;
  {
    std::lock_guard lock(mu_);
    target = now_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Example: now 0, events at 2s and 7s, advance(5s): the 2s action runs with now at 2s, the 7s
  // one is past the target, and now ends at 5s.
  while (true) {
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      auto it = events_.begin();
      if (it == events_.end() || it->first > target) {
        if (now_ < target) now_ = target;
        return;
      }
      // Time moves to the event's due time before its action runs, so the action sees its own due
      // time and now never goes backwards.
      if (now_ < it->first) now_ = it->first;
      action = std::move(it->second);
      events_.erase(it);
    }
    // Run with the clock's lock released so the action may call now or schedule_after without
    // blocking on it.
    action();
  }
}

// The due time is relative to simulated now; nothing runs until advance reaches it.
void SimClock::schedule_after(std::chrono::nanoseconds d, std::function<void()> action) {
  std::lock_guard lock(mu_);
  events_.emplace(now_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                  std::move(action));
}

std::size_t SimClock::pending() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::chrono::nanoseconds SimClock::elapsed() const {
  std::lock_guard lock(mu_);
  return now_ - start_;
}

// ---------------------------------------------------------------- facets

class SimDesktop::SimWindows final : public platform::Windows {
 public:
  explicit SimWindows(SimDesktop& s) : s_(s) {}

  WindowId foreground() override {
    std::lock_guard lock(s_.mu_);
    return s_.foreground_;
  }
  // An unknown window reports process id 0.
  platform::ProcessId window_pid(WindowId window) override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.windows_.find(window);
    return it == s_.windows_.end() ? 0 : it->second.pid;
  }
  platform::ProcessId self_pid() override {
    std::lock_guard lock(s_.mu_);
    return s_.self_pid;
  }
  // A process added with no image path fails the same way as an unknown one.
  util::Result<std::string, DesktopError> process_image_path(platform::ProcessId pid) override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.processes_.find(pid);
    if (it == s_.processes_.end() || !it->second) {
      return util::Err{DesktopError{DesktopError::Kind::System, 13,
                                    fmt::format("read /proc/{}/exe", pid)}};
    }
    return util::Ok{*it->second};
  }
  util::Result<std::string, DesktopError> window_title(WindowId window) override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.windows_.find(window);
    if (it == s_.windows_.end()) {
      return util::Err{DesktopError{DesktopError::Kind::Gone, 3, "window title"}};
    }
    return util::Ok{it->second.title};
  }
  util::Result<std::string, DesktopError> window_program_name(WindowId window) override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.windows_.find(window);
    if (it == s_.windows_.end()) {
      return util::Err{DesktopError{DesktopError::Kind::Gone, 3, "WM_CLASS"}};
    }
    return util::Ok{it->second.program_name};
  }
  // The attempt is counted before any check, so failed activations count too: activating a removed
  // window twice gives activations() == 2 with the foreground unchanged.
  util::Status<DesktopError> activate(WindowId window) override {
    std::function<void(WindowId)> watch;
    {
      std::lock_guard lock(s_.mu_);
      ++s_.activations_[window];
      auto it = s_.windows_.find(window);
      if (it == s_.windows_.end()) {
        return util::Err{DesktopError{DesktopError::Kind::Gone, 3, "window activation"}};
      }
      if (it->second.activate_error) return util::Err{*it->second.activate_error};
      // A window whose activation does not take fails without becoming the foreground, and the
      // watcher is not told.
      if (!it->second.activation_takes) {
        return util::Err{DesktopError{DesktopError::Kind::System, 0,
                                      "window activation not confirmed by the window manager"}};
      }
      s_.foreground_ = window;
      watch = s_.watch_;
    }
    // The watcher is copied under the lock and called after it is released, so a watcher that
    // calls back into the desktop does not run while the lock is held.
    if (watch) watch(window);
    return util::ok();
  }
  // Reports the foreground window's facts; with no known foreground window the facts are defaults.
  platform::GuiFocusFacts gui_focus() override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.windows_.find(s_.foreground_);
    if (it == s_.windows_.end()) return {};
    return it->second.gui;
  }
  // The sender facts are always filled; the target's come from its window, and a missing window or
  // process id 0 yields NoWindowProcess.
  platform::IntegrityFacts integrity(WindowId target) override {
    std::lock_guard lock(s_.mu_);
    platform::IntegrityFacts f;
    f.sender = s_.sender_integrity;
    f.ui_access = s_.ui_access;
    auto it = s_.windows_.find(target);
    if (it == s_.windows_.end() || it->second.pid == 0) {
      f.target = platform::IntegrityProbeError::NoWindowProcess;
      return f;
    }
    f.target_pid = it->second.pid;
    f.target = it->second.integrity;
    return f;
  }
  // An injected watch error refuses the install and keeps any earlier watcher; a successful call
  // replaces it, so there is one watcher at a time.
  util::Status<DesktopError> watch_foreground(std::function<void(WindowId)> on_change) override {
    std::lock_guard lock(s_.mu_);
    if (s_.watch_error) return util::Err{*s_.watch_error};
    s_.watch_ = std::move(on_change);
    return util::ok();
  }

 private:
  SimDesktop& s_;
};

class SimDesktop::SimKeyboard final : public platform::Keyboard {
 public:
  explicit SimKeyboard(SimDesktop& s) : s_(s) {}

  // Every batch is recorded whole, even when partly refused. Each call takes at most one queued
  // script, oldest first; a script that accepts fewer events than the batch cuts it short: a batch
  // of 5 with accept 2 applies the first 2 and returns accepted 2 with the script's error, while
  // accept 9 is used up with no effect.
  platform::KeyBatchResult send(std::span<const platform::KeyEvent> batch) override {
    platform::KeyBatchResult result;
    std::vector<WindowId> pastes;
    std::optional<DesktopError> error;
    {
      std::lock_guard lock(s_.mu_);
      s_.batches_.emplace_back(batch.begin(), batch.end());
      std::size_t accept = batch.size();
      if (!s_.scripts_.empty()) {
        SimSendScript script = s_.scripts_.front();
        s_.scripts_.pop_front();
        if (script.accept < accept) {
          accept = script.accept;
          error = script.error;
        }
      }
      s_.apply_events(batch.first(accept), pastes);
      result.accepted = accept;
      if (accept < batch.size()) result.error = error;
    }
    // Pastes found while applying keys run after the lock is released, since paste_into takes the
    // lock itself and calls into the offer's source.
    for (WindowId w : pastes) {
      std::chrono::nanoseconds delay{0};
      {
        std::lock_guard lock(s_.mu_);
        auto it = s_.windows_.find(w);
        if (it == s_.windows_.end()) continue;
        delay = it->second.paste_delay;
      }
      if (delay.count() == 0) {
        s_.paste_into(w);
      } else {
        // A weak pointer keeps a pending delayed paste from holding the desktop alive; once the
        // desktop is gone the action does nothing.
        std::weak_ptr<SimDesktop> weak = s_.weak_from_this();
        s_.clock_->schedule_after(delay, [weak, w] {
          if (auto self = weak.lock()) self->paste_into(w);
        });
      }
    }
    return result;
  }

 private:
  SimDesktop& s_;
};

class SimDesktop::SimOffer final : public platform::ClipboardOffer {
 public:
  SimOffer(std::shared_ptr<SimDesktop> s, std::shared_ptr<platform::OfferSource> source)
      : s_(std::move(s)), source_(std::move(source)) {}
  // The clipboard is cleared only while it still names this offer, so it never keeps a pointer to
  // a destroyed offer.
  ~SimOffer() override {
    std::lock_guard lock(s_->mu_);
    if (s_->content_.offer == this) s_->content_ = Content{};
  }

  // An injected announce failure is used once and leaves the clipboard untouched. Otherwise the
  // offer takes the clipboard, and each format that is both offered and in manager_fetches is
  // rendered outside the lock and stored in the manager history; a format that renders nothing is
  // passed over without delivered being called.
  platform::Announcement announce(std::span<const ClipFormat> formats) override {
    platform::Announcement a;
    std::vector<ClipFormat> fetch;
    {
      std::lock_guard lock(s_->mu_);
      if (s_->announce_failure) {
        a.failed = *s_->announce_failure;
        s_->announce_failure.reset();
        return a;
      }
      Content c;
      c.owner = Content::Owner::Offer;
      c.offer = this;
      c.source = source_;
      c.offered.assign(formats.begin(), formats.end());
      s_->content_ = std::move(c);
      a.marks_not_set = s_->marks_not_set;
      for (ClipFormat f : s_->manager_fetches) {
        if (std::find(formats.begin(), formats.end(), f) != formats.end()) fetch.push_back(f);
      }
    }
    for (ClipFormat f : fetch) {
      auto data = source_->render(f);
      if (!data) continue;
      source_->delivered(f);
      std::lock_guard lock(s_->mu_);
      s_->manager_history_.push_back({f, data->bytes});
    }
    return a;
  }

  void pump() override {}

  // If another owner holds the clipboard nothing is cleared; taken_by_other is true only for an
  // external application's copy, not for a plain write. An injected failure is reported once, yet
  // the clipboard is still cleared below.
  platform::Withdrawal withdraw() override {
    std::lock_guard lock(s_->mu_);
    platform::Withdrawal w;
    if (s_->content_.offer != this) {
      w.kind = platform::Withdrawal::Kind::NotOurs;
      w.taken_by_other = s_->content_.owner == Content::Owner::App;
      return w;
    }
    if (s_->withdraw_failure) {
      w.kind = platform::Withdrawal::Kind::Failed;
      w.failure = *s_->withdraw_failure;
      w.render_all_requested = s_->render_all_on_failed_withdraw;
      s_->withdraw_failure.reset();
    }
    s_->content_ = Content{};
    return w;
  }

 private:
  std::shared_ptr<SimDesktop> s_;
  std::shared_ptr<platform::OfferSource> source_;
};

class SimDesktop::SimClipboard final : public platform::Clipboard {
 public:
  explicit SimClipboard(SimDesktop& s) : s_(s) {}

  platform::ClipboardFormats formats() override {
    std::lock_guard lock(s_.mu_);
    return s_.formats;
  }
  platform::ClipboardEntry text_entry(std::string_view utf8) override {
    return {formats().text, std::vector<std::uint8_t>(utf8.begin(), utf8.end())};
  }
  // Unnamed formats get a generated name: format 42 becomes "format 42".
  std::string format_name(ClipFormat format) override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.format_names_.find(format);
    return it == s_.format_names_.end() ? fmt::format("format {}", format) : it->second;
  }
  // An unregistered format has family 0.
  std::uint32_t format_family(ClipFormat format) override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.families_.find(format);
    return it == s_.families_.end() ? 0 : it->second;
  }
  // An injected capture error is used once. The content is copied under the lock so our own offer
  // can be rendered after it is released; offered formats that render nothing are listed as
  // skipped.
  util::Result<platform::ClipboardCapture, DesktopError> capture() override {
    Content c;
    {
      std::lock_guard lock(s_.mu_);
      if (s_.capture_error) {
        DesktopError e = *s_.capture_error;
        s_.capture_error.reset();
        return util::Err{e};
      }
      c = s_.content_;
    }
    platform::ClipboardCapture cap;
    if (c.owner == Content::Owner::Offer) {
      // Our own offer: its data comes from our table, never from a conversion.
      for (ClipFormat f : c.offered) {
        auto data = c.source->render(f);
        if (data) {
          cap.entries.push_back({f, data->bytes});
        } else {
          cap.skipped.push_back(f);
        }
      }
      return util::Ok{std::move(cap)};
    }
    // For other owners, non-byte formats and empty payloads are listed as skipped rather than
    // captured.
    std::lock_guard lock(s_.mu_);
    for (const auto& e : c.entries) {
      if (s_.non_byte_.count(e.format) > 0 || e.bytes.empty()) {
        cap.skipped.push_back(e.format);
      } else {
        cap.entries.push_back(e);
      }
    }
    return util::Ok{std::move(cap)};
  }
  // Every call counts, failed ones too. An armed failure {n, error} with n below the entry count
  // keeps only the first n entries and returns the error once: {1, e} with 3 entries leaves one
  // entry and returns e. A failure whose n is not below the count stays armed for a later write.
  util::Status<DesktopError> write(std::span<const platform::ClipboardEntry> entries) override {
    std::lock_guard lock(s_.mu_);
    ++s_.writes_;
    Content c;
    c.owner = Content::Owner::Writer;
    std::optional<DesktopError> failed;
    std::size_t keep = entries.size();
    if (s_.write_failure && s_.write_failure->first < entries.size()) {
      keep = s_.write_failure->first;
      failed = s_.write_failure->second;
      s_.write_failure.reset();
    }
    c.entries.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep));
    // Keeping no entries leaves the clipboard ownerless rather than owned by the writer.
    if (c.entries.empty()) c.owner = Content::Owner::Nobody;
    s_.content_ = std::move(c);
    if (failed) return util::Err{*failed};
    return util::ok();
  }
  // An injected offer error is used once. The offer holds a shared pointer to the desktop and so
  // keeps it alive.
  util::Result<std::unique_ptr<platform::ClipboardOffer>, DesktopError> create_offer(
      std::shared_ptr<platform::OfferSource> source) override {
    {
      std::lock_guard lock(s_.mu_);
      if (s_.offer_error) {
        DesktopError e = *s_.offer_error;
        s_.offer_error.reset();
        return util::Err{e};
      }
    }
    std::unique_ptr<platform::ClipboardOffer> offer =
        std::make_unique<SimOffer>(s_.shared_from_this(), std::move(source));
    return util::Ok{std::move(offer)};
  }
  // Returns the requested formats the current clipboard neither offers nor holds as entries, in
  // request order, duplicates included.
  std::vector<ClipFormat> missing(std::span<const ClipFormat> formats) override {
    std::lock_guard lock(s_.mu_);
    std::vector<ClipFormat> have = s_.content_.offered;
    for (const auto& e : s_.content_.entries) have.push_back(e.format);
    std::vector<ClipFormat> out;
    for (ClipFormat f : formats) {
      if (std::find(have.begin(), have.end(), f) == have.end()) out.push_back(f);
    }
    return out;
  }
  void hand_over_at_exit() override {}
  bool unfetched_offer_pastes_nothing() override {
    std::lock_guard lock(s_.mu_);
    return s_.unfetched_offer_pastes_nothing;
  }

 private:
  SimDesktop& s_;
};

class SimDesktop::SimAccessibility final : public platform::Accessibility {
 public:
  explicit SimAccessibility(SimDesktop& s) : s_(s) {}

  // probes_running_ is raised before the wait and lowered after it, so a test can see a probe held
  // in wait_latency. An unknown window yields default facts with no wait.
  platform::AccessibleFocus focus_probe(WindowId foreground) override {
    platform::AccessibleFocus facts;
    std::chrono::milliseconds latency{0};
    {
      std::lock_guard lock(s_.mu_);
      ++s_.probes_running_;
      auto it = s_.windows_.find(foreground);
      if (it != s_.windows_.end()) {
        facts = it->second.a11y;
        latency = it->second.a11y_latency;
      }
    }
    s_.wait_latency(latency);
    std::lock_guard lock(s_.mu_);
    --s_.probes_running_;
    return facts;
  }
  std::optional<platform::FocusedValue> focused_value() override {
    std::chrono::milliseconds latency{0};
    {
      std::lock_guard lock(s_.mu_);
      auto it = s_.windows_.find(s_.foreground_);
      if (it == s_.windows_.end()) return std::nullopt;
      latency = it->second.a11y_latency;
    }
    // The foreground is looked up again after the wait because it may have changed or been removed
    // meanwhile; the value reflects the state after the wait.
    s_.wait_latency(latency);
    std::lock_guard lock(s_.mu_);
    auto it = s_.windows_.find(s_.foreground_);
    if (it == s_.windows_.end() || !it->second.value_readable) return std::nullopt;
    return platform::FocusedValue{it->second.element_id, it->second.text};
  }
  std::optional<platform::CaretRect> caret_rect() override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.windows_.find(s_.foreground_);
    if (it == s_.windows_.end()) return std::nullopt;
    return it->second.caret;
  }

 private:
  SimDesktop& s_;
};

// ---------------------------------------------------------------- the simulation

namespace {

// Drops the last UTF-8 code point: trailing continuation bytes (10xxxxxx) first, then the lead
// byte. "aé" (61 C3 A9) drops A9, then C3, leaving "a"; an empty string is unchanged.
void pop_last_scalar(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}
}  // namespace

// The four built-in formats get names; formats added later get theirs in add_format.
SimDesktop::SimDesktop() : clock_(std::make_shared<SimClock>()) {
  format_names_ = {{formats.text, "UTF8_STRING"},
                   {formats.png, "image/png"},
                   {formats.dib, "image/bmp"},
                   {formats.bitmap, "image/x-derived-bitmap"}};
}

// The facets are built only once the shared_ptr exists; each keeps a plain reference to the
// desktop, which owns it.
std::shared_ptr<SimDesktop> SimDesktop::create() {
  auto s = std::shared_ptr<SimDesktop>(new SimDesktop());
  s->windows_facet_ = std::make_unique<SimWindows>(*s);
  s->keyboard_facet_ = std::make_unique<SimKeyboard>(*s);
  s->clipboard_facet_ = std::make_unique<SimClipboard>(*s);
  s->accessibility_facet_ = std::make_unique<SimAccessibility>(*s);
  return s;
}

SimDesktop::~SimDesktop() = default;

// Each pointer addresses a facet but shares ownership of the desktop, so any facet handed out
// keeps the whole simulation alive; this needs the desktop owned by a shared_ptr.
platform::Desktop SimDesktop::desktop() {
  auto self = shared_from_this();
  platform::Desktop d;
  d.clock = clock_;
  d.windows = std::shared_ptr<platform::Windows>(self, windows_facet_.get());
  d.keyboard = std::shared_ptr<platform::Keyboard>(self, keyboard_facet_.get());
  d.clipboard = std::shared_ptr<platform::Clipboard>(self, clipboard_facet_.get());
  d.accessibility = std::shared_ptr<platform::Accessibility>(self, accessibility_facet_.get());
  d.images = platform::unsupported_desktop().images;
  return d;
}

// A process with no path makes process_image_path fail for it.
void SimDesktop::add_process(platform::ProcessId pid, std::optional<std::string> exe_path) {
  std::lock_guard lock(mu_);
  processes_[pid] = std::move(exe_path);
}

// Gets or creates the window; a new window's GUI facts start as valid, focused on the window
// itself, with IME asked. The returned reference stays valid until remove_window erases the entry.
SimWindow& SimDesktop::window(WindowId id) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = windows_.try_emplace(id);
  if (inserted) {
    it->second.gui.gui_ok = true;
    it->second.gui.focus = id;
    it->second.gui.ime_asked = true;
  }
  return it->second;
}

SimWindow& SimDesktop::add_window(WindowId id, platform::ProcessId pid, std::string title) {
  SimWindow& w = window(id);
  std::lock_guard lock(mu_);
  w.pid = pid;
  w.title = std::move(title);
  return w;
}

void SimDesktop::remove_window(WindowId id) {
  std::lock_guard lock(mu_);
  windows_.erase(id);
}

// Changes the foreground and notifies the watcher, outside the lock.
void SimDesktop::set_foreground(WindowId id) {
  std::function<void(WindowId)> watch;
  {
    std::lock_guard lock(mu_);
    foreground_ = id;
    watch = watch_;
  }
  if (watch) watch(id);
}

// Notifies the watcher without changing the foreground, so a test can send a report that disagrees
// with the real foreground.
void SimDesktop::report_foreground(WindowId id) {
  std::function<void(WindowId)> watch;
  {
    std::lock_guard lock(mu_);
    watch = watch_;
  }
  if (watch) watch(id);
}

WindowId SimDesktop::foreground_window() {
  std::lock_guard lock(mu_);
  return foreground_;
}

bool SimDesktop::watch_installed() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(watch_);
}

std::size_t SimDesktop::activations(WindowId id) {
  std::lock_guard lock(mu_);
  auto it = activations_.find(id);
  return it == activations_.end() ? 0 : it->second;
}

void SimDesktop::script_send(SimSendScript script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

std::vector<std::vector<platform::KeyEvent>> SimDesktop::batches() {
  std::lock_guard lock(mu_);
  return batches_;
}

std::set<std::uint16_t> SimDesktop::held_keys() {
  std::lock_guard lock(mu_);
  return held_;
}

// Called with the desktop lock held. Typed text goes to the foreground window; with no known
// foreground window characters are dropped, but held keys are still tracked.
void SimDesktop::apply_events(std::span<const platform::KeyEvent> events,
                              std::vector<WindowId>& pastes) {
  auto it = windows_.find(foreground_);
  std::string* text = it == windows_.end() ? nullptr : &it->second.text;
  auto put = [&](char32_t cp) {
    if (text != nullptr) *text += util::encode_utf8(cp);
  };
  for (const platform::KeyEvent& e : events) {
    switch (e.kind) {
      case platform::KeyEvent::Kind::UnicodeDown: {
        char16_t u = static_cast<char16_t>(e.code);
        // UTF-16 pairs are joined, even across batches because the high half is kept in a member:
        // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A low half with no high
        // half becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF) {
          pending_high_ = u;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          if (pending_high_) {
            put(0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) + (u - 0xDC00));
          } else {
            put(0xFFFD);
          }
          pending_high_.reset();
        } else {
          put(u);
        }
        break;
      }
      case platform::KeyEvent::Kind::UnicodeUp:
        break;
      case platform::KeyEvent::Kind::KeyDown:
        held_.insert(e.code);
        // Ctrl+V pastes only when the shift state matches the window: a window that pastes on
        // Ctrl+Shift+V ignores plain Ctrl+V. Any other key while Control is held types nothing,
        // Enter included.
        if (e.code == platform::vk::key_v && held_.count(platform::vk::control) > 0) {
          bool shift = held_.count(platform::vk::shift) > 0;
          if (it != windows_.end() && shift == it->second.pastes_on_ctrl_shift_v) {
            pastes.push_back(foreground_);
          }
        } else if (held_.count(platform::vk::control) > 0) {
          // Other chords (select all, undo) change nothing in the text model.
        } else if (e.code == platform::vk::enter) {
          put(U'\n');
        } else if (e.code == platform::vk::tab) {
          put(U'\t');
        } else if (e.code == platform::vk::space) {
          put(U' ');
        } else if (e.code == platform::vk::back && text != nullptr) {
          pop_last_scalar(*text);
        }
        break;
      case platform::KeyEvent::Kind::KeyUp:
        held_.erase(e.code);
        break;
    }
  }
}

// The window's formats and a copy of the clipboard are taken under the lock, and the offer is
// rendered outside it. Formats are tried in the window's order and each try is logged with whether
// data came back; the first format with data ends the paste, and only text-format data is added to
// the window's text.
void SimDesktop::paste_into(WindowId window) {
  std::vector<ClipFormat> wanted;
  Content c;
  ClipFormat text_format = 0;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    wanted = it->second.paste_formats;
    c = content_;
    text_format = formats.text;
  }
  for (ClipFormat f : wanted) {
    std::optional<std::vector<std::uint8_t>> data;
    if (c.owner == Content::Owner::Offer) {
      if (std::find(c.offered.begin(), c.offered.end(), f) != c.offered.end()) {
        if (auto r = c.source->render(f)) {
          data = r->bytes;
          c.source->delivered(f);
        }
      }
    } else {
      for (const auto& e : c.entries) {
        // When several entries share a format, the last one is used.
        if (e.format == f) data = e.bytes;
      }
    }
    std::lock_guard lock(mu_);
    paste_requests_.push_back({window, f, data.has_value()});
    if (!data) continue;
    auto it = windows_.find(window);
    if (it != windows_.end() && f == text_format) {
      it->second.text.append(data->begin(), data->end());
    }
    return;
  }
}

// Ids are handed out in sequence from next_format_; family 0 means none, matching format_family's
// answer for unregistered formats.
ClipFormat SimDesktop::add_format(std::string name, std::uint32_t family, bool non_byte) {
  std::lock_guard lock(mu_);
  ClipFormat id = next_format_++;
  format_names_[id] = std::move(name);
  if (family != 0) families_[id] = family;
  if (non_byte) non_byte_.insert(id);
  return id;
}

// Replaces the clipboard as an external application's copy, so a later withdraw of our offer
// reports it taken by another.
void SimDesktop::external_copy(std::string app, std::vector<platform::ClipboardEntry> entries) {
  std::lock_guard lock(mu_);
  Content c;
  c.owner = Content::Owner::App;
  c.app = std::move(app);
  c.entries = std::move(entries);
  content_ = std::move(c);
}

std::string SimDesktop::clipboard_owner() {
  std::lock_guard lock(mu_);
  switch (content_.owner) {
    case Content::Owner::Nobody: return "";
    case Content::Owner::App: return content_.app;
    case Content::Owner::Writer: return "sorvane";
    case Content::Owner::Offer: return "sorvane-offer";
  }
  return "";
}

// An offer's formats are listed with empty bytes, since their data is only rendered when fetched.
std::vector<platform::ClipboardEntry> SimDesktop::clipboard_entries() {
  std::lock_guard lock(mu_);
  if (content_.owner == Content::Owner::Offer) {
    std::vector<platform::ClipboardEntry> out;
    for (ClipFormat f : content_.offered) out.push_back({f, {}});
    return out;
  }
  return content_.entries;
}

std::vector<platform::ClipboardEntry> SimDesktop::manager_history() {
  std::lock_guard lock(mu_);
  return manager_history_;
}

std::vector<SimPasteRequest> SimDesktop::paste_requests() {
  std::lock_guard lock(mu_);
  return paste_requests_;
}

std::size_t SimDesktop::writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

std::size_t SimDesktop::probes_running() {
  std::lock_guard lock(mu_);
  return probes_running_;
}

// Lasting: once released, every current and later latency wait returns at once.
void SimDesktop::release_hangs() {
  std::lock_guard lock(mu_);
  hangs_released_ = true;
  hang_cv_.notify_all();
}

// Waits in real time, not simulated time, ending early once hangs are released.
void SimDesktop::wait_latency(std::chrono::milliseconds latency) {
  if (latency.count() <= 0) return;
  std::unique_lock lock(mu_);
  hang_cv_.wait_for(lock, latency, [this] { return hangs_released_; });
}

// The previous desktop is captured before the new one is installed, and the destructor installs it
// again.
ScopedDesktop::ScopedDesktop(platform::Desktop desktop) : previous_(platform::current_desktop()) {
  platform::install_desktop(std::move(desktop));
}

ScopedDesktop::~ScopedDesktop() { platform::install_desktop(std::move(previous_)); }

}  // namespace sorvane::testing
