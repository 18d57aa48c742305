// The pump's tick on virtual time with scripted emit answers: connection frames on change only,
// the tray state from the primary pump only and through the shared cache, the heartbeat and its
// two-refusals death rule, the window in front published to the pages and the server, and the
// SPEAKING lock watchdog driven by the real audio handlers.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "focus/window_info.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "shell/ui_text.hpp"
#include "socket/inbound.hpp"
#include "socket/pump.hpp"
#include "socket/tray_state.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"
#include "virtual_clock.hpp"

namespace sorvane::socket {
namespace {

using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::TempDir;
using util::Json;

struct Sent {
  std::string event;
  Json payload;
};

// One session's cells and a pump over them; every emit is recorded, the server's answers are
// scripted (true once the script runs out).
struct PumpRig {
  explicit PumpRig(Channel channel = Channel::lan,
                   std::shared_ptr<AdmissionState> shared_admission = nullptr) {
    platform::LinuxDataProtectionOptions o;
    o.key_dir = tmp / "keys";
    o.use_secret_service = false;
    protector = platform::make_linux_data_protector(o);
    admission = shared_admission ? shared_admission
                                 : std::make_shared<AdmissionState>(Channel::lan, vc->clock());
    SessionCells& c = in.cells;
    c.credentials = std::make_shared<CredentialsCell>(
        CredentialsRecord{Credentials{"Desk", "pc-1", "tok", "pc-id", std::nullopt},
                          tmp / "credentials.bin"});
    c.pairing = std::make_shared<Cell<PairingCode>>();
    c.roster = std::make_shared<Roster>(vc->clock());
    c.smoke_allowlist = std::make_shared<const SmokeAllowlist>();
    c.connected = std::make_shared<std::atomic<bool>>(true);
    c.focus_lock = std::make_shared<FocusLockCell>();
    c.armed_deadline = std::make_shared<InstantCell>();
    c.audio_stamp = std::make_shared<InstantCell>();
    c.speech_end_flags = std::make_shared<Cell<SpeechEndFlags>>();
    c.pump_stop = std::make_shared<std::atomic<bool>>(false);
    c.state = std::make_shared<SessionState>(RefusalHook{}, admission, c.credentials, c.pairing,
                                             std::make_shared<ChannelGenerations>(), channel,
                                             vc->clock(), protector.get());
    in.admission = admission;
    in.channel = channel;
    in.emit = [this](std::string_view event, const Json& arg) {
      server.push_back({std::string(event), arg});
      if (answers.empty()) return true;
      bool a = answers.front();
      answers.pop_front();
      return a;
    };
    in.resend_register = [this] { ++resends; };
    in.window_in_front = [this] { return front; };
    in.emit_hook = [this](const std::string& event, const Json& payload) {
      pages.push_back({event, payload});
    };
    in.death_hook = [this] { ++deaths; };
  }

