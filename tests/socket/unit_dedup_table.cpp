// The de-duplication table: verdicts and what recording changes, the byte window, the capacity
// and eviction rules, elevated refusals, claims across threads with their deadline, an attempt
// abandoned by an exception, and the poisoned lock.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "socket/dedup_table.hpp"
#include "socket/typed_ledger.hpp"
#include "support/forensic_capture.hpp"
#include "support/test_env.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using V = DedupVerdict;

// An empty id, for requests that arrive without a request id.
const std::optional<std::string> kNoId;

// Builds a successful injection result whose mode defaults to clipboard.
Json success(std::string_view mode = "clipboard") {
  return Json{{"ok", true}, {"mode", std::string(mode)}};
}
// Builds an INJECT_SUBMISSION_UNCERTAIN result; with no mode given, the `mode` key is left out.
Json uncertain_result(std::optional<std::string> mode) {
  Json r{{"ok", false}, {"error", "INJECT_SUBMISSION_UNCERTAIN"}};
  if (mode) r["mode"] = *mode;
  return r;
}
std::optional<std::string> id(std::string s) {
  return s;
}

TEST(DedupTable, VerdictsFollowWhatWasRecorded) {
  // The table keeps 256 ids and uses a 1500 ms byte window, the limits the later tests step over;
  // an unknown id is judged New.
  auto t = new_dedup_table(256, 1500);
  EXPECT_EQ(judge_request(t, "stt", id("a"), "hi", 1000).value, V::Kind{V::New{}});

  // Once a success is recorded, the id replays it even for another text.
  record_inject_outcome(t, "stt", id("a"), "hi", success(), 1000);
  EXPECT_EQ(judge_request(t, "stt", id("a"), "other text", 2000).value,
            V::Kind{V::Replay{success()}});

  // A result loaded from disk is reported as OnDisk with its stored mode.
  remember_result(t, "disk", CachedResult{CachedResult::DiskRecord{"sendinput"}});
  EXPECT_EQ(judge_request(t, "stt", id("disk"), "", 2000).value, V::Kind{V::OnDisk{"sendinput"}});

  // Uncertain wins over an earlier replay; a missing mode is remembered as clipboard, and a second
  // uncertain record keeps the first one's mode and time.
  record_inject_outcome(t, "stt", id("a"), "hi", uncertain_result(std::nullopt), 3000);
  EXPECT_EQ(judge_request(t, "stt", id("a"), "hi", 3000).value,
            V::Kind{V::PriorUncertain{"clipboard"}});
  EXPECT_FALSE(t.results.contains("a"));
  record_inject_outcome(t, "stt", id("a"), "hi", uncertain_result("sendinput"), 4000);
  EXPECT_EQ(t.uncertain.at("a"), (UncertainEntry{"clipboard", 3000}));
  // A mode of another type also reads as clipboard; an empty string is kept as it is.
  Json numeric = uncertain_result(std::nullopt);
  numeric["mode"] = 7;
  record_inject_outcome(t, "stt", id("b"), "", numeric, 4000);
  record_inject_outcome(t, "stt", id("c"), "", uncertain_result(""), 4000);
  EXPECT_EQ(t.uncertain.at("b").mode, "clipboard");
  EXPECT_EQ(t.uncertain.at("c").mode, "");
}

