// Admission of phones to the capsule: one phone at a time holds it (first come, on the channel
// it joined); the holder, or else the only channel whose confirmed roster has phones, names the
// primary channel. One `AdmissionState` per process, shared by handle between both sessions'
// handlers and pumps, the watchdog thread and command workers. Each operation takes its lock
// once, copies or changes what it needs and logs after releasing it; a poisoned lock is used as
// it is. The `Sessions` lock, when held, is always taken before this one. Any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket/cell.hpp"
#include "socket/channel.hpp"
#include "socket/clock.hpp"
#include "util/json.hpp"

namespace sorvane::socket {

struct CapsuleHolder {
  std::string mobile_id;
  Channel channel = Channel::lan;
  friend bool operator==(const CapsuleHolder&, const CapsuleHolder&) = default;
};

struct Liveness {
  Instant at;
  bool connected = false;
};

struct AdmissionFields {
  std::optional<CapsuleHolder> holder;
  Instant created_at;
  std::array<std::optional<Liveness>, 2> liveness;  // by channel_index
  Channel default_channel = Channel::lan;
  std::array<bool, 2> has_phones{};  // by channel_index: the last confirmed roster had phones
  std::optional<Channel> roster_channel;  // the only channel whose confirmed roster has phones
};

class AdmissionState {
 public:
  AdmissionState(Channel default_channel, std::shared_ptr<const Clock> clock);

  // The fields under the lock; a poisoned lock is taken over.
  Cell<AdmissionFields>::Access lock();
  const std::shared_ptr<const Clock>& clock() const { return clock_; }
  std::atomic<bool>& watchdog_started() { return watchdog_started_; }
  // Marks the lock poisoned (tests of the poisoned paths).
  void poison() { fields_.poison(); }

 private:
  Cell<AdmissionFields> fields_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<bool> watchdog_started_{false};
};

// A session handler's view of admission: the shared state (absent for a session built without
// one) and the handler's channel.
struct HandlerContext {
  std::shared_ptr<AdmissionState> admission;
  Channel channel = Channel::lan;
};

// The holder's channel, else the roster channel, else the default. The caller holds the lock.
Channel primary_channel(const AdmissionFields& fields);

struct ClaimOutcome {
  bool admitted = false;
  std::optional<CapsuleHolder> holder;  // when refused: the phone that holds the capsule
};
ClaimOutcome claim_capsule(AdmissionState& state, Channel channel, std::string_view mobile_id);
void release_capsule_if_held_by(AdmissionState& state, Channel channel, std::string_view mobile_id);
std::optional<CapsuleHolder> take_holder_if(AdmissionState& state, std::string_view mobile_id);
// After the user released a phone and the server accepted: frees the capsule when this phone
// held it, and logs so.
void operator_free_capsule(AdmissionState& state, std::string_view mobile_id, bool revoke);
std::optional<CapsuleHolder> reconcile_capsule_holder(AdmissionState& state, Channel channel,
                                                      const std::vector<std::string>& confirmed);
// Frees a holder whose channel has not reported for 30 s (32 s after a connected report).
std::optional<CapsuleHolder> take_expired_holder(AdmissionState& state, Instant now);
// The pump's report of its channel, every tick.
void stamp_liveness(AdmissionState& state, Channel channel, Instant now, bool connected);

// The roster of phones present on one session, as the socket client keeps it.
class RosterOps {
 public:
  struct ReplaceAnswer {
    bool kept = false;  // an empty list within 2 s of a join left the set as it was
    std::size_t count = 0;
  };
  virtual ~RosterOps() = default;
  virtual ReplaceAnswer roster_replace(const std::vector<std::string>& ids) = 0;
  virtual void clear_roster() = 0;
};

// On a successful `pc:register` or `pc:reconnect` acknowledgement (kind is the event name):
// replaces the roster with the confirmed phones and updates the holder and the roster flags.
void reconcile_roster(std::string_view kind, const util::Json& ack, const HandlerContext& context,
                      RosterOps& roster);

// Starts the thread "sorvane-admission-watchdog" once per state; true when this call started it.
// The thread holds only a weak reference and ends once the state is gone.
bool start_admission_watchdog(const std::shared_ptr<AdmissionState>& state);
// One watchdog wake-up: frees an expired holder and logs it; false once the state is gone.
bool admission_watchdog_tick(const std::weak_ptr<AdmissionState>& state);

}  // namespace sorvane::socket
