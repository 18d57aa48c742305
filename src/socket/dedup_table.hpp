// The de-duplication table: the one process-wide memory that keeps a dictated text from being
// typed twice. Both channels and the local re-inject of rows share it through one handle. It
// answers, per request, whether the request id was answered before (a stored body to replay, or
// a typed-ledger record of an earlier run), whether an earlier submission of it has an unknown
// outcome, whether another thread is typing it right now (the caller waits for that thread),
// whether a request without an id repeats the text just typed (the byte window), and whether
// the id was refused a moment ago because its target runs elevated.
//
// Any thread. One mutex guards every field, with one condition variable that is signalled
// whenever a claim ends. The operations taking `DedupTableState&` are called with the lock held
// (through `DedupTable::lock`); `claim_request`, `release_claim`, `hash_text` and
// `unix_millis_now` take it themselves. No other lock is taken under it but the forensic log's,
// and it is never held while text is typed. The typed ledger is rewritten under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/poison_mutex.hpp"

namespace sorvane::socket {

using util::Json;

inline constexpr std::uint64_t kResultCapacity = 256;
inline constexpr std::uint64_t kByteWindowMs = 1500;
// An uncertain entry older than this is dropped (24 hours or more).
inline constexpr std::uint64_t kUncertainMaxAgeMs = 86'399'999;
inline constexpr std::size_t kUncertainCapacity = 256;
inline constexpr std::uint64_t kElevatedRefusalLifetimeMs = 105'000;
inline constexpr std::size_t kElevatedRefusalCapacity = 256;

// What the table remembers of an answered request id.
struct CachedResult {
  // The complete `inject:result` body, sent again as it was.
  struct Replay {
    Json value;
    friend bool operator==(const Replay&, const Replay&) = default;
  };
  // A typed-ledger record of an earlier run: only its mode is known.
  struct DiskRecord {
    std::string mode;
    friend bool operator==(const DiskRecord&, const DiskRecord&) = default;
  };
  std::variant<Replay, DiskRecord> value;
  friend bool operator==(const CachedResult&, const CachedResult&) = default;
};

struct UncertainEntry {
  std::string mode;
  std::uint64_t recorded_at_ms = 0;
  friend bool operator==(const UncertainEntry&, const UncertainEntry&) = default;
};

struct ElevatedRefusal {
  std::string request_id;
  std::uint64_t recorded_at_ms = 0;
  Json result;
};

// Every field of the table; lives behind `DedupTable`'s mutex once the table is shared.
struct DedupTableState {
  // Hash and Unix milliseconds of the last recorded request without an id (never the text).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_text;
  std::uint64_t byte_window_ms = kByteWindowMs;
  std::unordered_map<std::string, CachedResult> results;
  // The keys of `results`, newest at the front.
  std::deque<std::string> result_order;
  std::uint64_t result_capacity = kResultCapacity;
  // Ordered by the bytes of the id, so the eviction sweep looks at the smallest only.
  std::map<std::string, UncertainEntry> uncertain;
  // Oldest at the front.
  std::deque<ElevatedRefusal> elevated_refusals;
  std::unordered_set<std::string> in_flight;
  std::shared_ptr<std::condition_variable> wakeup = std::make_shared<std::condition_variable>();
  // Absent until the ledger was loaded; while absent, saving does nothing.
  std::optional<std::filesystem::path> ledger_path;
  // Ids whose typing is under way, with the Unix milliseconds it began. Saved to the ledger as
  // uncertain entries, so that a process that dies while typing never types them again after a
  // restart; in this process the claim already keeps them from running twice, so judging never
  // reads them.
  std::map<std::string, std::uint64_t> submitting;
};

// The table behind its mutex: what the shared handle points at.
class DedupTable {
 public:
  explicit DedupTable(DedupTableState state) : state_(std::move(state)) {}
  DedupTable(const DedupTable&) = delete;
  DedupTable& operator=(const DedupTable&) = delete;

  // The lock and the fields it guards.
  class Locked {
   public:
    DedupTableState* operator->() { return state_; }
    DedupTableState& operator*() { return *state_; }
    util::PoisonableMutex::Guard& guard() { return guard_; }

   private:
    friend class DedupTable;
    Locked(util::PoisonableMutex::Guard guard, DedupTableState& state)
        : guard_(std::move(guard)), state_(&state) {}
    util::PoisonableMutex::Guard guard_;
    DedupTableState* state_;
  };

  // `lock_dedup_table`: takes the mutex; a lock poisoned by a thread that failed while holding
  // it is taken over (logged, poison cleared) and the table is used as it was left.
  Locked lock();
  // Marks the lock poisoned (tests of the poisoned paths).
  void poison() { mu_.poison(); }
  bool is_poisoned() const { return mu_.is_poisoned(); }