TEST(DedupTable, ByteWindowIsInclusiveAndSkipsExemptSources) {
  struct Case {
    const char* source;
    std::uint64_t later;
    bool duplicate;
  };
  // Same text from the same source within 1500 ms, both ends included, is a duplicate; only the
  // exact names `history`, `image` and `manual` are exempt, so `Manual` and `manual-ish` are still
  // checked.
  const Case cases[] = {
      {"stt", 1500, true}, {"stt", 1501, false}, {"manual-ish", 0, true}, {"history", 0, false},
      {"image", 0, false}, {"manual", 0, false}, {"Manual", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto t = new_dedup_table(256, 1500);
    record_inject_outcome(t, c.source, kNoId, "hello", success(), 10'000);
    auto v = judge_request(t, c.source, kNoId, "hello", 10'000 + c.later);
    EXPECT_EQ(std::holds_alternative<V::ByteWindowDuplicate>(v.value), c.duplicate);
  }

  auto t = new_dedup_table(256, 1500);
  record_inject_outcome(t, "stt", kNoId, "hello", success(), 10'000);
  // Another text, and a clock that went backwards, are judged against the stored time.
  EXPECT_EQ(judge_request(t, "stt", kNoId, "hello!", 10'001).value, V::Kind{V::New{}});
  EXPECT_EQ(judge_request(t, "stt", kNoId, "hello", 5'000).value,
            V::Kind{V::ByteWindowDuplicate{}});
  // Exempt sources never move the memory; judging never writes it; nothing without an id is
  // stored as a result.
  record_inject_outcome(t, "manual", kNoId, "other", success(), 10'500);
  judge_request(t, "stt", kNoId, "third", 10'600);
  EXPECT_EQ(t.last_text->second, 10'000u);
  EXPECT_TRUE(t.results.empty());
  EXPECT_TRUE(t.in_flight.empty());
}

TEST(DedupTable, ResultCapacityDropsTheOldestButATouchedIdSurvives) {
  auto t = new_dedup_table(256, 1500);
  for (int i = 0; i < 256; ++i) {
    record_inject_outcome(t, "stt", id("r" + std::to_string(i)), "", success(), 1000);
  }
  // r0 is the oldest; judging it makes it newest again, so r1 goes instead.
  judge_request(t, "stt", id("r0"), "", 1000);
  record_inject_outcome(t, "stt", id("r256"), "", success(), 1000);
  EXPECT_EQ(t.results.size(), 256u);
  EXPECT_EQ(t.result_order.size(), 256u);
  EXPECT_TRUE(t.results.contains("r0"));
  EXPECT_FALSE(t.results.contains("r1"));
  EXPECT_EQ(t.result_order.front(), "r256");
  EXPECT_EQ(t.result_order.back(), "r2");
}

TEST(DedupTable, UncertainEvictionLooksAtTheSmallestIdOnly) {
  testing::ForensicCapture log;
  auto t = new_dedup_table(256, 1500);
  const std::uint64_t now = 100'000'000;
  // Zero-padded ids sort the same way as their numbers; 257 entries are one over capacity, so the
  // smallest id, `u000`, is evicted with reason `capacity`.
  for (int i = 0; i < 257; ++i) {
    insert_uncertain_entry(t, fmt::format("u{:03}", i), "clipboard", now);
  }
  EXPECT_TRUE(evict_uncertain_entries(t, now));
  EXPECT_EQ(t.uncertain.size(), 256u);
  EXPECT_FALSE(t.uncertain.contains("u000"));
  EXPECT_TRUE(
      log.contains("[dedup] uncertain-evicted request_id=\"u000\" age_ms=0 "
                   "reason=capacity; legacy retry is eligible again; check target before "
                   "repeating"));

  // Age: 86,399,999 ms stays; one more is dropped. An old entry behind a young smaller id stays.
  auto a = new_dedup_table(256, 1500);
  // Entries older than 86,400,000 ms go, but only the smallest id is checked each time: at `now`,
  // `a` is still young, so the older `b-old` behind it stays; at `now + 1`, `a` reaches the limit,
  // then `b-old` goes, and only `z` is left.
  insert_uncertain_entry(a, "a", "clipboard", now - 86'399'999);
  insert_uncertain_entry(a, "b-old", "clipboard", now - 90'000'000);
  insert_uncertain_entry(a, "z", "clipboard", now);
  EXPECT_FALSE(evict_uncertain_entries(a, now));
  EXPECT_TRUE(evict_uncertain_entries(a, now + 1));
  EXPECT_EQ(a.uncertain.size(), 1u);
  EXPECT_TRUE(a.uncertain.contains("z"));
  EXPECT_TRUE(log.contains("uncertain-evicted request_id=\"a\" age_ms=86400000 reason=age"));
  // A clock before the entry's time evicts nothing for age.
  EXPECT_FALSE(evict_uncertain_entries(a, 0));
}

TEST(DedupTable, ElevatedRefusalLivesFor105Seconds) {
  const std::uint64_t t0 = 1'000'000;
  const Json refusal{{"ok", false}, {"mode", "cached"}, {"error", "INJECT_TARGET_ELEVATED"}};
  struct Case {
    std::int64_t offset;
    bool found;
  };
  // A refusal is found up to 105,000 ms away in either direction, both ends included; the reported
  // age is 105,000 for the later time and 0 when the clock is earlier than the record.
  for (auto c :
       {Case{105'000, true}, Case{105'001, false}, Case{-105'000, true}, Case{-105'001, false}}) {
    SCOPED_TRACE(c.offset);
    auto t = new_dedup_table(256, 1500);
    remember_elevated_refusal(t, id("e"), refusal, t0);
    auto found = find_elevated_refusal(t, id("e"), t0 + c.offset);
    ASSERT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(found->first, refusal);
      EXPECT_EQ(found->second, c.offset > 0 ? 105'000u : 0u);
    }
  }
  auto t = new_dedup_table(256, 1500);
  // Without an id nothing is stored, so nothing can be found.
  remember_elevated_refusal(t, kNoId, refusal, t0);
  EXPECT_TRUE(t.elevated_refusals.empty());
  EXPECT_FALSE(find_elevated_refusal(t, kNoId, t0));
}

TEST(DedupTable, ElevatedRefusalMemoryHolds256) {
  testing::ForensicCapture log;
  auto t = new_dedup_table(256, 1500);
  for (int i = 0; i < 256; ++i) {
    remember_elevated_refusal(t, id("e" + std::to_string(i)), Json::object(), 1000 + i);
  }
  EXPECT_FALSE(log.contains("memory full"));
  // The 257th refusal evicts the oldest entry, `e0`, logging its age as 2000 - 1000 = 1000 ms.
  remember_elevated_refusal(t, id("e256"), Json::object(), 2000);
  EXPECT_EQ(t.elevated_refusals.size(), 256u);
  EXPECT_EQ(t.elevated_refusals.front().request_id, "e1");
  EXPECT_TRUE(
      log.contains("[dedup] elevated-refusal memory full: evicted request_id=\"e0\" "
                   "age_ms=1000; a live re-send of it would be judged afresh"));
  // Recording an id again replaces its entry rather than adding one.
  remember_elevated_refusal(t, id("e5"), Json{{"again", true}}, 2001);
  EXPECT_EQ(t.elevated_refusals.size(), 256u);
  EXPECT_EQ(t.elevated_refusals.back().result, (Json{{"again", true}}));
}

// ---- claims across threads

struct ClaimFixture : ::testing::Test {
  testing::TempDir dir;
  // The ledger path points into the temp dir, where an abandoned attempt writes its uncertain
  // record; the table is shared behind a lock so several threads can claim from it.
  DedupHandle table = [this] {
    auto state = new_dedup_table(256, 1500);
    state.ledger_path = dir / "typed-ledger.json";
    return share_dedup_table(std::move(state));
  }();

  // Runs a claim for the given id on another thread, with five seconds to wait by default.
  std::future<DedupClaimOutcome> claim_async(std::string request_id,
                                             std::chrono::nanoseconds deadline = 5s) {
    return std::async(std::launch::async, [this, request_id, deadline] {
      return claim_request(table, "stt", request_id, "text", 1000, deadline);
    });
  }
  // The second claimer is waiting once the claim has not answered for a while.
  static void expect_waiting(std::future<DedupClaimOutcome>& f) {
    // A claim that has not answered within 100 ms is taken as blocked behind the current holder.
    EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  }
};

TEST_F(ClaimFixture, WaiterGetsTheFirstAttemptsResult) {
  // The first claim for an id succeeds at once, so `waited` is false.
  auto first = claim_request(table, "stt", id("x"), "text", 1000, 5s);
  ASSERT_TRUE(std::holds_alternative<DedupClaimOutcome::Claimed>(first.value));
  EXPECT_FALSE(std::get<DedupClaimOutcome::Claimed>(first.value).waited);

  auto second = claim_async("x");
  expect_waiting(second);
  {
    auto locked = table->lock();
    // The result is recorded under the table lock before the claim is released, so the waiter is
    // judged against it.
    record_inject_outcome(*locked, "stt", id("x"), "text", success(), 1000);
  }
  release_claim(std::move(std::get<DedupClaimOutcome::Claimed>(first.value).claim));

  // The waiter is not given a claim: it gets a Replay of the recorded success together with a
  // positive waiting time, and no id is left in flight.
  auto got = second.get();
  auto* judged = std::get_if<DedupClaimOutcome::Judged>(&got.value);
  ASSERT_NE(judged, nullptr);
  EXPECT_EQ(judged->verdict.value, V::Kind{V::Replay{success()}});
  ASSERT_TRUE(judged->waited);
  EXPECT_GT(*judged->waited, 0ns);
  EXPECT_TRUE(table->lock()->in_flight.empty());
}

TEST_F(ClaimFixture, WaiterClaimsWhenTheFirstRecordedNothing) {
  auto first = claim_request(table, "stt", id("x"), "text", 1000, 5s);
  auto second = claim_async("x");
  expect_waiting(second);
  // Released without a record, the id passes to the waiter, which now holds it in flight itself.
  release_claim(std::move(std::get<DedupClaimOutcome::Claimed>(first.value).claim));
  auto got = second.get();
  auto* claimed = std::get_if<DedupClaimOutcome::Claimed>(&got.value);
  ASSERT_NE(claimed, nullptr);
  EXPECT_TRUE(claimed->waited);
  EXPECT_TRUE(table->lock()->in_flight.contains("x"));
  // A claim ended normally records nothing.
  EXPECT_TRUE(table->lock()->uncertain.empty());
}

TEST_F(ClaimFixture, DeadlineAndOtherIds) {
  auto first = claim_request(table, "stt", id("x"), "text", 1000, 5s);
  // Another id is not held up.
  auto other = claim_request(table, "stt", id("y"), "text", 1000, 0ns);
  EXPECT_TRUE(std::holds_alternative<DedupClaimOutcome::Claimed>(other.value));
  // Without an id nothing is claimed.
  auto anonymous = claim_request(table, "stt", kNoId, "text", 1000, 0ns);
  EXPECT_EQ(std::get<DedupClaimOutcome::Judged>(anonymous.value).verdict.value, V::Kind{V::New{}});

  // Waiting 300 ms for the held id ends in DeadlineExceeded, with the elapsed time at least the
  // deadline, while the first claim still holds the id.
  auto late = claim_request(table, "stt", id("x"), "text", 1000, 300ms);
  auto* exceeded = std::get_if<DedupClaimOutcome::DeadlineExceeded>(&late.value);
  ASSERT_NE(exceeded, nullptr);
  EXPECT_GE(exceeded->elapsed, 300ms);
  EXPECT_LT(exceeded->elapsed, 3s);
  EXPECT_TRUE(table->lock()->in_flight.contains("x"));
}

TEST_F(ClaimFixture, AbandonedAttemptLeavesTheIdUncertainAndWakesTheWaiter) {
  testing::ForensicCapture log;
  std::future<DedupClaimOutcome> second;
  // `second` lives outside the block so its future survives the throw; destroying `claim` during
  // unwinding marks the id as uncertain and wakes the waiter.
  EXPECT_THROW(
      {
        auto first = claim_request(table, "stt", id("boom"), "text", 1000, 5s);
        auto claim = std::move(std::get<DedupClaimOutcome::Claimed>(first.value).claim);
        second = claim_async("boom");
        expect_waiting(second);
        throw std::runtime_error("injection failed half-way");
      },
      std::runtime_error);
  // The waiter gets PriorUncertain with the clipboard mode instead of running the injection again.
  auto got = second.get();
  EXPECT_EQ(std::get<DedupClaimOutcome::Judged>(got.value).verdict.value,
            V::Kind{V::PriorUncertain{"clipboard"}});
  EXPECT_TRUE(log.contains(
      "[dedup] IN-FLIGHT panic request_id=\"boom\" — the run unwound before recording a result; "
      "remembered as                  submission-uncertain, so a waiting or later frame with this "
      "id answers INJECT_SUBMISSION_UNCERTAIN                  and runs nothing"));
  // The uncertain id is also written to the typed ledger on disk, and the in-flight entry is
  // cleared.
  auto on_disk = load_typed_ledger(dir / "typed-ledger.json");
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].request_id, "boom");
  EXPECT_TRUE(on_disk[0].submission_uncertain);
  EXPECT_TRUE(table->lock()->in_flight.empty());
}

TEST_F(ClaimFixture, AbandonedAfterRecordingKeepsTheResult) {
  // Here the success is recorded before the throw, so the claim ends without marking the id
  // uncertain and a later claim replays the stored result.
  try {
    auto first = claim_request(table, "stt", id("done"), "text", 1000, 5s);
    auto claim = std::move(std::get<DedupClaimOutcome::Claimed>(first.value).claim);
    record_inject_outcome(*table->lock(), "stt", id("done"), "text", success(), 1000);
    throw std::runtime_error("after the record");
  } catch (const std::runtime_error&) {
  }
  auto again = claim_request(table, "stt", id("done"), "text", 1000, 0ns);
  EXPECT_EQ(std::get<DedupClaimOutcome::Judged>(again.value).verdict.value,
            V::Kind{V::Replay{success()}});
}

TEST_F(ClaimFixture, PoisonedLockIsTakenOverAndLogged) {
  testing::ForensicCapture log;
  // Claiming on a poisoned table still succeeds; the poison is cleared and the recovery is logged.
  table->poison();
  auto outcome = claim_request(table, "stt", id("p"), "text", 1000, 0ns);
  EXPECT_TRUE(std::holds_alternative<DedupClaimOutcome::Claimed>(outcome.value));
  EXPECT_FALSE(table->is_poisoned());
  EXPECT_TRUE(log.contains(
      "[dedup] table lock POISONED (seen at lock) — a thread panicked while holding the dedup "
      "table;          recovered and poison cleared, so frames keep being judged and answered     "
      "     (consistency argument: socket/dedup_claim header, NR-290)"));

  // A thread that fails while holding the lock poisons it; the next holder takes it over.
  try {
    auto locked = table->lock();
    throw std::runtime_error("failed under the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(table->is_poisoned());
  release_claim(std::move(std::get<DedupClaimOutcome::Claimed>(outcome.value).claim));
  EXPECT_FALSE(table->is_poisoned());
  EXPECT_EQ(log.matching("table lock POISONED (seen at lock)").size(), 2u);
}

}  // namespace
}  // namespace sorvane::socket
