// The inject operation on the simulated desktop, with a recording injection in place of text
// and picture injection: typed once per request id across threads and restarts, the answers
// that type nothing, the SPEAKING lock steps, the result body and its decision line, and the
// trailing blank.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "socket/dedup_table.hpp"
#include "socket/run_inject.hpp"
#include "socket/typed_ledger.hpp"
#include "socket/virtual_clock.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using inject::InjectMode;
using inject::InjectOutcome;

// Two distinct window ids, for the editor and the browser the fixture registers.
constexpr platform::WindowId kEditor = 0x1a00005;
constexpr platform::WindowId kBrowser = 0x2c00003;

// An outcome that typed the text by clipboard, with editable focus evidence.
InjectOutcome typed_by_clipboard() {
  return InjectOutcome{std::nullopt, std::nullopt, true, InjectMode::Clipboard,
                       inject::FocusEvidence::Editable};
}
// An outcome that typed nothing and carries the given refusal code; the mode defaults to Cached.
InjectOutcome refused(std::string_view code, InjectMode mode = InjectMode::Cached) {
  return InjectOutcome{std::string("refused"), code, false, mode, std::nullopt};
}

// Runs run_inject against a simulated desktop with gedit in front and firefox behind, a virtual
// clock, and a context whose dedup table uses a ledger file in the temp folder. The InjectOps text
// and picture injections only record the call and return what behaviour says. Calls may come from
// std::async threads, so calls is read and written under mu.
struct InjectFixture : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped{sim->desktop()};
  std::shared_ptr<test::VirtualClock> vclock = test::VirtualClock::create();
  RequestContext ctx;
  InjectOps ops;

  std::mutex mu;
  struct Call {
    std::string text;
    std::optional<focus::WindowInfo> target;
  };
  std::vector<Call> calls;
  // What the next injection does (it may block or throw).
  std::function<InjectOutcome(std::string_view)> behaviour = [](std::string_view) {
    return typed_by_clipboard();
  };

  InjectFixture() {
    sim->add_process(70, "/usr/bin/gedit");
    sim->add_process(71, "/usr/lib/firefox/firefox");
    sim->add_window(kEditor, 70, "notes.txt");
    sim->add_window(kBrowser, 71, "Docs");
    sim->set_foreground(kEditor);
    // The ledger path is fixed, so a later table_at on the same path loads what this table wrote;
    // the restart tests use this as the next process life.
    ctx = context_with(table_at(dir / "typed-ledger.json"));
    ops.clock = vclock->clock();
    // Bringing a window forward always succeeds and the probe always reports input focus, so only
    // behaviour decides each text outcome.
    ops.set_foreground = [](platform::WindowId) { return true; };
    ops.focus_probe = [] { return focus::GuiFocusState::Input; };
    // Records the text as run_inject hands it over, with any trailing blank already added,
    // together with the window aimed at.
    ops.inject_text = [this](std::string_view text, const std::optional<focus::WindowInfo>& target,
                             const InjectOps::SetForegroundFn&) {
      {
        std::lock_guard lock(mu);
        calls.push_back({std::string(text), target});
      }
      return behaviour(text);
    };
    // Records the picture as "image b64|mime" and refuses with image_unsupported when either part
    // is empty, which PictureRequests relies on.
    ops.inject_image = [this](std::string_view b64, std::string_view mime,
                              const std::optional<focus::WindowInfo>& target,
                              const InjectOps::SetForegroundFn&, const InjectOps::FocusProbeFn&) {
      {
        std::lock_guard lock(mu);
        calls.push_back({fmt::format("image {}|{}", b64, mime), target});
      }
      if (b64.empty() || mime.empty()) return refused(inject::codes::image_unsupported);
      return typed_by_clipboard();
    };
  }

  static DedupHandle table_at(const std::filesystem::path& ledger) {
    return load_dedup_table(ledger, {});
  }
  // Builds a context with fresh lock and deadline cells around the given table.
  RequestContext context_with(DedupHandle table) {
    RequestContext c;
    c.focus_lock = std::make_shared<FocusLockCell>();
    // As a session build does: the window in front is the first one observed.
    foreground_lock_step(*c.focus_lock->lock(), FocusObserved{{kEditor, "gedit", "notes.txt"}}, 0);
    c.speaking_deadline = std::make_shared<InstantCell>();
    c.dedup_table = std::move(table);
    return c;
  }
  std::size_t call_count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // Builds a request with no id and source "stt" unless these are given.
  static InjectRequest request(std::string text, std::optional<std::string> id = {},
                               std::string source = "stt") {
    InjectRequest r;
    r.text = std::move(text);
    r.request_id = std::move(id);
    r.source = std::move(source);
    return r;
  }
  std::optional<Json> run(const InjectRequest& r, bool click_to_front = false) {
    return run_inject(r, ctx, click_to_front, ops);
  }
  // The request is copied into the task. The future from std::async blocks in its destructor until
  // the run ends, so a test never leaves with one still running.
  std::future<std::optional<Json>> run_async(InjectRequest r) {
    return std::async(std::launch::async, [this, r] { return run(r); });
  }
  // Makes the next injection wait until the returned promise is fulfilled.
  std::shared_ptr<std::promise<void>> block_next(InjectOutcome outcome) {
    // The gate and its shared_future live behind shared_ptrs, so the lambda stays copyable for
    // std::function and the gate stays valid as long as the lambda is kept.
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = std::make_shared<std::shared_future<void>>(gate->get_future().share());
    behaviour = [opened, outcome](std::string_view) {
      opened->wait();
      return outcome;
    };
    return gate;
  }
  // Polls every 2 ms for up to 30000 rounds, about a minute, then asserts the exact count, so an
  // extra call fails as well as a missing one.
  void wait_for_calls(std::size_t n) {
    for (int i = 0; i < 30000 && call_count() < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(call_count(), n);
  }
  // The virtual clock's Unix milliseconds as text, the form injected_at takes in the body.
  std::string now_text() { return std::to_string(vclock->unix_millis()); }
};

