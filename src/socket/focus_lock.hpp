// The SPEAKING foreground lock of one session: while the user dictates, the window they were in
// stays the inject target until its text has gone in, then the lock cools down for 300 ms and
// ignores foreground changes. `FocusLockState` is shared by handle (`FocusLockCell`) between the
// session, its pump, its handlers and request threads; each holds the lock for one step, one
// arming or one read. Also the per-session time cells (`speaking_deadline`, `audio_activity`)
// and the lock's cap from SORVANE_LOCK_TIMEOUT_SECS. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "socket/cell.hpp"
#include "socket/clock.hpp"

namespace sorvane::socket {

// A window of another program: its handle (an X11 window id), application name and title.
struct LockWindow {
  std::uint64_t hwnd = 0;
  std::string app;
  std::string title;
  friend bool operator==(const LockWindow&, const LockWindow&) = default;
};

struct FocusLockState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct SpeakingLocked {
    LockWindow window;
    friend bool operator==(const SpeakingLocked&, const SpeakingLocked&) = default;
  };
  // An inject is in progress on the locked window.
  struct Injecting {
    LockWindow window;
    friend bool operator==(const Injecting&, const Injecting&) = default;
  };
  struct Cooldown {
    std::int64_t until = 0;  // Unix milliseconds
    friend bool operator==(const Cooldown&, const Cooldown&) = default;
  };
  using Mode = std::variant<Idle, SpeakingLocked, Injecting, Cooldown>;

  Mode state = Idle{};
  // The last foreground window of another program observed while observations counted.
  std::optional<LockWindow> foreground_sidecar;
  std::int64_t cooldown_ms = 300;
};
using FocusLockCell = Cell<FocusLockState>;

struct FocusObserved {
  LockWindow window;
};
struct InjectStarted {};
struct InjectFinished {
  std::int64_t at = 0;  // Unix milliseconds when the inject ended
};
using FocusLockEvent = std::variant<FocusObserved, InjectStarted, InjectFinished>;

// One transition at `now_ms` (Unix milliseconds). The caller holds the cell's lock.
void foreground_lock_step(FocusLockState& state, const FocusLockEvent& event, std::int64_t now_ms);
// From any state: SpeakingLocked on this window, which also becomes the foreground sidecar.
// Writes no deadline; the caller does. The caller holds the cell's lock.
void arm_speaking_lock(FocusLockState& state, std::uint64_t hwnd, std::string app,
                       std::string title);
// The window of SpeakingLocked or Injecting, else none.
std::optional<LockWindow> locked_window(const FocusLockState& state);

// An optional instant behind its own lock: the SPEAKING lock's deadline, the last audio signal.
using InstantCell = Cell<std::optional<Instant>>;

// Sets the cell to now; nothing when its lock is poisoned.
void touch_audio_activity(InstantCell& cell, Instant now);
// The stored instant; none when unset or when its lock is poisoned.
std::optional<Instant> last_audio_activity(InstantCell& cell);

// Brackets one inject on the SPEAKING lock: `InjectStarted` when made; `InjectFinished`, and the
// deadline cleared unless a new dictation armed the lock meanwhile, by `finish`, or by the
// destructor when the inject was left by an exception, so that no path leaves the lock in
// Injecting with its deadline standing. A poisoned lock is used as it is (it still holds a whole
// state). The cells and the clock outlive the bracket.
class InjectLockBracket {
 public:
  InjectLockBracket(FocusLockCell& lock, InstantCell* deadline, const Clock& clock);
  ~InjectLockBracket();
  InjectLockBracket(const InjectLockBracket&) = delete;
  InjectLockBracket& operator=(const InjectLockBracket&) = delete;
  // The finished step (once); answers whether the lock is SpeakingLocked after it.
  bool finish() noexcept;

 private:
  FocusLockCell& lock_;
  InstantCell* deadline_;
  const Clock& clock_;
  bool finished_ = false;
  bool still_speaking_ = false;
};

// SORVANE_LOCK_TIMEOUT_SECS: an optional "+" then decimal digits only, fitting 64 bits and not 0;
// anything else (unset included) gives 32.
std::uint64_t lock_timeout_secs();
// The cap for a lock armed at `now`: now + lock_timeout_secs() seconds.
Instant speaking_deadline_from(Instant now);

}  // namespace sorvane::socket
