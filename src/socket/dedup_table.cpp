/*
 * Keeps one shared table that decides whether a dictation request runs, replays an earlier answer,
 * or is turned away as a duplicate, and saves what must survive a restart through the typed
 * ledger. Callers enter through `claim_request`, which locks the table and judges the request with
 * `judge_request`. For a new id it adds the id to `in_flight` and hands back a `DedupClaim`, while
 * other threads with the same id wait on the shared condition variable. The holder records the
 * outcome under the lock and then ends the claim, which frees the id and wakes the waiters.
 */
#include "socket/dedup_table.hpp"

#include <algorithm>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "socket/clock.hpp"
#include "socket/credentials.hpp"
#include "socket/typed_ledger.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

// Clamps at zero, so a clock reading earlier than a stored time gives age 0 instead of wrapping:
// saturating_sub(100, 250) is 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}
std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

void log_poison_taken_over(std::string_view place) {
  forensic::forensic_tagged(
      "dedup",
      fmt::format("table lock POISONED (seen at {}) — a thread panicked while holding the dedup "
                  "table;          recovered and poison cleared, so frames keep being judged and "
                  "answered          (consistency argument: socket/dedup_claim header, NR-290)",
                  place));
}

// Removes every copy of the id in one linear scan and keeps the rest in order, so each touch of an
// order deque costs time in proportion to its length.
void erase_from_order(std::deque<std::string>& order, const std::string& id) {
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
}

}  // namespace

// Reaches the table's mutex for the claim's wait and release.
struct ClaimAccess {
  // Lets `claim_request` reach `mu_` after a condition-variable wait, because that wait re-locks
  // the mutex without going through `lock()` and its take-over.
  static util::PoisonableMutex& mutex(DedupTable& t) { return t.mu_; }
};

// Every access to the table passes through here; on poison the guard is taken over and the state
// is handed out as it was left, so a failed holder never blocks later judging.
DedupTable::Locked DedupTable::lock() {
  auto guard = mu_.lock();
  if (guard.was_poisoned()) {
    log_poison_taken_over("lock");
    guard.take_over();
  }
  return Locked(std::move(guard), state_);
}

// ---- the claim

DedupClaim::DedupClaim(std::string request_id, DedupHandle table)
    : request_id_(std::move(request_id)),
      table_(std::move(table)),
      exceptions_at_start_(std::uncaught_exceptions()) {}

// Takes the handle and leaves `other.table_` null, so the moved-from claim's destructor returns at
// once from `end` and only this claim ends the id.
DedupClaim::DedupClaim(DedupClaim&& other) noexcept
    : request_id_(std::move(other.request_id_)),
      table_(std::move(other.table_)),
      exceptions_at_start_(other.exceptions_at_start_) {}

// More uncaught exceptions now than at construction means the claim dies during unwinding: built
// with 0 and destroyed while one exception propagates gives 1 > 0, so the id is ended as
// abandoned.
DedupClaim::~DedupClaim() {
  end(std::uncaught_exceptions() > exceptions_at_start_);
}

void release_claim(DedupClaim&& claim) {
  // Normal end, not abandoned, so no uncertain entry is written; `end` clears `table_`, so the
  // later destructor does nothing.
  claim.end(false);
}

void DedupClaim::end(bool abandoned) noexcept {
  // Moving the handle out first makes a second call (release, then the destructor) return here, so
  // each id is ended once.
  if (!table_) return;
  DedupHandle table = std::move(table_);
  std::shared_ptr<std::condition_variable> wakeup;
  try {
    auto locked = table->lock();
    // Abandoned with no result recorded: the id is remembered as uncertain and the ledger is
    // saved, so the waiters woken below judge PriorUncertain and do not type it.
    if (abandoned && !locked->results.contains(request_id_)) {
      insert_uncertain_entry(*locked, request_id_, "clipboard", unix_millis_now());
      save_typed_ledger(*locked);
      forensic::forensic_tagged(
          "dedup", fmt::format("IN-FLIGHT panic request_id={} — the run unwound before recording "
                               "a result; remembered as                  submission-uncertain, so "
                               "a waiting or later frame with this id answers "
                               "INJECT_SUBMISSION_UNCERTAIN                  and runs nothing",
                               util::quoted(request_id_)));
    }
    // A write-ahead record still standing is settled here: by the uncertain entry above, or,
    // when a result was recorded meanwhile, by saving without it.
    if (end_submission(*locked, request_id_) && !abandoned) save_typed_ledger(*locked);
    // Removing the id lets a waiter's next `insert` in `claim_request` succeed, or lets its
    // re-judge find the recorded result.
    locked->in_flight.erase(request_id_);
    // The condition variable is copied out as a shared pointer, so it can be signalled after
    // `locked` leaves this block and releases the mutex.
    wakeup = locked->wakeup;
  } catch (...) {
    // Out of memory while recording: the id must still leave `in_flight`, or every later
    // request with it would wait out its deadline.
    try {
      // This fallback does only the erasures, with no entry and no save, so the id still leaves
      // both `in_flight` and `submitting`.
      auto locked = table->lock();
      locked->in_flight.erase(request_id_);
      locked->submitting.erase(request_id_);
      wakeup = locked->wakeup;
    } catch (...) {
    }
  }
  // Wakes every waiter, whatever id it waits for; each one re-judges its own request.
  if (wakeup) wakeup->notify_all();
}

