/*
 * Decides which phone holds the single capsule of the process and on which channel (LAN or cloud),
 * and frees it when the holder leaves its roster, goes unreachable or is freed by the operator.
 * Every operation takes the fields through `AdmissionState::lock`, so each one is atomic on its
 * own, and the lock is released before anything is logged. Roster acks from either channel feed
 * `reconcile_roster`, which can drop the holder and recompute which channel alone has phones. A
 * detached watchdog thread ticks once a second and frees a holder whose channel has gone
 * unreachable.
 */
#include "socket/admission.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace sorvane::socket {
namespace {

// How long the holder's channel may go without a liveness stamp before the watchdog frees the
// capsule.
constexpr auto kUnreachableFor = std::chrono::seconds(30);
// Extra time added to the stamp when the last stamp said the channel was connected.
constexpr auto kConnectedGrace = std::chrono::seconds(2);

// Joins the ids with ", " inside brackets, each quoted by `util::quoted`; an empty list gives
// "[]".
std::string bracketed_ids(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::quoted(ids[i]);
  }
  return out + "]";
}

}  // namespace

AdmissionState::AdmissionState(Channel default_channel, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {
  // The creation time is the expiry base for a holder whose channel was never stamped.
  auto f = fields_.lock();
  f->created_at = clock_->now();
  f->default_channel = default_channel;
}

Cell<AdmissionFields>::Access AdmissionState::lock() {
  auto access = fields_.lock();
  // A lock left poisoned by a failed holder is taken over rather than refused, so the state stays
  // usable after such a failure.
  if (access.was_poisoned()) access.take_over();
  return access;
}

// Picks the holder's channel first, then the one channel whose roster has phones, then the process
// default.
Channel primary_channel(const AdmissionFields& f) {
  if (f.holder) return f.holder->channel;
  if (f.roster_channel) return *f.roster_channel;
  return f.default_channel;
}

ClaimOutcome claim_capsule(AdmissionState& state, Channel channel, std::string_view mobile_id) {
  Instant now = state.clock()->now();
  auto f = state.lock();
  // A fresh claim stamps its channel as connected now, so the watchdog counts from the claim plus
  // the connected grace.
  if (!f->holder) {
    f->holder = CapsuleHolder{std::string(mobile_id), channel};
    f->liveness[channel_index(channel)] = Liveness{now, true};
    return {true, std::nullopt};
  }
  // A repeat claim by the same phone on the same channel succeeds without a new stamp; any other
  // claimant gets the current holder back.
  if (f->holder->mobile_id == mobile_id && f->holder->channel == channel) return {true, std::nullopt};
  return {false, f->holder};
}

void release_capsule_if_held_by(AdmissionState& state, Channel channel, std::string_view mobile_id) {
  auto f = state.lock();
  // The release happens only when both the id and the channel match, so a stale release from the
  // other channel leaves a newer hold in place.
  if (f->holder && f->holder->mobile_id == mobile_id && f->holder->channel == channel) {
    f->holder.reset();
  }
}

std::optional<CapsuleHolder> take_holder_if(AdmissionState& state, std::string_view mobile_id) {
  auto f = state.lock();
  // Matches on the id alone, whichever channel the hold is on.
  if (!f->holder || f->holder->mobile_id != mobile_id) return std::nullopt;
  return std::exchange(f->holder, std::nullopt);
}

void operator_free_capsule(AdmissionState& state, std::string_view mobile_id, bool revoke) {
  auto taken = take_holder_if(state, mobile_id);
  if (!taken) return;
  forensic::forensic_tagged(
      "admission", fmt::format("capsule freed by operator — {} on {} was {}", taken->mobile_id,
                               channel_name(taken->channel), revoke ? "unpaired" : "disconnected"));
}

std::optional<CapsuleHolder> reconcile_capsule_holder(AdmissionState& state, Channel channel,
                                                      const std::vector<std::string>& confirmed) {
  auto f = state.lock();
  // Only a holder on the acked channel can be dropped; a roster from the other channel says
  // nothing about it.
  if (!f->holder || f->holder->channel != channel) return std::nullopt;
  for (const auto& id : confirmed) {
    if (id == f->holder->mobile_id) return std::nullopt;
  }
  return std::exchange(f->holder, std::nullopt);
}

std::optional<CapsuleHolder> take_expired_holder(AdmissionState& state, Instant now) {
  auto f = state.lock();
  if (!f->holder) return std::nullopt;
  Instant base;
  // Example: a stamp at t=100 with connected true gives base 102; at now=131 only 29s have passed
  // and the holder stays, at now=132 it is freed.
  if (const auto& seen = f->liveness[channel_index(f->holder->channel)]) {
    base = seen->at + (seen->connected ? kConnectedGrace : Instant::duration::zero());
  } else {
    // Without a stamp the count starts at creation, capped at now.
    base = std::min(f->created_at, now);
  }
  // A base in the future counts as no time passed.
  if (now < base || now - base < kUnreachableFor) return std::nullopt;
  return std::exchange(f->holder, std::nullopt);
}

void stamp_liveness(AdmissionState& state, Channel channel, Instant now, bool connected) {
  auto f = state.lock();
  f->liveness[channel_index(channel)] = Liveness{now, connected};
}

void reconcile_roster(std::string_view kind, const util::Json& ack, const HandlerContext& context,
                      RosterOps& roster) {
  if (!ack.is_object()) return;
  auto list = ack.find("connectedMobiles");
  if (list == ack.end() || !list->is_array()) return;
  std::vector<std::string> confirmed;
  std::size_t unusable = 0;
  for (const auto& e : *list) {
    // Entries that are not strings, or are empty strings, are counted and logged but never
    // confirmed.
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) {
      confirmed.push_back(e.get<std::string>());
    } else {
      ++unusable;
    }
  }
  if (unusable > 0) {
    forensic::forensic_tagged(
        "reconcile", fmt::format("{} ack — {} unusable connectedMobiles entr{} ignored", kind,
                                 unusable, unusable == 1 ? "y" : "ies"));
  }
  auto replaced = roster.roster_replace(confirmed);
  // A kept roster returns before the capsule and channel are touched, so that ack neither drops
  // the holder nor changes `has_phones`.
  if (replaced.kept) {
    std::fprintf(stderr, "[sorvane] reconcile: empty ack within JOINED_SUPPRESS — kept %zu\n",
                 replaced.count);
    forensic::forensic_tagged("reconcile", fmt::format("empty {} ack within JOINED_SUPPRESS — kept {}",
                                                       kind, replaced.count));
    return;
  }
  forensic::forensic_tagged("reconcile", fmt::format("{} ack — mobiles := {} {}", kind,
                                                     replaced.count, bracketed_ids(confirmed)));
  if (!context.admission) return;
  AdmissionState& state = *context.admission;
  Channel channel = context.channel;
  if (auto gone = reconcile_capsule_holder(state, channel, confirmed)) {
    forensic::forensic_tagged(
        "admission",
        fmt::format("capsule holder reconciled away — {} on {} is absent from its own channel's "
                    "confirmed roster ({} phone(s))",
                    gone->mobile_id, channel_name(gone->channel), confirmed.size()));
  }
  std::optional<Channel> roster_channel;
  {
    auto f = state.lock();
    f->has_phones[channel_index(channel)] = !confirmed.empty();
    bool lan = f->has_phones[channel_index(Channel::lan)];
    bool cloud = f->has_phones[channel_index(Channel::cloud)];
    // The roster channel is set only when exactly one channel has phones; both or neither leave it
    // empty and the default applies.
    f->roster_channel = lan == cloud ? std::nullopt
                                     : std::optional<Channel>(lan ? Channel::lan : Channel::cloud);
    roster_channel = f->roster_channel;
  }
  forensic::forensic_tagged(
      "admission", fmt::format("{} ack roster on {} — {} phone(s) ⇒ current channel {}", kind,
                               channel_name(channel), confirmed.size(),
                               roster_channel ? channel_name(*roster_channel)
                                              : "(no single channel — the process default stands)"));
}