// A first run with an id types once and answers with the full body; a repeat of the id replays
// that body from the table without calling the injection.
TEST_F(InjectFixture, TypesOnceAndReplaysTheBody) {
  testing::ForensicCapture log;
  *ctx.speaking_deadline->lock() = Instant{} + 1h;
  auto body = run(request("hello", "r1"));
  ASSERT_TRUE(body);
  const Json expected{
      {"ok", true},
      {"mode", "clipboard"},
      {"request_id", "r1"},
      {"target_window", "notes.txt"},
      {"inject_target",
       {{"window_title", "notes.txt"}, {"process_name", "gedit"}, {"injected_at", now_text()}}},
      {"focus_window", {{"window_title", "notes.txt"}, {"process_name", "gedit"}}},
      {"focus_evidence", "editable"}};
  EXPECT_EQ(*body, expected);
  ASSERT_EQ(calls.size(), 1u);
  // The injection receives "hello " with a blank added; the log counts 5 characters as sent and 6
  // as typed.
  EXPECT_EQ(calls[0].text, "hello ");
  EXPECT_EQ(calls[0].target, (focus::WindowInfo{"gedit", "notes.txt", kEditor}));
  EXPECT_TRUE(log.contains(
      "[inject] resolve ok=true mode=clipboard err=None target=Some(\"gedit:notes.txt\") "
      "source=stt request_id=Some(\"r1\") wire_chars=5 payload_chars=6 detail=\"-\""));
  // The lock locked onto the observed window for the inject, then cooled down; the deadline is
  // gone.
  EXPECT_TRUE(std::holds_alternative<FocusLockState::Cooldown>(ctx.focus_lock->lock()->state));
  EXPECT_FALSE(*ctx.speaking_deadline->lock());

  ::testing::internal::CaptureStderr();
  // The repeat writes a HIT line to stderr and to the forensic log and returns the same body.
  auto again = run(request("hello", "r1"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sorvane] inject dedup HIT request_id=Some(\"r1\") — replaying cached result (no "
            "re-type)\n");
  EXPECT_EQ(again, body);
  EXPECT_EQ(call_count(), 1u);
  EXPECT_TRUE(
      log.contains("[inject] dedup HIT request_id=Some(\"r1\") — replay cached (no "
                   "re-type)"));
}

// The second run of the same id starts while the first is blocked inside its injection. It waits
// instead of typing, and once the gate opens it answers from the table with the first run's body.
TEST_F(InjectFixture, SameIdFromTwoThreadsTypesOnceAndBothGetTheBody) {
  testing::ForensicCapture log;
  auto gate = block_next(typed_by_clipboard());
  auto first = run_async(request("hello", "same"));
  // Waiting for the first call makes sure the first run is already inside its injection before the
  // second starts.
  wait_for_calls(1);
  auto second = run_async(request("hello", "same"));
  // Still blocked after 150 ms, the second run is shown to be waiting on the first.
  EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout);
  gate->set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(call_count(), 1u);
  // Exactly one IN-FLIGHT line is written, by the waiting run, and it carries the time waited.
  auto waited = log.matching("waited ");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_NE(waited[0].find("[inject] dedup IN-FLIGHT request_id=Some(\"same\") — waited "),
            std::string::npos);
  EXPECT_NE(waited[0].find(" ms for the frame already running this id, then judged again: "
                           "answering from the table, no pipeline"),
            std::string::npos);
}

