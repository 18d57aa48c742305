#include "socket/lock_watchdog.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"

namespace sorvane::socket {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

bool is_held(const FocusLockState& s) {
  return std::holds_alternative<FocusLockState::SpeakingLocked>(s.state) ||
         std::holds_alternative<FocusLockState::Injecting>(s.state);
}

// Moves a lock that is still held to Idle; a lock that ended meanwhile stays as the other thread
// left it.
void release(const LockWatchCells& c, std::optional<Instant>& held_since) {
  {
    auto lock = c.focus_lock.lock();
    if (is_held(*lock)) lock->state = FocusLockState::Idle{};
  }
  {
    auto deadline = c.armed_deadline.lock();
    deadline->reset();
  }
  held_since.reset();
}

std::int64_t whole_secs(std::chrono::nanoseconds d) {
  return duration_cast<seconds>(d).count();
}

// A cap too large for the clock never runs out.
bool below_cap(std::chrono::nanoseconds silence, std::uint64_t cap_secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(
      duration_cast<seconds>(std::chrono::nanoseconds::max()).count());
  if (cap_secs >= kMax) return true;
  return silence < seconds(static_cast<std::int64_t>(cap_secs));
}

}  // namespace

bool speaking_lock_watchdog(const LockWatchCells& c, std::optional<Instant>& held_since,
                            Instant now, std::uint64_t cap_secs, std::string_view channel) {
  bool held = false;
  bool speaking = false;
  {
    auto lock = c.focus_lock.lock();  // a poisoned lock is read all the same
    held = is_held(*lock);
    speaking = std::holds_alternative<FocusLockState::SpeakingLocked>(lock->state);
  }
  if (!held) {
    held_since.reset();
    auto flags = c.speech_end_flags.lock();
    *flags = SpeechEndFlags{};
    return false;
  }
  if (!held_since) held_since = now;
  const Instant since = *held_since;

  if (speaking) {
    bool silent = false;
    {
      auto flags = c.speech_end_flags.lock();
      if (flags->audio_stopped && flags->empty_final) {
        *flags = SpeechEndFlags{};
        silent = true;
      }
    }
    if (silent) {
      release(c, held_since);
      forensic::forensic_tagged(
          "lock",
          fmt::format("empty final after audio:stop -> release (channel={}): held {}s. The "
                      "utterance carried no text, so no inject:request can follow and there is "
                      "nothing left to hold the window for; the tray stops claiming recording "
                      "from this tick instead of at the {}s cap.",
                      channel, whole_secs(now - since), cap_secs));
      return false;
    }
  }

  bool deadline_passed = false;
  {
    auto deadline = c.armed_deadline.lock();
    deadline_passed = deadline->has_value() && now >= **deadline;
  }
  std::optional<Instant> audio = last_audio_activity(c.audio_stamp);
  Instant reference = audio && *audio > since ? *audio : since;
  std::chrono::nanoseconds silence = now > reference ? now - reference : std::chrono::nanoseconds(0);
  if (below_cap(silence, cap_secs)) return true;

  release(c, held_since);
  forensic::stderr_line("SPEAKING lock watchdog — forced release");
  std::int64_t quiet = audio ? whole_secs(now - *audio) : -1;
  forensic::forensic_tagged(
      "lock",
      fmt::format("SPEAKING lock watchdog — forced release (channel={}): held {}s, no audio "
                  "signal for {}s (cap {}s, armed_deadline_also_expired={}). The tray stops "
                  "claiming 录音 from this tick; nothing was injected, nothing was dropped.",
                  channel, whole_secs(now - since), quiet, cap_secs, deadline_passed));
  return false;
}

}  // namespace sorvane::socket