  void registered(bool v) {
    if (v) {
      in.cells.state->mark_handshake_ack("test");
    } else {
      in.cells.state->clear_handshake_ack("test");
    }
  }
  // Advances the virtual time, then runs one tick.
  void tick(std::chrono::milliseconds step = 500ms) {
    vc->advance(step);
    pump_tick(in, st, vc->now());
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  static std::vector<Sent> named(const std::vector<Sent>& all, const std::string& name) {
    std::vector<Sent> out;
    for (const auto& s : all) {
      if (s.event == name) out.push_back(s);
    }
    return out;
  }
  std::vector<Sent> page(const std::string& name) const { return named(pages, name); }
  std::vector<Sent> sent(const std::string& name) const { return named(server, name); }

  std::shared_ptr<test::VirtualClock> vc = test::VirtualClock::create();
  TempDir tmp;
  std::unique_ptr<platform::DataProtector> protector;
  std::shared_ptr<AdmissionState> admission;
  PumpInputs in;
  PumpState st;
  std::deque<bool> answers;
  std::vector<Sent> server, pages;
  std::optional<focus::WindowInfo> front;
  int resends = 0;
  int deaths = 0;
};

class Pump : public ::testing::Test {
 protected:
  void SetUp() override { clear_tray_state_cache(); }
  void TearDown() override { clear_tray_state_cache(); }
};

TEST_F(Pump, OneConnectionFrameForASteadyStateAndOneMorePerJoin) {
  ForensicCapture log;
  PumpRig r;
  r.registered(true);
  r.ticks(20);
  ASSERT_EQ(r.page("sorvane://connection").size(), 1u);
  EXPECT_EQ(r.page("sorvane://connection")[0].payload,
            (Json{{"connected", true}, {"registered", true}, {"has_token", true},
                  {"room_uuid", nullptr}, {"mobiles", 0}, {"reason", "pump"},
                  {"channel", "lan"}, {"primary", true}, {"presence_epoch", 0},
                  {"join_epoch", 0}}));

  r.in.cells.roster->roster_insert("phone-1");
  r.ticks(10);
  auto frames = r.page("sorvane://connection");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload["mobiles"], 1);
  EXPECT_EQ(frames[1].payload["presence_epoch"], 1);
  EXPECT_EQ(frames[1].payload["join_epoch"], 1);
  EXPECT_EQ(log.matching("[pump] CONNECTION → ui (").size(), 2u);
  EXPECT_TRUE(log.contains("[pump] CONNECTION → ui (channel=lan connected=true registered=true "
                           "has_token=true mobiles=1 primary=true)"));

  // A new room, and a lost connection, each make one frame.
  r.in.cells.credentials->lock()->credentials.room_uuid = "room-9";
  r.ticks(3);
  r.in.cells.connected->store(false);
  r.ticks(3);
  frames = r.page("sorvane://connection");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].payload["room_uuid"], "room-9");
  EXPECT_EQ(frames[3].payload["connected"], false);

  // Without an emit hook nothing reaches the pages, and the rest of the tick runs as usual.
  PumpRig quiet;
  quiet.in.emit_hook = nullptr;
  quiet.registered(true);
  quiet.ticks(3);
  EXPECT_TRUE(quiet.pages.empty());
  EXPECT_EQ(quiet.sent("heartbeat").size(), 1u);
}

TEST_F(Pump, OnlyThePrimaryPumpPublishesTheTrayStateAndOnlyOnAChange) {
  PumpRig lan(Channel::lan);
  PumpRig cloud(Channel::cloud, lan.admission);  // lan is the default, so cloud is not primary
  cloud.registered(true);
  cloud.in.cells.roster->roster_insert("p");
  cloud.ticks(5);
  EXPECT_TRUE(cloud.page("sorvane://tray-state").empty());
  EXPECT_EQ(cloud.page("sorvane://connection")[0].payload["primary"], false);
  EXPECT_FALSE(cached_tray_state());

  lan.ticks(5);
  auto trays = lan.page("sorvane://tray-state");
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].payload, (Json{{"state", "disconnected"},
                                    {"tooltip", "Sorvane — not connected"},
                                    {"status", "● Not connected"}}));
  lan.registered(true);
  lan.in.cells.roster->roster_insert("a");
  lan.in.cells.roster->roster_insert("b");
  lan.ticks(5);
  trays = lan.page("sorvane://tray-state");
  ASSERT_EQ(trays.size(), 2u);
  EXPECT_EQ(trays[1].payload, (Json{{"state", "connected-idle"},
                                    {"tooltip", "Sorvane — connected (2 phone(s) online)"},
                                    {"status", "● Connected · 2 phone(s)"}}));
  EXPECT_EQ(cached_tray_state(), "Sorvane — connected (2 phone(s) online)");

  // Another primary pump with the same tooltip finds it cached.
  PumpRig second(Channel::lan);
  second.registered(true);
  second.in.cells.roster->roster_insert("a");
  second.in.cells.roster->roster_insert("b");
  second.ticks(2);
  EXPECT_TRUE(second.page("sorvane://tray-state").empty());

  // Once the cache is emptied (offline, a new language) the next primary tick publishes again.
  clear_tray_state_cache();
  lan.tick();
  EXPECT_EQ(lan.page("sorvane://tray-state").size(), 3u);
  cloud.ticks(3);
  EXPECT_TRUE(cloud.page("sorvane://tray-state").empty());

  // A language change shows in the next publication.
  auto before = shell::exchange_ui_locale(3);  // fr
  clear_tray_state_cache();
  lan.tick();
  shell::exchange_ui_locale(before);
  EXPECT_EQ(lan.page("sorvane://tray-state").back().payload["tooltip"],
            shell::fill_placeholders(shell::ui_text(3, shell::kTextConnectedTooltip),
                                     {{"n", "2"}}));
}