// ---- building

DedupTableState new_dedup_table(std::uint64_t result_capacity, std::uint64_t byte_window_ms) {
  DedupTableState t;
  t.result_capacity = result_capacity;
  t.byte_window_ms = byte_window_ms;
  return t;
}

DedupHandle share_dedup_table(DedupTableState state) {
  return std::make_shared<DedupTable>(std::move(state));
}

DedupHandle load_dedup_table(const std::filesystem::path& ledger_path,
                             const std::vector<std::filesystem::path>& retired_paths) {
  // Starts from an empty table with the default capacity and byte window; the merge fills it
  // before it is shared.
  return share_dedup_table(merge_legacy_ledgers(new_dedup_table(kResultCapacity, kByteWindowMs),
                                                ledger_path, retired_paths));
}

DedupHandle dedup_table_init() {
  // A function-local static is built once even when several threads make the first call at the
  // same time; later calls copy the same handle.
  static const DedupHandle table = load_dedup_table(typed_ledger_path(), cloud_typed_ledger_path());
  return table;
}

// ---- with the lock held

bool byte_window_exempt(std::string_view source) {
  return source == "image" || source == "history" || source == "manual";
}

DedupVerdict judge_request(DedupTableState& t, std::string_view source,
                           const std::optional<std::string>& request_id, std::string_view text,
                           std::uint64_t now_ms) {
  // Stale uncertain entries are dropped first, so an id evicted by age is judged by its result or
  // as New; the ledger is saved only when something was dropped.
  if (evict_uncertain_entries(t, now_ms)) save_typed_ledger(t);
  if (request_id) {
    // An uncertain entry wins over a stored result: an id present in both answers PriorUncertain.
    if (auto u = t.uncertain.find(*request_id); u != t.uncertain.end()) {
      return {DedupVerdict::PriorUncertain{u->second.mode}};
    }
    if (auto r = t.results.find(*request_id); r != t.results.end()) {
      // A hit moves the id to the front of `result_order`, so a replayed id is the last one
      // `remember_result` evicts.
      erase_from_order(t.result_order, *request_id);
      t.result_order.push_front(*request_id);
      if (auto* disk = std::get_if<CachedResult::DiskRecord>(&r->second.value)) {
        return {DedupVerdict::OnDisk{disk->mode}};
      }
      return {DedupVerdict::Replay{std::get<CachedResult::Replay>(r->second.value).value}};
    }
    return {DedupVerdict::New{}};
  }
  // Without an id only the byte window applies, and exempt sources skip it.
  if (byte_window_exempt(source)) return {DedupVerdict::New{}};
  // With the 1500 ms window: last text at 10000 ms and the same hash at 11400 gives 1400 ≤ 1500, a
  // duplicate; at 11501 the gap is 1501 and the request is New. A clock stepped back counts as gap
  // 0.
  if (t.last_text && t.last_text->first == hash_text(text) &&
      saturating_sub(now_ms, t.last_text->second) <= t.byte_window_ms) {
    return {DedupVerdict::ByteWindowDuplicate{}};
  }
  return {DedupVerdict::New{}};
}