 private:
  friend class DedupClaim;
  friend struct ClaimAccess;
  util::PoisonableMutex mu_;
  DedupTableState state_;
};

using DedupHandle = std::shared_ptr<DedupTable>;

struct DedupVerdict {
  struct New {
    friend bool operator==(const New&, const New&) = default;
  };
  struct Replay {
    Json value;
    friend bool operator==(const Replay&, const Replay&) = default;
  };
  struct OnDisk {
    std::string mode;
    friend bool operator==(const OnDisk&, const OnDisk&) = default;
  };
  struct PriorUncertain {
    std::string mode;
    friend bool operator==(const PriorUncertain&, const PriorUncertain&) = default;
  };
  struct ByteWindowDuplicate {
    friend bool operator==(const ByteWindowDuplicate&, const ByteWindowDuplicate&) = default;
  };
  using Kind = std::variant<New, Replay, OnDisk, PriorUncertain, ByteWindowDuplicate>;
  Kind value;
  friend bool operator==(const DedupVerdict&, const DedupVerdict&) = default;
};

// Proof that the holder owns an id in `in_flight`. Ending it is mandatory and happens exactly
// once: `release_claim` on the normal path; the destructor otherwise. A claim destroyed while an
// exception unwinds the attempt records the id as uncertain (unless a result was recorded), so
// neither a waiter nor a later request with the id types it again.
class DedupClaim {
 public:
  DedupClaim(std::string request_id, DedupHandle table);
  DedupClaim(DedupClaim&& other) noexcept;
  DedupClaim& operator=(DedupClaim&&) = delete;
  DedupClaim(const DedupClaim&) = delete;
  ~DedupClaim();
  const std::string& request_id() const { return request_id_; }

 private:
  friend void release_claim(DedupClaim&& claim);
  void end(bool abandoned) noexcept;
  std::string request_id_;
  DedupHandle table_;
  int exceptions_at_start_;
};

using Waited = std::chrono::nanoseconds;

// (Named apart from the capsule admission's own claim outcome.)
struct DedupClaimOutcome {
  // The verdict was `New`, the request has an id, and the id is now in `in_flight`.
  struct Claimed {
    DedupClaim claim;
    std::optional<Waited> waited;
  };
  // Nothing claimed: every verdict but `New`, and `New` for a request without an id.
  struct Judged {
    DedupVerdict verdict;
    std::optional<Waited> waited;
  };
  // Another attempt held the id for the whole deadline; nothing was judged.
  struct DeadlineExceeded {
    Waited elapsed;
  };
  std::variant<Claimed, Judged, DeadlineExceeded> value;
};

// ---- building and sharing

// All collections empty; `last_text` and `ledger_path` absent.
DedupTableState new_dedup_table(std::uint64_t result_capacity, std::uint64_t byte_window_ms);
DedupHandle share_dedup_table(DedupTableState state);
// A fresh table filled from the ledger and the retired ledgers (which are merged into it and
// deleted), ready to share.
DedupHandle load_dedup_table(const std::filesystem::path& ledger_path,
                             const std::vector<std::filesystem::path>& retired_paths);
// The process's one table: built and loaded from typed-ledger.json (and the retired ledger) on
// the first call; later calls answer the same handle.
DedupHandle dedup_table_init();

// ---- with the lock held

DedupVerdict judge_request(DedupTableState& table, std::string_view source,
                           const std::optional<std::string>& request_id, std::string_view text,
                           std::uint64_t now_ms);
// Remembers a finished attempt; `result` is the `inject:result` body sent for it.
void record_inject_outcome(DedupTableState& table, std::string_view source,
                           const std::optional<std::string>& request_id, std::string_view text,
                           const Json& result, std::uint64_t now_ms);
void remember_result(DedupTableState& table, const std::string& request_id, CachedResult value);
// An existing entry keeps its mode and time.
void insert_uncertain_entry(DedupTableState& table, const std::string& request_id, std::string mode,
                            std::uint64_t recorded_at_ms);
// Drops entries older than a day or beyond the count, looking only at the smallest id each
// time; answers whether anything was dropped.
bool evict_uncertain_entries(DedupTableState& table, std::uint64_t now_ms);
// The stored result and its age in milliseconds.
std::optional<std::pair<Json, std::uint64_t>> find_elevated_refusal(
    DedupTableState& table, const std::optional<std::string>& request_id, std::uint64_t now_ms);
void remember_elevated_refusal(DedupTableState& table, const std::optional<std::string>& request_id,
                               const Json& result, std::uint64_t now_ms);

// Just before an id's typing begins: remembers it as submitting and saves the ledger (the
// write-ahead record), so the id reads as uncertain in a later process life should this one end
// before its outcome is recorded.
void begin_submission(DedupTableState& table, const std::string& request_id, std::uint64_t now_ms);
// The typing ended (the caller records the outcome and saves next): forgets the id; answers
// whether it was held.
bool end_submission(DedupTableState& table, const std::string& request_id);

// ---- taking the lock themselves

// Judges and, for a new request with an id, claims the id; while another attempt holds the id,
// waits (at most `deadline` from the call) for it to end and judges again.
DedupClaimOutcome claim_request(const DedupHandle& table, std::string_view source,
                                const std::optional<std::string>& request_id, std::string_view text,
                                std::uint64_t now_ms, std::chrono::nanoseconds deadline);
// Ends a claim normally (nothing recorded by the release itself) and wakes the waiters.
void release_claim(DedupClaim&& claim);

// A 64-bit hash of the text; equal texts give equal hashes. Never leaves the process.
std::uint64_t hash_text(std::string_view text);
// The current time as Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_millis_now();
// True for "image", "history" and "manual": sources the byte window never applies to.
bool byte_window_exempt(std::string_view source);

}  // namespace sorvane::socket