TEST_F(Pump, HeartbeatEveryFiveSecondsAndTheTwoRefusalsRule) {
  ForensicCapture log;
  PumpRig r;
  r.ticks(4);
  EXPECT_TRUE(r.sent("heartbeat").empty());  // not while unregistered
  r.registered(true);
  r.tick();
  ASSERT_EQ(r.sent("heartbeat").size(), 1u);  // at once on the first registered tick
  EXPECT_EQ(r.sent("heartbeat")[0].payload, (Json{{"ts", r.vc->unix_millis()}}));
  r.ticks(9);  // 4.5 s
  EXPECT_EQ(r.sent("heartbeat").size(), 1u);
  r.tick();  // 5 s
  EXPECT_EQ(r.sent("heartbeat").size(), 2u);

  // Refused once: a candidate only. Accepted next: the count starts again.
  const std::string candidate =
      "[pump] heartbeat emit FAILED (channel=lan) — candidate, not a verdict; a second "
      "consecutive failure will treat the transport as dead";
  r.answers = {false, true, false, true};
  r.ticks(40);
  EXPECT_EQ(log.matching(candidate).size(), 2u);
  EXPECT_FALSE(log.contains("FAILED twice"));
  EXPECT_EQ(r.deaths, 0);
  EXPECT_TRUE(r.in.cells.state->handshake_acked.load());

  // Refused twice in a row, 5 s apart: the transport is dead, once.
  r.answers = {false, false};
  r.ticks(10);
  EXPECT_EQ(r.deaths, 0);
  r.ticks(10);
  EXPECT_EQ(r.deaths, 1);
  EXPECT_TRUE(log.contains(
      "[pump] heartbeat emit FAILED twice consecutively (channel=lan) — transport dead; clearing "
      "handshake the same way `close` does, then rebuilding so `open` re-enters the room"));
  EXPECT_FALSE(r.in.cells.connected->load());
  EXPECT_FALSE(r.in.cells.state->handshake_acked.load());
  std::size_t beats = r.sent("heartbeat").size();
  r.ticks(30);
  EXPECT_EQ(r.sent("heartbeat").size(), beats);  // no heartbeat while unregistered
  EXPECT_EQ(r.deaths, 1);

  // A dead transport stays dead for the pump: refusals after a new acknowledgement call no hook.
  r.registered(true);
  r.answers = {false, false, false};
  r.ticks(30);
  EXPECT_EQ(r.deaths, 1);

  // A closing session never counts a refusal.
  ForensicCapture closing_log;
  PumpRig closing;
  closing.registered(true);
  closing.in.cells.state->closing_latched = true;
  closing.answers = {false, false, false, false};
  closing.ticks(40);
  EXPECT_EQ(closing.sent("heartbeat").size(), 4u);
  EXPECT_EQ(closing.deaths, 0);
  EXPECT_FALSE(closing_log.contains("heartbeat emit FAILED"));
}