// When the first run ends with a refusal that typed nothing, the run that waited on it runs the
// pipeline itself instead of replaying.
TEST_F(InjectFixture, WaiterRunsWhenTheFirstAttemptRecordedNothing) {
  testing::ForensicCapture log;
  auto gate = block_next(refused(inject::codes::focus_lost));
  auto first = run_async(request("hello", "fl"));
  wait_for_calls(1);
  auto second = run_async(request("hello", "fl"));
  EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout);
  // The waiting run's injection gets this success, while the first run's blocked call still
  // returns focus_lost.
  behaviour = [](std::string_view) { return typed_by_clipboard(); };
  gate->set_value();
  EXPECT_EQ(first.get()->at("error"), "INJECT_FOCUS_LOST");
  EXPECT_EQ(second.get()->at("ok"), true);
  EXPECT_EQ(call_count(), 2u);
  EXPECT_TRUE(
      log.contains("then judged again: the first run recorded nothing (it typed "
                   "nothing), running the pipeline"));
}

// With claim_deadline at 300 ms, a run that finds the same id still running for that long gives up
// with no body; the first run later completes normally.
TEST_F(InjectFixture, ClaimHeldPastTheDeadlineAnswersNothing) {
  testing::ForensicCapture log;
  ops.claim_deadline = 300ms;
  auto gate = block_next(typed_by_clipboard());
  auto first = run_async(request("hello", "slow"));
  wait_for_calls(1);
  // Run on this thread, so it returns only after waiting out the deadline.
  EXPECT_FALSE(run(request("hello", "slow")));
  gate->set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(call_count(), 1u);
  // The logged wait starts with 3, in line with the 300 ms deadline, and the line says this run
  // gets neither a result nor a row.
  auto lines = log.matching("the same id was still running after ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[inject] dedup IN-FLIGHT request_id=Some(\"slow\") — the same id was "
                          "still running after 3"),
            std::string::npos);
  EXPECT_NE(lines[0].find(" ms; this frame ran nothing and gets no result and no row (the first "
                          "frame answers on its own)"),
            std::string::npos);
}

