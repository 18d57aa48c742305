// The SPEAKING lock watchdog: once per pump tick it ends a lock that no inject will come for —
// a silent utterance (`audio:stop` and a blank final) or no audio signal for longer than the
// cap — and answers whether the lock still counts as recording (the tray follows that answer).
// Runs on the session's pump thread; the handlers change the same cells on the client's
// dispatch thread, so each cell's lock is taken alone and only to read or change it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "socket/clock.hpp"
#include "socket/focus_lock.hpp"
#include "socket/session.hpp"

namespace sorvane::socket {

struct LockWatchCells {
  FocusLockCell& focus_lock;
  InstantCell& armed_deadline;
  InstantCell& audio_stamp;
  Cell<SpeechEndFlags>& speech_end_flags;
};

// `held_since` is the pump's memory of when it first saw the current lock held (changed here);
// `cap_secs` is the cap in whole seconds (at least 1).
bool speaking_lock_watchdog(const LockWatchCells& cells, std::optional<Instant>& held_since,
                            Instant now, std::uint64_t cap_secs, std::string_view channel);

}  // namespace sorvane::socket