// A server that stays out of reach while the client reconnects in vain is told once, after the
// bound; a connection back in time (or a closing session) tells nothing.
TEST_F(Pump, AServerOutOfReachForTheBoundIsToldOnce) {
  ForensicCapture log;
  PumpRig r(Channel::cloud);
  int told = 0;
  r.in.unreachable_hook = [&] { ++told; };
  r.in.unreachable_after = 15s;
  r.ticks(4);
  r.in.cells.connected->store(false);
  r.ticks(20);  // 10 s down
  r.in.cells.connected->store(true);
  r.ticks(2);
  r.in.cells.connected->store(false);
  r.ticks(29);  // 14.5 s down
  EXPECT_EQ(told, 0);
  r.ticks(2);
  EXPECT_EQ(told, 1);
  r.ticks(60);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(log.contains("[pump] server unreachable for 15000 ms (channel=cloud) — handing the channel back to be dialled elsewhere"));

  PumpRig closing(Channel::cloud);
  int closing_told = 0;
  closing.in.unreachable_hook = [&] { ++closing_told; };
  closing.in.unreachable_after = 15s;
  closing.in.cells.state->closing_latched = true;
  closing.in.cells.connected->store(false);
  closing.ticks(40);
  EXPECT_EQ(closing_told, 0);
}

TEST_F(Pump, RegisterWatchdogResendsAnUnansweredRegistration) {
  PumpRig r;
  r.ticks(11);  // 5.5 s connected and unacknowledged
  EXPECT_EQ(r.resends, 0);
  r.ticks(2);
  EXPECT_EQ(r.resends, 1);
  r.registered(true);
  r.ticks(200);
  EXPECT_EQ(r.resends, 1);
}

TEST_F(Pump, PublishesTheWindowInFront) {
  PumpRig r;
  r.front = focus::WindowInfo{"gedit", "notes.txt", 11};
  r.tick();
  ASSERT_EQ(r.page("sorvane://focus-changed").size(), 1u);
  EXPECT_EQ(r.page("sorvane://focus-changed")[0].payload,
            (Json{{"window_title", "notes.txt"}, {"process_name", "gedit"}}));
  r.registered(true);
  r.ticks(3);
  EXPECT_TRUE(r.sent("focus:state").empty());  // no phone yet

  // Registered with a phone: the window is sent once, then only on a change.
  r.in.cells.roster->roster_insert("p");
  r.tick();
  ASSERT_EQ(r.sent("focus:state").size(), 1u);
  EXPECT_EQ(r.sent("focus:state")[0].payload,
            (Json{{"window_title", "notes.txt"}, {"process_name", "gedit"}}));
  r.ticks(5);
  EXPECT_EQ(r.sent("focus:state").size(), 1u);

  // Another window with the same name and title publishes nothing.
  r.front = focus::WindowInfo{"gedit", "notes.txt", 12};
  r.ticks(2);
  EXPECT_EQ(r.sent("focus:state").size(), 1u);
  EXPECT_EQ(r.page("sorvane://focus-changed").size(), 1u);

  // This program's own window: empty texts for the pages, nothing for the server.
  r.front.reset();
  r.tick();
  EXPECT_EQ(r.page("sorvane://focus-changed").back().payload,
            (Json{{"window_title", ""}, {"process_name", ""}}));
  EXPECT_EQ(r.sent("focus:state").size(), 1u);

  r.front = focus::WindowInfo{"xterm", "~", 13};
  r.tick();
  EXPECT_EQ(r.sent("focus:state").size(), 2u);
  EXPECT_EQ(r.sent("focus:state").back().payload["process_name"], "xterm");

  // The phones leave and one comes back: the unchanged window is sent again, once.
  r.in.cells.roster->roster_remove("p");
  r.ticks(2);
  r.in.cells.roster->roster_insert("q");
  r.ticks(3);
  EXPECT_EQ(r.sent("focus:state").size(), 3u);

  // A refused focus:state is not retried.
  r.answers = {false};
  r.front = focus::WindowInfo{"xterm", "vim", 13};
  r.ticks(4);
  EXPECT_EQ(r.sent("focus:state").size(), 4u);

  // A page that starts listening late asks for it again: the unchanged window goes to the pages
  // once more on the next tick, and not to the server.
  const std::size_t published = r.page("sorvane://focus-changed").size();
  r.ticks(2);
  EXPECT_EQ(r.page("sorvane://focus-changed").size(), published);
  repeat_focus_to_pages();
  r.ticks(3);
  ASSERT_EQ(r.page("sorvane://focus-changed").size(), published + 1);
  EXPECT_EQ(r.page("sorvane://focus-changed").back().payload, (Json{{"window_title", "vim"}, {"process_name", "xterm"}}));
  EXPECT_EQ(r.sent("focus:state").size(), 4u);
}

