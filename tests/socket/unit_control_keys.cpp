// Control keys on the simulated desktop: the exact key events of each flow key, the typed
// punctuation marks, the control rows and `control:key-result` answers of every outcome, the
// non-primary channel, unknown kinds, and that a key never lands inside a running injection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "forensic/forensic_log.hpp"
#include "inject/inject_text.hpp"
#include "inject/outcome.hpp"
#include "socket/control_keys.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "virtual_clock.hpp"

namespace sorvane::socket {
namespace {

using platform::KeyEvent;
using util::Json;
namespace vk = platform::vk;

// Window id of the editor that every fixture test puts in front; the control log lines print this
// value as `hwnd`, so it shows up inside the expected strings.
constexpr platform::WindowId kEditor = 0x4400001;

// Builds one key event from a kind and a virtual key code; the expected sequences below are made
// only from `down` and `up`, so batches are compared event by event, in order.
KeyEvent down(std::uint16_t k) {
  return {KeyEvent::Kind::KeyDown, k};
}
KeyEvent up(std::uint16_t k) {
  return {KeyEvent::Kind::KeyUp, k};
}

// One recorded emit: the event name and its payload, stored in call order so a test can check how
// many were sent and what the first one was.
struct Sent {
  std::string event;
  Json payload;
};

// Each test gets a fresh simulated desktop, installed for the fixture's lifetime by `scoped`, a
// virtual clock, and two recorders: `to_pages` receives `context.emit` calls (the history rows)
// and `to_server` receives `context.client_emit` calls (the `control:key-result` answers).
struct ControlKeys : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped{sim->desktop()};
  // The virtual clock starts at a fixed millisecond count and does not move by itself, so row ids
  // and timestamps are rebuilt from `vclock->unix_millis()` instead of wall time.
  std::shared_ptr<test::VirtualClock> vclock = test::VirtualClock::create(1'700'000'000'123);
  std::vector<Sent> to_pages;
  std::vector<Sent> to_server;
  ControlKeyContext context;

  // Process 70 owns the editor window, the window lists the text format among its paste formats,
  // and it is made the foreground before any key is pressed.
  ControlKeys() {
    sim->add_process(70, "/usr/bin/gedit");
    sim->add_window(kEditor, 70, "notes").paste_formats = {sim->formats.text};
    sim->set_foreground(kEditor);
    context.emit = [this](const std::string& e, const Json& p) { to_pages.push_back({e, p}); };
    context.client_emit = [this](const std::string& e, const Json& p) {
      to_server.push_back({e, p});
    };
    // A null admission state on the lan channel; the not-primary test swaps this pair for a cloud
    // handler checked against an admission state.
    context.handler = HandlerContext{nullptr, Channel::lan};
    context.smoke_allowlist = std::make_shared<const SmokeAllowlist>();
    context.focus_lock = std::make_shared<FocusLockCell>(FocusLockState{});
    // Rows take their time from this clock, so `created_at` and `updated_at` equal
    // `format_utc_millis(vclock->unix_millis())` in the golden row.
    context.clock = vclock->clock();
  }
  // Wraps the payload as the single argument of the socket event, the shape `on_control_key`
  // reads; the malformed-event test also calls it with no arguments at all.
  void press(Json payload) {
    const std::vector<Json> args = {std::move(payload)};
    on_control_key(args, context);
  }
  // Expects exactly one answer and that it is `control:key-result`, then returns its payload; on
  // an empty list it returns null so the caller's comparison fails rather than reading past the
  // end.
  Json only_answer() {
    EXPECT_EQ(to_server.size(), 1u);
    if (to_server.empty()) return nullptr;
    EXPECT_EQ(to_server[0].event, "control:key-result");
    return to_server[0].payload;
  }
};

TEST_F(ControlKeys, EachFlowKeyIsItsExactEventsInOneBatchAndARow) {
  // `chords` is the count printed in the log line: `clear` is select-all followed by delete, so
  // its six events make two chords, while every other kind is one chord.
  struct Case {
    std::string kind;
    std::vector<KeyEvent> events;
    std::size_t chords;
  };
  const std::vector<Case> cases = {
      {"tab", {down(vk::tab), up(vk::tab)}, 1},
      {"undo", {down(vk::control), down(vk::key_z), up(vk::key_z), up(vk::control)}, 1},
      {"enter", {down(vk::enter), up(vk::enter)}, 1},
      {"clear",
       {down(vk::control), down(vk::key_a), up(vk::key_a), up(vk::control), down(vk::del),
        up(vk::del)},
       2},
      {"space", {down(vk::space), up(vk::space)}, 1},
      {"backspace", {down(vk::back), up(vk::back)}, 1},
  };
  // Every case rebuilds the desktop so batch and activation counts start from zero; `local`
  // installs the new desktop for this iteration, and both recorders are emptied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    sim = testing::SimDesktop::create();
    testing::ScopedDesktop local{sim->desktop()};
    sim->add_process(70, "/usr/bin/gedit");
    sim->add_window(kEditor, 70, "notes");
    sim->add_window(0x5500001, 71, "other");
    sim->set_foreground(kEditor);
    to_pages.clear();
    to_server.clear();
    testing::ForensicCapture log;

    press({{"kind", c.kind}, {"device_label", "Pixel"}, {"request_id", "r-7"}});

    // The whole key sequence must arrive as one batch, and the editor must be activated exactly
    // once before it.
    EXPECT_EQ(sim->batches(), (std::vector<std::vector<KeyEvent>>{c.events}));
    EXPECT_EQ(sim->activations(kEditor), 1u);
    // The answer echoes `kind` and `request_id` with `ok: true`; `device_label` goes only into the
    // history row, not the answer.
    EXPECT_EQ(only_answer(), (Json{{"kind", c.kind}, {"ok", true}, {"request_id", "r-7"}}));
    ASSERT_EQ(to_pages.size(), 1u);
    EXPECT_EQ(to_pages[0].event, "sorvane://history-updated");
    const Json& item = to_pages[0].payload["item"];
    EXPECT_EQ(to_pages[0].payload["channel"], "lan");
    EXPECT_EQ(item["entry_type"], "control");
    EXPECT_EQ(item["control_kind"], c.kind);
    EXPECT_EQ(item["control_outcome"], "sent");
    EXPECT_EQ(item["status"], "injected");
    EXPECT_EQ(item["device_label"], "Pixel");
    EXPECT_TRUE(log.contains(
        fmt::format("[control] chord {} sent (hwnd={} chords={})", c.kind, kEditor, c.chords)));
  }
}