TEST_F(InjectFixture, AfterARestartTheLedgerAnswersAndNothingIsTyped) {
  ASSERT_TRUE(run(request("hello", "r1")));
  // The table is rebuilt from the ledger file alone. A repeat id then answers ok with only mode
  // and request_id, because the target and the injection time were never observed by this context
  // and are left out.
  ctx = context_with(table_at(dir / "typed-ledger.json"));  // the next process life
  testing::ForensicCapture log;
  ::testing::internal::CaptureStderr();
  auto body = run(request("hello", "r1"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(body, (Json{{"ok", true}, {"mode", "clipboard"}, {"request_id", "r1"}}));
  EXPECT_EQ(call_count(), 1u);
  EXPECT_EQ(err,
            "[sorvane] inject dedup HIT (on-disk ledger) request_id=Some(\"r1\") mode=clipboard — "
            "typed before this process started; not re-typing, replying without the original "
            "target/time (never observed by this process)\n");
  EXPECT_TRUE(
      log.contains("[inject] dedup HIT (disk ledger, RV-83) request_id=Some(\"r1\") "
                   "mode=clipboard — typed by a prior process life; reply omits "
                   "target/injected_at on purpose"));
}

// An injection that throws lets the exception out of run_inject. The lock still ends in Cooldown,
// not poisoned, with its deadline cleared, as after a finished inject.
TEST_F(InjectFixture, AnAttemptThatThrowsLeavesTheIdUncertain) {
  *ctx.speaking_deadline->lock() = Instant{} + 1h;
  behaviour = [](std::string_view) -> InjectOutcome { throw std::runtime_error("desktop gone"); };
  EXPECT_THROW(run(request("hello", "boom")), std::runtime_error);
  behaviour = [](std::string_view) { return typed_by_clipboard(); };
  // The SPEAKING lock was put back as a finished inject leaves it, and its deadline is gone.
  EXPECT_TRUE(std::holds_alternative<FocusLockState::Cooldown>(ctx.focus_lock->lock()->state));
  EXPECT_FALSE(ctx.focus_lock->is_poisoned());
  EXPECT_FALSE(*ctx.speaking_deadline->lock());

  testing::ForensicCapture log;
  const Json uncertain{{"ok", false},
                       {"mode", "clipboard"},
                       {"error", "INJECT_SUBMISSION_UNCERTAIN"},
                       {"request_id", "boom"}};
  // The thrown attempt left the id uncertain, so a re-send gets INJECT_SUBMISSION_UNCERTAIN
  // without typing.
  EXPECT_EQ(run(request("hello", "boom")), uncertain);
  EXPECT_TRUE(
      log.contains("[inject] dedup remembered: prior submission uncertain; no automatic "
                   "retry and no claimed target"));
  // Also after a restart.
  ctx = context_with(table_at(dir / "typed-ledger.json"));
  // The answer survives a restart from the ledger; across the three runs only the thrown attempt
  // reached the injection.
  EXPECT_EQ(run(request("hello", "boom")), uncertain);
  EXPECT_EQ(call_count(), 1u);
}

// What the ledger file says while an id is being typed, and what a process started from that
// file (as after a crash in the middle of the typing) answers for a re-send of the id.
TEST_F(InjectFixture, TheIdIsOnDiskAsUncertainBeforeAnythingIsTyped) {
  // A wall clock of today: a restarted table drops uncertain entries older than a day.
  vclock = test::VirtualClock::create(static_cast<std::int64_t>(unix_millis_now()));
  // ops.clock must be taken from the new clock, or the runs keep reading the old one.
  ops.clock = vclock->clock();
  const auto ledger = dir / "typed-ledger.json";
  const Json uncertain{{"ok", false},
                       {"mode", "clipboard"},
                       {"error", "INJECT_SUBMISSION_UNCERTAIN"},
                       {"request_id", "mid"}};
  // One pass whose blocked injection will succeed and one whose injection will refuse. In each
  // pass the gate holds the run inside its injection while the ledger is read.
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "typed" : "refused");
    auto gate = block_next(typed ? typed_by_clipboard() : refused(inject::codes::focus_lost));
    auto first = run_async(request("hello", typed ? "mid" : "mid-refused"));
    // The count is cumulative: the refused pass's call is the second overall.
    wait_for_calls(typed ? 1 : 2);
    // Read while the injection is still blocked: the id is already on disk as uncertain, with mode
    // clipboard and the current virtual time, before the injection has returned.
    auto on_disk = load_typed_ledger(ledger);
    ASSERT_FALSE(on_disk.empty());
    const TypedLedgerEntry ahead = on_disk.back();
    EXPECT_EQ(ahead.request_id, typed ? "mid" : "mid-refused");
    EXPECT_TRUE(ahead.submission_uncertain);
    EXPECT_EQ(ahead.mode, "clipboard");
    EXPECT_EQ(ahead.recorded_at_ms, static_cast<std::uint64_t>(vclock->unix_millis()));
    if (typed) {
      // The process dies here: the next life answers the re-send without typing it.
      RequestContext restarted = context_with(table_at(ledger));
      // Run on another thread with a 5 s bound: a re-send that reached the injection would block
      // on the gate, so the gate is opened and the test fails instead of hanging.
      auto resent = std::async(std::launch::async, [&] {
        return run_inject(request("hello", "mid"), restarted, false, ops);
      });
      if (resent.wait_for(5s) != std::future_status::ready) {
        gate->set_value();
        FAIL() << "the re-send was typed again";
      }
      EXPECT_EQ(resent.get(), uncertain);
      EXPECT_EQ(call_count(), 1u);
    }
    // Opens the gate so the first run finishes.
    gate->set_value();
    ASSERT_TRUE(first.get());
    // Later injections succeed unless the next pass installs its own blocking behaviour.
    behaviour = [](std::string_view) { return typed_by_clipboard(); };
  }
  // Afterwards the typed id is a result and the refused one left no trace.
  EXPECT_EQ(load_typed_ledger(ledger),
            (std::vector<TypedLedgerEntry>{{"mid", "clipboard", false, std::nullopt}}));
}