TEST_F(Pump, SwitcherStormAndOddTitlesStillMakeOneSoundFramePerTick) {
  auto sim = testing::SimDesktop::create();
  sim->add_process(2000, "/usr/bin/gedit");
  sim->add_process(2001, "/usr/bin/xterm");
  std::string long_title(10000, 'x');
  sim->add_window(21, 2000, std::string("caf\xC3\xA9 \xFF\xFE broken"));
  sim->add_window(22, 2001, long_title);
  auto windows = sim->desktop().windows;
  auto [sender, receiver] = util::bounded_channel<focus::WindowInfo>(64);

  PumpRig r;
  r.in.foreground = std::move(receiver);
  r.in.window_in_front = [&] { return focus::describe_window(*windows, windows->foreground()); };
  r.registered(true);
  r.in.cells.roster->roster_insert("p");

  // A window switcher held down: many changes between two ticks, one focus:state per tick.
  for (int tick = 0; tick < 4; ++tick) {
    for (int i = 0; i < 50; ++i) {
      platform::WindowId w = (i % 2 == 0) ? 21 : 22;
      sim->set_foreground(w);
      (void)sender.try_send(*focus::describe_window(*windows, w));
    }
    if (tick % 2 == 1) sim->set_foreground(21);
    r.tick();
  }
  auto sent = r.sent("focus:state");
  EXPECT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_NO_THROW((void)s.payload.dump());
  EXPECT_EQ(sent[0].payload["window_title"].get<std::string>().size(), 10000u);
  EXPECT_EQ(sent[1].payload["window_title"], "café \xEF\xBF\xBD\xEF\xBF\xBD broken");
  EXPECT_EQ(sent[1].payload["process_name"], "gedit");
  EXPECT_TRUE(receiver.try_recv() == std::nullopt);  // the queue was drained each tick
}

// ---- the SPEAKING lock watchdog, through the handlers that arm and end the lock

struct LockRig : PumpRig {
  LockRig() {
    sim->add_process(3000, "/usr/bin/gedit");
    sim->add_window(31, 3000, "draft");
    sim->add_process(3001, "/usr/bin/xterm");
    sim->add_window(32, 3001, "shell");
    sim->set_foreground(31);
    registered(true);
    in.cells.roster->roster_insert("p");
    in.lock_cap_secs = 32;
    handlers.cells = in.cells;
    handlers.emit_hook = in.emit_hook;
    handlers.context = HandlerContext{admission, Channel::lan};
  }
  void audio_start() { on_audio_start(handlers, &kEmpty); }
  void audio_stop() { on_audio_stop(handlers, &kEmpty); }
  void level() {
    Json v{{"level", 0.5}};
    forward_stt_activity(handlers, "sorvane://stt-level", &v);
  }
  void final_text(const std::string& text, bool segment = false) {
    Json v{{"text", text}, {"is_segment", segment}};
    forward_stt_final(handlers, &v);
  }
  std::optional<LockWindow> locked() { return locked_window(*in.cells.focus_lock->lock()); }
  std::string tray() {
    auto trays = page("sorvane://tray-state");
    return trays.empty() ? "" : trays.back().payload["state"].get<std::string>();
  }

  inline static const Json kEmpty = Json::object();
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop desktop{sim->desktop()};
  HandlerCells handlers;
};