TEST_F(ControlKeys, ControlRowIsGolden) {
  press({{"kind", "enter"}});
  ASSERT_EQ(to_pages.size(), 1u);
  const Json& item = to_pages[0].payload["item"];
  // Row ids have the form `ctl:<millis>-<counter>`; `rfind(prefix, 0) == 0` checks that the id
  // starts with the clock's millisecond value.
  const std::string id = item["id"];
  const std::int64_t ms = vclock->unix_millis();
  ASSERT_EQ(id.rfind(fmt::format("ctl:{}-", ms), 0), 0u) << id;
  // Compared as exact dumped text: keys appear alphabetically, both timestamps are the clock time,
  // `source_text` is null, `output_text` is empty, and there is no `device_label` key because the
  // payload had none.
  EXPECT_EQ(to_pages[0].payload.dump(),
            fmt::format("{{\"channel\":\"lan\",\"item\":{{\"control_kind\":\"enter\","
                        "\"control_outcome\":\"sent\",\"created_at\":\"{1}\","
                        "\"edited\":false,\"entry_type\":\"control\",\"id\":\"{0}\",\"mode\":"
                        "\"realtime\",\"output_text\":\"\",\"source_text\":null,\"status\":"
                        "\"injected\",\"updated_at\":\"{1}\"}}}}",
                        id, forensic::format_utc_millis(ms)));
  // The counter moves on by one per control row.
  press({{"kind", "tab"}});
  // The counter is the text after the first '-', which the digits of the millisecond value never
  // contain; if the first id ends in `-4`, the `tab` row must end in `-5`, with the same
  // millisecond part since the clock did not move.
  const std::uint64_t first = std::stoull(id.substr(id.find('-') + 1));
  EXPECT_EQ(to_pages[1].payload["item"]["id"], fmt::format("ctl:{}-{}", ms, first + 1));
}