void record_inject_outcome(DedupTableState& t, std::string_view source,
                           const std::optional<std::string>& request_id, std::string_view text,
                           const Json& result, std::uint64_t now_ms) {
  if (!request_id) {
    // Only non-exempt sources move the window, so an exempt request between two identical ones
    // does not restart it.
    if (!byte_window_exempt(source)) t.last_text = std::make_pair(hash_text(text), now_ms);
    return;
  }
  bool uncertain = false;
  // An outcome is uncertain only when the body is an object whose `error` is exactly that string;
  // any other body, error or not, is stored for replay.
  if (result.is_object()) {
    auto e = result.find("error");
    uncertain = e != result.end() && e->is_string() &&
                e->get_ref<const std::string&>() == "INJECT_SUBMISSION_UNCERTAIN";
  }
  if (uncertain) {
    auto m = result.find("mode");
    // A missing or non-string `mode` falls back to "clipboard".
    std::string mode = m != result.end() && m->is_string() ? m->get<std::string>() : "clipboard";
    insert_uncertain_entry(t, *request_id, std::move(mode), now_ms);
  }
  // Eviction runs after the insertion, so the count limit includes the new entry; the ledger is
  // saved below in both branches.
  evict_uncertain_entries(t, now_ms);
  if (uncertain) {
    // An uncertain outcome drops any earlier stored result for the id, along with its place in the
    // order.
    erase_from_order(t.result_order, *request_id);
    t.results.erase(*request_id);
  } else {
    remember_result(t, *request_id, CachedResult{CachedResult::Replay{result}});
  }
  save_typed_ledger(t);
}

void remember_result(DedupTableState& t, const std::string& request_id, CachedResult value) {
  // Replacing an existing id neither evicts nor grows the table; it only moves the id back to the
  // front.
  if (auto it = t.results.find(request_id); it != t.results.end()) {
    it->second = std::move(value);
    erase_from_order(t.result_order, request_id);
    t.result_order.push_front(request_id);
    return;
  }
  // Evicts from the back, the least recently stored or replayed, until there is room: at capacity
  // 256 with 256 ids, one goes and the new one makes 256 again. A capacity of 0 empties the table
  // and still stores this id.
  while (!t.result_order.empty() && t.result_order.size() >= t.result_capacity) {
    t.results.erase(t.result_order.back());
    t.result_order.pop_back();
  }
  t.result_order.push_front(request_id);
  t.results.emplace(request_id, std::move(value));
}

void insert_uncertain_entry(DedupTableState& t, const std::string& request_id, std::string mode,
                            std::uint64_t recorded_at_ms) {
  // try_emplace leaves an existing entry's mode and time as they were, so the first recorded time
  // sets the entry's age.
  t.uncertain.try_emplace(request_id, UncertainEntry{std::move(mode), recorded_at_ms});
}

bool evict_uncertain_entries(DedupTableState& t, std::uint64_t now_ms) {
  bool dropped = false;
  // Looks only at the first entry in id order and stops at the first one that is neither too old
  // nor over the count, even when later ids are older.
  while (!t.uncertain.empty()) {
    auto first = t.uncertain.begin();
    std::uint64_t age = saturating_sub(now_ms, first->second.recorded_at_ms);
    const char* reason = nullptr;
    // Each turn drops one entry: with 258 fresh entries, two turns remove the two smallest ids and
    // the third turn breaks at 256.
    if (age > kUncertainMaxAgeMs) {
      reason = "age";
    } else if (t.uncertain.size() > kUncertainCapacity) {
      reason = "capacity";
    } else {
      break;
    }
    forensic::forensic_tagged(
        "dedup", fmt::format("uncertain-evicted request_id={} age_ms={} reason={}; legacy retry is "
                             "eligible again; check target before repeating",
                             util::quoted(first->first), age, reason));
    t.uncertain.erase(first);
    dropped = true;
  }
  return dropped;
}

std::optional<std::pair<Json, std::uint64_t>> find_elevated_refusal(
    DedupTableState& t, const std::optional<std::string>& request_id, std::uint64_t now_ms) {
  if (!request_id) return std::nullopt;
  // Expired refusals are purged on each lookup, including any stamped more than the lifetime ahead
  // of now.
  std::erase_if(t.elevated_refusals, [&](const ElevatedRefusal& e) {
    return abs_diff(e.recorded_at_ms, now_ms) > kElevatedRefusalLifetimeMs;
  });
  for (const auto& e : t.elevated_refusals) {
    if (e.request_id == *request_id) {
      // The age saturates, so a refusal stamped after now reports 0.
      return std::make_pair(e.result, saturating_sub(now_ms, e.recorded_at_ms));
    }
  }
  return std::nullopt;
}