TEST_F(Pump, AudioLevelsKeepTheLockPastTheCapAndSilenceEndsItAtTheCap) {
  ForensicCapture log;
  LockRig r;
  r.tick();
  EXPECT_EQ(r.tray(), "connected-idle");
  r.audio_start();
  ASSERT_TRUE(r.locked());
  EXPECT_EQ(r.locked()->title, "draft");
  // Levels every second for a minute: recording all along.
  for (int s = 0; s < 60; ++s) {
    r.level();
    r.ticks(2);
    ASSERT_EQ(r.tray(), "recording") << s;
  }
  EXPECT_TRUE(r.locked());
  // Then silence: released on the first tick at 32 s after the last level, not before.
  r.ticks(61);  // 31.5 s since the last level
  EXPECT_EQ(r.tray(), "recording");
  EXPECT_TRUE(r.locked());
  r.tick();
  EXPECT_EQ(r.tray(), "connected-idle");
  EXPECT_FALSE(r.locked());
  EXPECT_TRUE(log.contains(
      "[lock] SPEAKING lock watchdog — forced release (channel=lan): held 90s, no audio signal "
      "for 32s (cap 32s, armed_deadline_also_expired=true). The tray stops claiming 录音 from "
      "this tick; nothing was injected, nothing was dropped."));
  EXPECT_FALSE(*r.in.cells.armed_deadline->lock());
}

TEST_F(Pump, ALockNeverFollowedByAnInjectIsReleasedSoALaterRequestFollowsTheForeground) {
  ForensicCapture log;
  LockRig r;
  auto [sender, receiver] = util::bounded_channel<focus::WindowInfo>(64);
  r.in.foreground = std::move(receiver);
  r.audio_start();
  r.ticks(63);
  // While locked, the user moving to another window does not move the target.
  r.sim->set_foreground(32);
  (void)sender.try_send(*focus::describe_window(32));
  r.tick();
  EXPECT_EQ(r.locked()->title, "draft");
  r.tick();  // 32 s after the first tick that saw the lock
  EXPECT_FALSE(r.locked());
  EXPECT_TRUE(log.contains("no audio signal for 32s (cap 32s, armed_deadline_also_expired=true)"));
  // From now on the window in front is what counts again.
  (void)sender.try_send(*focus::describe_window(32));
  r.tick();
  auto state = r.in.cells.focus_lock->lock();
  ASSERT_TRUE(state->foreground_sidecar);
  EXPECT_EQ(state->foreground_sidecar->title, "shell");
}

TEST_F(Pump, AStopAndABlankFinalEndTheLockInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "stop", "final:<text>", "segment:<text>", "level"
    bool released;
  } cases[] = {
      {"stop then empty final", {"stop", "final:"}, true},
      {"blank final then stop", {"final: \t\u3000", "stop"}, true},
      {"stop then empty segment", {"stop", "segment:"}, false},
      {"stop, empty final, then words", {"stop", "final:", "final:hello"}, false},
  };
  for (const auto& c : cases) {
    clear_tray_state_cache();  // every case's pump publishes its own tray
    ForensicCapture log;
    LockRig r;
    r.audio_start();
    r.ticks(4);
    for (const auto& step : c.steps) {
      if (step == "stop") r.audio_stop();
      if (step.rfind("final:", 0) == 0) r.final_text(step.substr(6));
      if (step.rfind("segment:", 0) == 0) r.final_text(step.substr(8), true);
    }
    r.tick();
    EXPECT_EQ(!r.locked().has_value(), c.released) << c.name;
    EXPECT_EQ(r.tray(), c.released ? "connected-idle" : "recording") << c.name;
    EXPECT_EQ(log.contains("[lock] empty final after audio:stop -> release (channel=lan): held 2s. "
                           "The utterance carried no text, so no inject:request can follow and "
                           "there is nothing left to hold the window for; the tray stops claiming "
                           "recording from this tick instead of at the 32s cap."),
              c.released)
        << c.name;
  }

  // While the text is being injected, only the cap ends the lock.
  LockRig r;
  r.audio_start();
  r.tick();
  foreground_lock_step(*r.in.cells.focus_lock->lock(), InjectStarted{}, r.vc->unix_millis());
  r.audio_stop();
  r.final_text("");
  r.ticks(3);
  EXPECT_TRUE(r.locked());

  // Stale signals from an earlier utterance are forgotten while no lock is held.
  LockRig stale;
  stale.audio_stop();
  stale.final_text("");
  stale.tick();
  stale.audio_start();
  stale.ticks(3);
  EXPECT_TRUE(stale.locked());
}

}  // namespace
}  // namespace sorvane::socket