TEST_F(ControlKeys, FlowKeyRefusalsAnswerAndLeaveARow) {
  testing::ForensicCapture log;

  // Nothing in front: no target.
  sim->set_foreground(0);
  // With nothing in front the answer carries `no_target`, yet a row is still minted with status
  // `failed`.
  press({{"kind", "tab"}});
  EXPECT_EQ(only_answer(), (Json{{"kind", "tab"}, {"ok", false}, {"reason", "no_target"}}));
  EXPECT_EQ(to_pages.at(0).payload["item"]["control_outcome"], "no_target");
  EXPECT_EQ(to_pages.at(0).payload["item"]["status"], "failed");
  EXPECT_TRUE(
      log.contains("[control] chord tab NOT sent — no inject target resolved (no live "
                   "foreground, or the smoke allowlist declined it)"));
  EXPECT_TRUE(
      log.contains(fmt::format("[timeline] control row minted id=ctl:{}-", vclock->unix_millis())));
  // `gaps` names the `device_label` missing from the payload; the not-primary test, which sends a
  // label, expects `gaps=[]` instead.
  EXPECT_TRUE(
      log.contains(" channel=lan kind=tab outcome=no_target status=failed "
                   "gaps=[device_label→none(row cannot name its phone)]"));

  // An elevated window: refused, never activated.
  sim->add_process(80, "/usr/bin/admin-tool");
  // The integrity value set here is the one the test treats as elevated; the fields below are
  // changed in place, so each later stage builds on this same window.
  sim->add_window(0x6600001, 80, "root");
  sim->window(0x6600001).integrity = 0x3000u;
  sim->set_foreground(0x6600001);
  to_pages.clear();
  to_server.clear();
  // An empty `request_id` is left out of the answer entirely, as the expected JSON below has no
  // `request_id` key.
  press({{"kind", "enter"}, {"request_id", ""}});
  EXPECT_EQ(only_answer(), (Json{{"kind", "enter"},
                                 {"ok", false},
                                 {"reason", "failed"},
                                 {"error_code", "INJECT_TARGET_ELEVATED"}}));
  // A refusal for elevation is recorded as `os_refused` and the window is never activated, so no
  // keys could reach it.
  EXPECT_EQ(to_pages.at(0).payload["item"]["control_outcome"], "os_refused");
  EXPECT_EQ(sim->activations(0x6600001), 0u);

  // Activation refused.
  sim->window(0x6600001).integrity = platform::kMediumIntegrity;
  // Integrity is lowered back so the only refusal left is activation, which gives
  // `foreground_refused` and a `failed` answer.
  sim->window(0x6600001).activation_takes = false;
  to_pages.clear();
  to_server.clear();
  press({{"kind", "enter"}});
  EXPECT_EQ(to_pages.at(0).payload["item"]["control_outcome"], "foreground_refused");
  EXPECT_EQ(only_answer()["reason"], "failed");
  EXPECT_TRUE(
      log.contains(fmt::format("[control] chord enter NOT sent — foreground activation "
                               "(hwnd={}) refused, so the keys would have landed in "
                               "another window",
                               0x6600001)));

  // The keyboard takes only part of the chords: the held modifier is released again.
  sim->window(0x6600001).activation_takes = true;
  // The scripted send failure is reported as `X11 error: 3` in the log; `held_keys()` being empty
  // afterwards shows the control modifier of the `clear` chord was not left down.
  sim->script_send({2, platform::DesktopError{platform::DesktopError::Kind::System, 3, "XTest"}});
  to_pages.clear();
  to_server.clear();
  press({{"kind", "clear"}});
  EXPECT_EQ(to_pages.at(0).payload["item"]["control_outcome"], "send_failed");
  EXPECT_EQ(only_answer()["reason"], "failed");
  EXPECT_TRUE(sim->held_keys().empty());
  EXPECT_TRUE(
      log.contains(fmt::format("[control] chord clear NOT sent — the OS refused the "
                               "sequence (hwnd={} chords=2): X11 error: 3",
                               0x6600001)));
}

// Each punctuation kind types one full-width mark into the foreground window, answers `ok: true`
// without a request id (none was sent), and emits no history row.
TEST_F(ControlKeys, PunctuationIsTypedAndMintsNoRow) {
  const std::vector<std::pair<std::string, std::string>> marks = {
      {"punct_comma", "，"},  {"punct_colon", "："},       {"punct_question", "？"},
      {"punct_period", "。"}, {"punct_exclamation", "！"}, {"punct_enumeration", "、"},
  };
  testing::ForensicCapture log;
  std::string typed;
  // `typed` gathers the marks in press order, so the final window text must be exactly their
  // concatenation.
  for (const auto& [kind, mark] : marks) {
    to_server.clear();
    press({{"kind", kind}});
    typed += mark;
    EXPECT_EQ(only_answer(), (Json{{"kind", kind}, {"ok", true}}));
    EXPECT_TRUE(log.contains(fmt::format("[control] punctuation {} ok=true mode=", kind)));
  }
  EXPECT_EQ(sim->window(kEditor).text, typed);
  EXPECT_TRUE(to_pages.empty());

  // No target: answered no_target, still no row.
  sim->set_foreground(0);
  to_server.clear();
  press({{"kind", "punct_period"}});
  EXPECT_EQ(only_answer(),
            (Json{{"kind", "punct_period"}, {"ok", false}, {"reason", "no_target"}}));
  EXPECT_TRUE(to_pages.empty());
}