bool admission_watchdog_tick(const std::weak_ptr<AdmissionState>& weak) {
  std::optional<CapsuleHolder> freed;
  {
    // The state is held strongly only for the tick, and the watchdog ends once the state has been
    // destroyed.
    auto state = weak.lock();
    if (!state) return false;
    freed = take_expired_holder(*state, state->clock()->now());
  }
  if (freed) {
    forensic::forensic_tagged(
        "admission", fmt::format("capsule freed by watchdog — {} on {} unreachable for {}s",
                                 freed->mobile_id, channel_name(freed->channel),
                                 kUnreachableFor.count()));
  }
  return true;
}

bool start_admission_watchdog(const std::shared_ptr<AdmissionState>& state) {
  // Only the first call starts a thread; a failed spawn clears the flag so a later call can try
  // again.
  if (state->watchdog_started().exchange(true)) return false;
  std::weak_ptr<AdmissionState> weak = state;
  std::shared_ptr<const Clock> clock = state->clock();
  try {
    // The thread keeps only a weak reference to the state and its own reference to the clock, so
    // it never keeps the state alive and can still sleep after the state is gone.
    util::spawn_named("sorvane-admission-watchdog", [weak, clock] {
      do {
        clock->sleep_for(std::chrono::seconds(1));
      } while (admission_watchdog_tick(weak));
    }).detach();
  } catch (const std::system_error& e) {
    state->watchdog_started().store(false);
    forensic::forensic_tagged(
        "admission", fmt::format("FAILED to start the capsule watchdog thread ({}) — the capsule "
                                 "can be held open by a dead channel until one starts",
                                 e.what()));
    return false;
  }
  return true;
}

}  // namespace sorvane::socket