// For each outcome, checks whether a re-send of the same id reaches the injection again. Refusals
// that typed nothing (focus lost, own window) are forgotten and retried; a typed result, an
// uncertain submission and a refusal by a typing route are remembered and replayed.
TEST_F(InjectFixture, OutcomesAndWhatAReSendDoes) {
  struct Case {
    const char* name;
    InjectOutcome outcome;
    bool resend_types;
  };
  const Case cases[] = {
      {"focus lost", refused(inject::codes::focus_lost), true},
      {"self window", refused(inject::codes::self_window_no_input), true},
      {"uncertain", refused(inject::codes::submission_uncertain, InjectMode::Clipboard), false},
      {"typed", typed_by_clipboard(), false},
      // A failure by a typing route is replayed as it was.
      {"no text target", refused(inject::codes::no_text_target, InjectMode::SendInput), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case, "o0" to "o4", so no case replays another's result.
    const std::string id = fmt::format("o{}", n++);
    // c is captured by reference; it stays valid for both runs of this iteration.
    behaviour = [&](std::string_view) { return c.outcome; };
    auto first = run(request("hello", id));
    ASSERT_TRUE(first);
    // The body's error equals the outcome's error field; both are empty for the success.
    EXPECT_EQ(first->value("error", ""), std::string(c.outcome.error.value_or("")));
    std::size_t before = call_count();
    auto second = run(request("hello", id));
    EXPECT_EQ(call_count(), before + (c.resend_types ? 1 : 0));
    if (!c.resend_types) {
      // For the replayed cases, the second body's ok matches the first.
      EXPECT_EQ(second->at("ok"), first->at("ok"));
    }
  }
}

// An elevated-target refusal is replayed for a re-send inside its window (at 60 s) without reading
// the foreground; after the window (at 110 s) the id runs again.
TEST_F(InjectFixture, ElevatedRefusalReplayedFor105Seconds) {
  behaviour = [](std::string_view) { return refused(inject::codes::target_elevated); };
  auto first = run(request("hello", "el"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("error"), "INJECT_TARGET_ELEVATED");
  // The refusal names no target window.
  EXPECT_FALSE(first->contains("target_window"));

  vclock->advance(60s);
  // The foreground moves to the browser, yet the replay's body is still the first one.
  sim->set_foreground(kBrowser);  // not read for a replay
  testing::ForensicCapture log;
  EXPECT_EQ(run(request("hello", "el")), first);
  EXPECT_EQ(call_count(), 1u);
  auto lines = log.matching("ELEVATED refusal remembered");
  ASSERT_EQ(lines.size(), 1u);
  // The age comes from the virtual clock: 60 s after the refusal gives age_ms=60000.
  EXPECT_EQ(lines[0],
            "[inject] ELEVATED refusal remembered request_id=Some(\"el\") age_ms=60000 — refusal "
            "replayed; foreground not read, no focus taken, clipboard untouched, no key sent");
  // The replay never stepped the lock: it still cools down from the first attempt.
  EXPECT_TRUE(std::holds_alternative<FocusLockState::Cooldown>(ctx.focus_lock->lock()->state));

  vclock->advance(50s);  // 110 s after the refusal
  behaviour = [](std::string_view) { return typed_by_clipboard(); };
  auto later = run(request("hello", "el"));
  EXPECT_EQ(later->at("ok"), true);
  // The new attempt reads the foreground again and aims at the browser.
  EXPECT_EQ(calls.back().target->hwnd, kBrowser);
  EXPECT_EQ(call_count(), 2u);
}

// Requests without an id are deduplicated by their bytes. The same text 1500 ms after the typed
// one is discarded with no result; at 1501 ms after it, the text is typed again.
TEST_F(InjectFixture, ByteWindowForRequestsWithoutId) {
  testing::ForensicCapture log;
  EXPECT_TRUE(run(request("hello")));
  vclock->advance(1500ms);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(request("hello")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sorvane] inject INJ-1 byte-window duplicate — discarded (no re-type, no result)\n");
  EXPECT_TRUE(log.contains("[inject] INJ-1 byte-window duplicate — discarded (no re-type)"));
  EXPECT_EQ(call_count(), 1u);
  vclock->advance(1ms);
  EXPECT_TRUE(run(request("hello")));
  EXPECT_EQ(call_count(), 2u);

  // Typed by hand on the phone: typed each time.
  EXPECT_TRUE(run(request("hello", std::nullopt, "manual")));
  EXPECT_TRUE(run(request("hello", std::nullopt, "manual")));
  // Four calls in all: the two typed stt texts and both manual ones.
  EXPECT_EQ(call_count(), 4u);
}

TEST_F(InjectFixture, BadRequestsFromTheWire) {
  // Without text there is no request at all.
  EXPECT_FALSE(read_inject_request(Json{{"request_id", "x"}}));
  EXPECT_FALSE(read_inject_request(Json{{"text", 5}, {"request_id", "x"}}));

  // An empty id is no id: no request_id in the body, and the byte window applies.
  auto empty_id = read_inject_request(Json{{"text", "hi"}, {"request_id", ""}});
  ASSERT_TRUE(empty_id);
  auto body = run(*empty_id);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("request_id"));
  // The same text again right away is discarded, as for any request without an id.
  EXPECT_FALSE(run(*empty_id));
  EXPECT_EQ(call_count(), 1u);
  // The table holds no results, because nothing was keyed by an id.
  EXPECT_TRUE(ctx.dedup_table->lock()->results.empty());

  // A text over the injection's cap gets no blank, reaches the injection unchanged, and its
  // refusal is answered.
  behaviour = [](std::string_view text) -> InjectOutcome {
    // 100,000 scalars is the cap shown in the trailing-space table. The stub refuses past it, as
    // the real injection does in TextOverTheCapTypesNothing.
    if (util::count_scalars(text) > 100'000) {
      return refused(inject::codes::target_invalid, InjectMode::SendInput);
    }
    return typed_by_clipboard();
  };
  auto long_body = run(request(std::string(100'001, 'a'), "long"));
  // The text arrives at exactly 100,001 characters, so no blank was added.
  EXPECT_EQ(calls.back().text.size(), 100'001u);
  EXPECT_EQ(long_body->at("error"), "INJECT_TARGET_INVALID");
  EXPECT_EQ(long_body->at("ok"), false);
}

// A deferred request with an inject origin only observes the foreground. It answers
// INJECT_DEFERRED_NOT_AUTOINJECTED with the observed window, and it does not call the injection,
// record the id or step the lock.
TEST_F(InjectFixture, DeferredRequestObservesAndRecordsNothing) {
  testing::ForensicCapture log;
  auto r = request("later please", "d1");
  r.deferred = true;
  r.has_inject_origin = true;
  const Json expected{{"ok", false},
                      {"mode", "cached"},
                      {"error", "INJECT_DEFERRED_NOT_AUTOINJECTED"},
                      {"request_id", "d1"},
                      {"focus_window", {{"window_title", "notes.txt"}, {"process_name", "gedit"}}}};
  EXPECT_EQ(run(r), expected);
  EXPECT_EQ(run(r), expected);  // judged afresh: deferred again
  EXPECT_EQ(call_count(), 0u);
  // Still Idle: the observing read left the lock's state unchanged.
  EXPECT_EQ(ctx.focus_lock->lock()->state, FocusLockState::Mode{FocusLockState::Idle{}});
  // One such log line per run, two in all.
  EXPECT_EQ(log.matching("[inject] DEFERRED — not auto-injected (owner 2026-08-02): source=stt "
                         "request_id=Some(\"d1\") chars=12 inject_origin=deferred → ok=false "
                         "mode=cached err=INJECT_DEFERRED_NOT_AUTOINJECTED; window observed "
                         "(read-only) = Some(\"gedit:notes.txt\"), no focus taken, no key sent. "
                         "The row is minted and the user re-injects it from this PC's timeline.")
                .size(),
            2u);
}

// An armed SPEAKING lock decides the target over the foreground, and a re-arm made during an
// inject survives that inject.
TEST_F(InjectFixture, SpeakingLockTargetAndDeadline) {
  arm_speaking_lock(*ctx.focus_lock->lock(), kEditor, "gedit", "notes.txt");
  *ctx.speaking_deadline->lock() = Instant{} + 1h;
  // The browser is in front, but the lock points at the editor.
  sim->set_foreground(kBrowser);
  // A new dictation arms the lock while the text goes in: the deadline is kept.
  behaviour = [this](std::string_view) {
    // While the text goes in, the lock is in Injecting.
    EXPECT_TRUE(std::holds_alternative<FocusLockState::Injecting>(ctx.focus_lock->lock()->state));
    arm_speaking_lock(*ctx.focus_lock->lock(), kBrowser, "firefox", "Docs");
    return typed_by_clipboard();
  };
  ::testing::internal::CaptureStderr();
  auto body = run(request("first", "s1"));
  ::testing::internal::GetCapturedStderr();
  // The injection was aimed at the locked editor, not at the browser in front.
  EXPECT_EQ(calls.at(0).target->hwnd, kEditor);
  EXPECT_EQ(body->at("target_window"), "notes.txt");
  // The re-arm made during the inject stands afterwards, and the deadline is kept.
  EXPECT_TRUE(
      std::holds_alternative<FocusLockState::SpeakingLocked>(ctx.focus_lock->lock()->state));
  EXPECT_TRUE(*ctx.speaking_deadline->lock());

  // The smoke allowlist declines the locked window: nothing is aimed at.
  behaviour = [](std::string_view) { return refused(inject::codes::focus_lost); };
  // With only gedit allowed, the lock's window, now the browser, is declined.
  ctx.smoke_allowlist = std::make_shared<const SmokeAllowlist>(std::vector<std::string>{"gedit"});
  ::testing::internal::CaptureStderr();
  body = run(request("second", "s2"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[sorvane] inject declined: foreground 'firefox' not in allowlist (smoke guard)"),
            std::string::npos);
  // The injection still runs, with no target, so its focus_lost refusal is the answer; the body
  // carries no focus_window and the deadline is cleared.
  EXPECT_FALSE(calls.at(1).target);
  EXPECT_FALSE(body->contains("focus_window"));
  EXPECT_FALSE(*ctx.speaking_deadline->lock());
}

// A picture request has an empty text. Without a mime, the run logs a rejection yet still calls
// the picture injection, with both parts empty, and that refusal becomes INJECT_IMAGE_UNSUPPORTED.
TEST_F(InjectFixture, PictureRequests) {
  testing::ForensicCapture log;
  auto picture = request("", "img1", "image");
  picture.image_b64 = "iVBORw0KGgo=";
  auto body = run(picture);
  EXPECT_TRUE(log.contains("[inject] source='image' without image_b64+image_mime — rejecting"));
  EXPECT_EQ(calls.at(0).text, "image |");
  EXPECT_EQ(body->at("error"), "INJECT_IMAGE_UNSUPPORTED");

  picture.request_id = "img2";
  picture.image_mime = "image/png";
  body = run(picture);
  // With both parts set, they reach the picture injection unchanged, and the answer is ok.
  EXPECT_EQ(calls.at(1).text, "image iVBORw0KGgo=|image/png");
  EXPECT_EQ(body->at("ok"), true);
}

// The program's own injection entries on the simulated desktop: the editor is a paste target.
struct RealInjection : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped{sim->desktop()};
  RequestContext ctx;
  // The program's own injection entries, so text goes through the simulated desktop instead of a
  // recorder.
  InjectOps ops = program_inject_ops();

  RealInjection() {
    sim->add_process(70, "/usr/bin/gedit");
    auto& w = sim->add_window(kEditor, 70, "notes.txt");
    // The editor accepts pastes in the text format and answers accessibility queries with a
    // text-role element named "body" at depth 1.
    w.paste_formats = {sim->formats.text};
    w.a11y.answered = true;
    w.a11y.depth = 1;
    w.a11y.role = platform::a11y::role_text;
    w.a11y.name = "body";
    sim->set_foreground(kEditor);
    // Unlike InjectFixture, the lock is not stepped with an observed window first.
    ctx.focus_lock = std::make_shared<FocusLockCell>();
    ctx.speaking_deadline = std::make_shared<InstantCell>();
    ctx.dedup_table = load_dedup_table(dir / "typed-ledger.json", {});
  }
  std::optional<Json> run(std::string text, std::optional<std::string> id) {
    InjectRequest r;
    r.text = std::move(text);
    r.request_id = std::move(id);
    return run_inject(r, ctx, false, ops);
  }
};

// The real paste puts "hello " into the editor once. A repeat, and a repeat after reloading the
// ledger file, both answer ok without pasting again.
TEST_F(RealInjection, PastedOnceAndAnsweredAgainFromTheTable) {
  auto body = run("hello", "r1");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("ok"), true) << body->dump();
  EXPECT_EQ(body->at("mode"), "clipboard");
  EXPECT_EQ(sim->window(kEditor).text, "hello ");
  EXPECT_EQ(run("hello", "r1"), body);
  ctx.dedup_table = load_dedup_table(dir / "typed-ledger.json", {});
  EXPECT_EQ(run("hello", "r1")->at("ok"), true);
  EXPECT_EQ(sim->window(kEditor).text, "hello ");
}

// A text past the cap is refused as INJECT_TARGET_INVALID before any key batch is sent, and the
// editor stays empty.
TEST_F(RealInjection, TextOverTheCapTypesNothing) {
  auto body = run(std::string(100'001, 'a'), "long");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("ok"), false);
  EXPECT_EQ(body->at("error"), "INJECT_TARGET_INVALID");
  EXPECT_TRUE(sim->batches().empty());
  EXPECT_EQ(sim->window(kEditor).text, "");
  // A refusal by a typing route is remembered and answered again without typing.
  EXPECT_EQ(run(std::string(100'001, 'a'), "long"), body);
  EXPECT_TRUE(sim->batches().empty());
}

// The blank is added after text ending in a Latin, Cyrillic or Hangul letter, ASCII punctuation, a
// combining mark on a Latin letter, or an emoji. It is not added after an empty text, whitespace
// including a newline and a no-break space, Chinese, Japanese or Thai text, or full-width
// punctuation.
TEST(TrailingSpace, Table) {
  struct Case {
    std::string text;
    bool blank;
  };
  // 100,000 'a's get no blank while 99,999 do: the blank is added only while the result stays
  // within 100,000 characters.
  const std::string hundred_k(100'000, 'a');
  const Case cases[] = {
      {"", false},
      {"hello", true},
      {"hello.", true},
      {"room 42", true},
      {"你好世界", false},
      {"你好世界。", false},
      {"안녕하세요", true},
      {"안녕하세요.", true},
      {"line\n", false},
      {"ends with blank ", false},
      {"nbsp\u00a0", false},
      {"...", true},
      {"\u3002", false},
      {"\uff01", false},
      {"ok!!", true},
      {"こんにちは", false},
      {"สวัสดี", false},
      {"Привет", true},
      {"x\u0301", true},  // a combining mark after a Latin letter
      {"😀", true},
      {hundred_k, false},
      {hundred_k.substr(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(with_trailing_space(c.text), c.blank ? c.text + " " : c.text);
  }
  // Han characters count as spaceless, including one outside the Basic Multilingual Plane; Hangul
  // and Latin letters do not.
  EXPECT_TRUE(is_spaceless_script(U'中'));
  EXPECT_TRUE(is_spaceless_script(U'\U00020000'));
  EXPECT_FALSE(is_spaceless_script(U'한'));
  EXPECT_FALSE(is_spaceless_script(U'a'));
}

}  // namespace
}  // namespace sorvane::socket