void remember_elevated_refusal(DedupTableState& t, const std::optional<std::string>& request_id,
                               const Json& result, std::uint64_t now_ms) {
  if (!request_id) return;
  // Drops any earlier refusal for the same id, so each id holds at most one entry and the new one
  // goes to the back as the newest.
  std::erase_if(t.elevated_refusals, [&](const ElevatedRefusal& e) {
    return e.request_id == *request_id ||
           abs_diff(e.recorded_at_ms, now_ms) > kElevatedRefusalLifetimeMs;
  });
  // Trims to one below capacity before the push: with 256 stored, the oldest goes, leaving 255,
  // and the push makes 256.
  while (t.elevated_refusals.size() > kElevatedRefusalCapacity - 1) {
    const auto& oldest = t.elevated_refusals.front();
    forensic::forensic_tagged(
        "dedup", fmt::format("elevated-refusal memory full: evicted request_id={} age_ms={}; a "
                             "live re-send of it would be judged afresh",
                             util::quoted(oldest.request_id),
                             saturating_sub(now_ms, oldest.recorded_at_ms)));
    t.elevated_refusals.pop_front();
  }
  t.elevated_refusals.push_back(ElevatedRefusal{*request_id, now_ms, result});
}

void begin_submission(DedupTableState& t, const std::string& request_id, std::uint64_t now_ms) {
  // If the id is already submitting, its start time moves to now; the save writes the record
  // before typing begins.
  t.submitting.insert_or_assign(request_id, now_ms);
  save_typed_ledger(t);
}

bool end_submission(DedupTableState& t, const std::string& request_id) {
  // Does not save; the caller saves, so the removal reaches the ledger together with the recorded
  // outcome.
  return t.submitting.erase(request_id) > 0;
}

// ---- taking the lock themselves

DedupClaimOutcome claim_request(const DedupHandle& table, std::string_view source,
                                const std::optional<std::string>& request_id, std::string_view text,
                                std::uint64_t now_ms, std::chrono::nanoseconds deadline) {
  using SteadyClock = std::chrono::steady_clock;
  // The deadline runs on the steady clock from this call, while `now_ms` stays the call's Unix
  // time for every re-judge.
  const auto start = SteadyClock::now();
  // Stays empty unless at least one wait happened, so a caller can tell an immediate answer from
  // one it waited for.
  std::optional<Waited> waited;
  auto locked = table->lock();
  while (true) {
    DedupVerdict verdict = judge_request(*locked, source, request_id, text, now_ms);
    if (!std::holds_alternative<DedupVerdict::New>(verdict.value) || !request_id) {
      return {DedupClaimOutcome::Judged{std::move(verdict), waited}};
    }
    // Insertion fails only while another claim holds the id; on success the returned claim must
    // later be ended.
    if (locked->in_flight.insert(*request_id).second) {
      return {DedupClaimOutcome::Claimed{DedupClaim(*request_id, table), waited}};
    }
    auto elapsed = std::chrono::duration_cast<Waited>(SteadyClock::now() - start);
    // Deadline 2 s with 2.1 s elapsed after a wake: no further wait, and the outcome carries no
    // verdict.
    if (elapsed >= deadline) return {DedupClaimOutcome::DeadlineExceeded{elapsed}};
    auto wakeup = locked->wakeup;
    // Waits on the native mutex for the time left; it can wake early, spuriously, or on another
    // id's release, so the loop re-judges each time.
    wakeup->wait_for(locked.guard().native(), deadline - elapsed);
    auto& mu = ClaimAccess::mutex(*table);
    // The wait re-locks the mutex without `lock()`, so poison set meanwhile is logged and cleared
    // here.
    if (mu.is_poisoned()) {
      log_poison_taken_over("condvar wait");
      mu.clear_poison();
    }
    waited = std::chrono::duration_cast<Waited>(SteadyClock::now() - start);
  }
}

std::uint64_t hash_text(std::string_view text) {
  // std::hash results are only guaranteed consistent within one run of the program.
  return static_cast<std::uint64_t>(std::hash<std::string_view>{}(text));
}

std::uint64_t unix_millis_now() {
  return static_cast<std::uint64_t>(unix_millis());
}

}  // namespace sorvane::socket