TEST_F(ControlKeys, UnknownKindsAndMalformedEvents) {
  testing::ForensicCapture log;
  ::testing::internal::CaptureStderr();
  // Kind names are matched exactly: a capitalised `Tab`, an empty string and `punct_Period` are
  // all answered `unsupported_here` and logged as `CONTROL_UNKNOWN_KIND`.
  for (std::string kind : {"Tab", "", "punct_Period"}) {
    to_server.clear();
    press({{"kind", kind}});
    EXPECT_EQ(only_answer(), (Json{{"kind", kind}, {"ok", false}, {"reason", "unsupported_here"}}));
    EXPECT_TRUE(
        log.contains(fmt::format("[control] rejected kind=\"{}\" -> CONTROL_UNKNOWN_KIND", kind)));
  }
  // The rejection is also written to stderr, captured here through gtest's internal capture
  // functions.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sorvane] control:key rejected: kind=\"Tab\" -> CONTROL_UNKNOWN_KIND"),
            std::string::npos);
  to_server.clear();
  // A non-string kind, an array payload, a payload without `kind` and a call with no arguments get
  // no answer, no row and no key batch, whereas an unknown string kind is still answered.
  press({{"kind", 3}});
  press(Json::array({"tab"}));
  press({{"device_label", "x"}});
  on_control_key({}, context);
  EXPECT_TRUE(to_server.empty());
  EXPECT_TRUE(to_pages.empty());
  EXPECT_TRUE(sim->batches().empty());
}

TEST_F(ControlKeys, NotPrimaryPressesNothingAndRowsOnlyFlowKeys) {
  // The admission state names lan as primary while this handler runs on cloud, so the handler is
  // not primary.
  context.handler = HandlerContext{std::make_shared<AdmissionState>(Channel::lan, vclock->clock()),
                                   Channel::cloud};
  testing::ForensicCapture log;
  // Punctuation on a non-primary channel answers `failed` with the request id and mints no row;
  // the `enter` below answers the same way but leaves a `not_primary` row on the cloud channel.
  press({{"kind", "punct_period"}, {"request_id", "q1"}});
  EXPECT_EQ(
      only_answer(),
      (Json{{"kind", "punct_period"}, {"ok", false}, {"reason", "failed"}, {"request_id", "q1"}}));
  EXPECT_TRUE(to_pages.empty());
  to_server.clear();
  press({{"kind", "enter"}, {"device_label", "Pixel"}});
  EXPECT_EQ(only_answer(), (Json{{"kind", "enter"}, {"ok", false}, {"reason", "failed"}}));
  ASSERT_EQ(to_pages.size(), 1u);
  EXPECT_EQ(to_pages[0].payload["channel"], "cloud");
  EXPECT_EQ(to_pages[0].payload["item"]["control_outcome"], "not_primary");
  // One `ignored` line is logged for each of the two presses, and nothing is typed or sent.
  EXPECT_EQ(log.matching("[admission] control:key ignored — channel not primary").size(), 2u);
  EXPECT_TRUE(log.contains("outcome=not_primary status=failed gaps=[]"));
  EXPECT_TRUE(sim->batches().empty());
  EXPECT_EQ(sim->window(kEditor).text, "");
}

TEST_F(ControlKeys, AFlowKeyWaitsForTheRunningInjection) {
  std::future<void> key;
  {
    // Holding the injection lock makes the asynchronous press block; after 100 ms no batch exists,
    // and the `enter` goes out as one batch only once `running` is released at the end of the
    // block.
    auto running = inject::take_inject_lock();
    key = std::async(std::launch::async, [this] { press({{"kind", "enter"}}); });
    EXPECT_EQ(key.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(sim->batches().empty());
  }
  // `get` also rethrows any exception the press raised on its thread.
  key.get();
  EXPECT_EQ(sim->batches().size(), 1u);
}

}  // namespace
}  // namespace sorvane::socket
