/*
 * Keeps the set of phone ids present on one socket session and handles the join and leave events
 * that change it. Joins and leaves change one id, while handshake acknowledgements replace or
 * clear the whole set. Every change republishes the count through the shared atomic `mobiles_`.
 * `presence_epoch_` advances on each insert and on each removal that found the id; `join_epoch_`
 * advances on inserts only. The last-join instant lets roster_replace ignore an empty list that
 * arrives just after a join.
 */
#include "socket/roster.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "socket/wire.hpp"

namespace sorvane::socket {
namespace {

// Each presence line also goes to standard error with a "[sorvane]" prefix, one line per call.
void to_stderr(const std::string& line) {
  std::fprintf(stderr, "[sorvane] %s\n", line.c_str());
}

}  // namespace

Roster::Roster(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), mobiles_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// A duplicate id leaves the set unchanged, but the join instant and both epochs still advance, so
// a re-announced phone restarts roster_replace's suppression window. The count is stored while
// ids_mu_ is held, so published counts follow set changes in order.
std::size_t Roster::roster_insert(std::string_view mobile_id) {
  std::size_t n;
  {
    std::lock_guard lock(ids_mu_);
    mobile_ids_.emplace(mobile_id);
    n = mobile_ids_.size();
    mobiles_->store(n);
  }
  {
    std::lock_guard lock(joined_mu_);
    last_joined_ = clock_->now();
  }
  presence_epoch_.fetch_add(1);
  join_epoch_.fetch_add(1);
  return n;
}

// The count is republished even for an unknown id. `previous` is the value published before this
// call: removing one of three phones gives {2, 3}, and an unknown id gives {3, 3}.
Roster::Removed Roster::roster_remove(std::string_view mobile_id) {
  std::lock_guard lock(ids_mu_);
  if (mobile_ids_.erase(std::string(mobile_id)) > 0) presence_epoch_.fetch_add(1);
  std::size_t n = mobile_ids_.size();
  std::size_t previous = mobiles_->exchange(n);
  return {n, previous};
}

// replace_lock_ keeps two replacements from interleaving their check and their write. Example: a
// join at 10.0 s and an empty list at 11.5 s differ by 1.5 s, which is under kJoinedSuppress, so
// the set is kept and the answer is {true, current count}. At 12.5 s the set is emptied instead. A
// clock reading earlier than the join also counts as inside the window.
RosterOps::ReplaceAnswer Roster::roster_replace(const std::vector<std::string>& ids) {
  std::lock_guard whole(replace_lock_);
  if (ids.empty()) {
    std::optional<Instant> joined;
    {
      std::lock_guard lock(joined_mu_);
      joined = last_joined_;
    }
    Instant now = clock_->now();
    if (joined && (now < *joined || now - *joined < kJoinedSuppress)) {
      return {true, static_cast<std::size_t>(mobiles_->load())};
    }
  }
  std::lock_guard lock(ids_mu_);
  mobile_ids_ = std::set<std::string>(ids.begin(), ids.end());
  mobiles_->store(mobile_ids_.size());
  return {false, mobile_ids_.size()};
}

// Advances neither epoch. Dropping the join instant means the next empty replacement is applied at
// once.
void Roster::clear_roster() {
  {
    std::lock_guard lock(ids_mu_);
    mobile_ids_.clear();
    mobiles_->store(0);
  }
  std::lock_guard lock(joined_mu_);
  last_joined_.reset();
}

std::set<std::string> Roster::ids() const {
  std::lock_guard lock(ids_mu_);
  return mobile_ids_;
}

std::optional<std::string> presence_mobile_id(const util::Json* first_arg) {
  if (first_arg == nullptr || !first_arg->is_object()) return std::nullopt;
  auto it = first_arg->find("mobile_id");
  if (it == first_arg->end() || !it->is_string()) return std::nullopt;
  const auto& id = it->get_ref<const std::string&>();
  if (id.empty()) return std::nullopt;
  return id;
}

// The phone is inserted before the capsule claim, so a phone that is refused still counts as
// present. Without an admission context, no claim is made. The return value of `emit` is not
// checked.
void on_mobile_joined(Roster& roster, const HandlerContext& context, const util::Json* first_arg,
                      const PlainEmit& emit) {
  auto id = presence_mobile_id(first_arg);
  if (!id) {
    forensic::forensic_tagged("presence", "pc:mobile-joined without mobile_id — ignored");
    to_stderr("pc:mobile-joined WITHOUT mobile_id — presence unchanged");
    return;
  }
  std::size_t n = roster.roster_insert(*id);
  std::string line = fmt::format("pc:mobile-joined {} (mobiles={})", *id, n);
  forensic::forensic_tagged("presence", line);
  to_stderr(line);
  if (!context.admission) return;
  ClaimOutcome claim = claim_capsule(*context.admission, context.channel, *id);
  if (claim.admitted) {
    forensic::forensic_tagged("admission", fmt::format("{} owns the capsule → primary={}", *id,
                                                       channel_name(context.channel)));
    return;
  }
  std::string holder_id = claim.holder ? claim.holder->mobile_id : std::string();
  std::string_view holder_channel = claim.holder ? channel_name(claim.holder->channel) : "?";
  forensic::forensic_tagged("admission",
                            fmt::format("REFUSING {} on {} — capsule held by {} on {}", *id,
                                        channel_name(context.channel), holder_id, holder_channel));
  if (emit) (void)emit("pc:release-mobile", busy_release_payload(*id));
}

void on_mobile_left(Roster& roster, const HandlerContext& context, const util::Json* first_arg) {
  auto id = presence_mobile_id(first_arg);
  if (!id) {
    forensic::forensic_tagged("presence", "pc:mobile-left without mobile_id — ignored");
    to_stderr("pc:mobile-left WITHOUT mobile_id — presence unchanged");
    return;
  }
  auto removed = roster.roster_remove(*id);
  std::string line = fmt::format("pc:mobile-left {} (mobiles={})", *id, removed.count);
  forensic::forensic_tagged("presence", line);
  to_stderr(line);
  if (context.admission) release_capsule_if_held_by(*context.admission, context.channel, *id);
}

}  // namespace sorvane::socket
