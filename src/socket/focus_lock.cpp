/*
 * Runs one session's SPEAKING foreground lock as a state machine: arming sets SpeakingLocked, an
 * inject's start moves it to Injecting, its end to Cooldown, and Cooldown returns to Idle on the
 * first step at or after its end time. `InjectLockBracket` sends the start and end steps around
 * one inject, each under the cell's lock, and afterwards clears the speaking deadline cell unless
 * the lock was re-armed. The timeout is read from the environment and turned into a deadline that
 * stays within the clock's range.
 */
#include "socket/focus_lock.hpp"

#include <cstdlib>
#include <limits>
#include <string_view>


namespace sorvane::socket {
namespace {

// Combines lambdas into one visitor for std::visit over the event variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Guards only against upward overflow; a negative `b` is added as it is.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}

constexpr std::uint64_t kDefaultLockSecs = 32;

}  // namespace

void foreground_lock_step(FocusLockState& s, const FocusLockEvent& event, std::int64_t now_ms) {
  using S = FocusLockState;
  // Expiry is applied before the event: with `until` at 10300, an observation at 10300 arrives in
  // Idle and is kept.
  if (auto* cooling = std::get_if<S::Cooldown>(&s.state); cooling && now_ms >= cooling->until) {
    s.state = S::Idle{};
  }
  std::visit(
      Overloaded{
          [&](const FocusObserved& e) {
            // Observations count only while idle; otherwise they are dropped, not kept.
            if (std::holds_alternative<S::Idle>(s.state)) s.foreground_sidecar = e.window;
          },
          [&](const InjectStarted&) {
            if (std::holds_alternative<S::Idle>(s.state)) {
              // Idle with no sidecar yet stays Idle; a start arriving in Cooldown or Injecting
              // changes nothing.
              if (s.foreground_sidecar) s.state = S::Injecting{*s.foreground_sidecar};
            } else if (auto* locked = std::get_if<S::SpeakingLocked>(&s.state)) {
              s.state = S::Injecting{locked->window};
            }
          },
          [&](const InjectFinished& e) {
            if (std::holds_alternative<S::Injecting>(s.state)) {
              // An inject ending at 10000 with the default 300 ms gives Cooldown until 10300. A
              // finish outside Injecting, as after re-arming during the inject, is ignored.
              s.state = S::Cooldown{saturating_add(e.at, s.cooldown_ms)};
            }
          },
      },
      event);
}

void arm_speaking_lock(FocusLockState& s, std::uint64_t hwnd, std::string app, std::string title) {
  LockWindow w{hwnd, std::move(app), std::move(title)};
  // The armed window also becomes the sidecar, so a later start from Idle targets it until an Idle
  // observation replaces it.
  s.foreground_sidecar = w;
  s.state = FocusLockState::SpeakingLocked{std::move(w)};
}

std::optional<LockWindow> locked_window(const FocusLockState& s) {
  if (auto* l = std::get_if<FocusLockState::SpeakingLocked>(&s.state)) return l->window;
  if (auto* i = std::get_if<FocusLockState::Injecting>(&s.state)) return i->window;
  return std::nullopt;
}

InjectLockBracket::InjectLockBracket(FocusLockCell& lock, InstantCell* deadline,
                                     const Clock& clock)
    : lock_(lock), deadline_(deadline), clock_(clock) {
  auto access = lock_.lock();
  // A poisoned cell is taken over and stepped from the state as it was left.
  if (access.was_poisoned()) access.take_over();
  foreground_lock_step(*access, InjectStarted{}, clock_.unix_millis());
}

InjectLockBracket::~InjectLockBracket() {
  (void)finish();
}

bool InjectLockBracket::finish() noexcept {
  // Repeat calls, the destructor's included, return the first answer without stepping again.
  if (finished_) return still_speaking_;
  finished_ = true;
  try {
    {
      auto access = lock_.lock();
      if (access.was_poisoned()) access.take_over();
      const std::int64_t at = clock_.unix_millis();
      foreground_lock_step(*access, InjectFinished{at}, at);
      // Still SpeakingLocked here means a new dictation armed the lock during the inject, so its
      // deadline is left standing.
      still_speaking_ = std::holds_alternative<FocusLockState::SpeakingLocked>(access->state);
    }
    // The cell's lock is released at the end of the block above before the deadline cell is
    // locked, so the two are never held together.
    if (!still_speaking_ && deadline_ != nullptr) {
      auto access = deadline_->lock();
      if (access.was_poisoned()) access.take_over();
      access->reset();
    }
  } catch (...) {
    // Only the clock seam can throw here; the lock then stays as the step left it.
  }
  return still_speaking_;
}

void touch_audio_activity(InstantCell& cell, Instant now) {
  auto access = cell.lock();
  // Unlike the bracket, this leaves a poisoned cell untouched.
  if (access.was_poisoned()) return;
  *access = now;
}

std::optional<Instant> last_audio_activity(InstantCell& cell) {
  auto access = cell.lock();
  if (access.was_poisoned()) return std::nullopt;
  return *access;
}

std::uint64_t lock_timeout_secs() {
  const char* raw = std::getenv("SORVANE_LOCK_TIMEOUT_SECS");
  if (raw == nullptr) return kDefaultLockSecs;
  std::string_view v(raw);
  // Only one leading '+' is dropped; a second sign makes the value fall back to the default.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultLockSecs;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultLockSecs;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so a digit that would push n past the 64-bit maximum gives the
    // default instead of wrapping.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultLockSecs;
    n = n * 10 + digit;
  }
  // "+45" gives 45, while "0" and "-5" give 32.
  return n == 0 ? kDefaultLockSecs : n;
}

Instant speaking_deadline_from(Instant now) {
  // A cap beyond what the clock can hold is as good as no cap at all.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Instant::duration::max()).count() / 2);
  std::uint64_t secs = lock_timeout_secs();
  // Clamping to half the clock's range keeps the conversion of seconds to a duration in range.
  if (secs > kMaxSecs) secs = kMaxSecs;
  auto cap = std::chrono::seconds(static_cast<std::int64_t>(secs));
  // The addition is checked first, so a `now` near the clock's end gives Instant::max instead of
  // overflowing.
  if (now > Instant::max() - cap) return Instant::max();
  return now + cap;
}

}  // namespace sorvane::socket
