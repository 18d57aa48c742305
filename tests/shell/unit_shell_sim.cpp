// Setup, window events, the tray and the offline switch on the simulated window shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <typeindex>

#include "bridge/program_bodies.hpp"
#include "shell/context.hpp"
#include "shell/exit_path.hpp"
#include "shell/offline.hpp"
#include "shell/setup.hpp"
#include "shell/tray.hpp"
#include "socket/tray_state.hpp"
#include "shell/ui_text.hpp"
#include "support/log_capture.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"

namespace sorvane::shell {
namespace {

using testing::count_containing;
using testing::index_of;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::SimApp;
using testing::SimShell;
using testing::TempDir;

// Stand-ins for the state the other subsystems register.
struct FakeSessions {};
struct FakeSidecar {};
struct FakeCloud {};
struct FakeSignIn {};
struct FakeUpdate {};

// Each test launches through `launch`, which builds a new SimShell from `options`; the seams in
// `nb` record what setup and the offline switch call, in order, in `calls`.
struct ShellSim : ::testing::Test {
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  LogCapture log;
  std::vector<std::string> calls;  // what the seams saw, in order
  // The type order of the managed states at the moment bring_up_channels ran.
  std::vector<std::type_index> state_at_bring_up;
  // What the cached_tray_state seam returns; it stays empty unless a test sets it.
  std::optional<std::string> cached_tray;
  Neighbours nb;
  std::unique_ptr<SimShell> sim;
  testing::SimOptions options;

  // Every manage_* seam registers its own empty type, so the order of types in the app's states
  // shows the order in which setup called the seams.
  ShellSim() {
    nb.manage_sessions = [](const platform::AppHandle& a) { a->manage(std::make_shared<FakeSessions>()); };
    nb.manage_sidecar_state = [](const platform::AppHandle& a) { a->manage(std::make_shared<FakeSidecar>()); };
    nb.manage_cloud_state = [](const platform::AppHandle& a) { a->manage(std::make_shared<FakeCloud>()); };
    nb.manage_sign_in_state = [](const platform::AppHandle& a) { a->manage(std::make_shared<FakeSignIn>()); };
    nb.manage_update_session = [](const platform::AppHandle& a) { a->manage(std::make_shared<FakeUpdate>()); };
    nb.bring_up_channels = [this](const platform::AppHandle& a) {
      state_at_bring_up = a->states().order();
      calls.push_back("bring_up");
    };
    nb.configure_capsule_window = [this](const platform::AppHandle&) { calls.push_back("configure_capsule"); };
    nb.clear_session = [this](const platform::AppHandle&, std::string_view ch) {
      calls.push_back("clear_session:" + std::string(ch));
    };
    nb.ensure_channel = [this](const platform::AppHandle&, std::string_view ch) {
      calls.push_back("ensure_channel:" + std::string(ch));
    };
    nb.clear_tray_state_cache = [this] { calls.push_back("clear_tray_cache"); };
    nb.cached_tray_state = [this] { return cached_tray; };
  }

  // The router with the shell's own command bodies.
  std::shared_ptr<bridge::Router> shell_router() {
    // OfflineState is bound to its state kind before the bodies are registered, so commands such
    // as offline_state and offline_set can reach the flag.
    auto router = std::make_shared<bridge::Router>(std::make_shared<bridge::TaskRuntime>());
    router->bind_state<OfflineState>(bridge::StateKind::Offline);
    bridge::register_adapter_bodies(*router);
    bridge::register_shell_bodies(*router, nb);
    return router;
  }

  // Each call replaces `sim`; on a failed build it copies the error into `error` when one is given
  // and returns nullptr.
  std::shared_ptr<SimApp> launch(std::vector<std::string> args = {"/usr/bin/sorvane"},
                                 std::string* error = nullptr) {
    sim = std::make_unique<SimShell>(options);
    InstanceIdentity id{"Sorvane.SingleInstance", "Sorvane.SummonMainWindow", std::nullopt};
    auto builder = sim->builder();
    builder.args(std::move(args))
        .on_window_event(on_window_event)
        .invoke_handler(shell_router()->handler())
        .setup([this, id](const platform::AppHandle& a) { return setup(a, id, nb); });
    // The app exists only after a successful build, so it is fetched from the shell afterwards.
    auto built = std::move(builder).build(make_context());
    if (built.is_err()) {
      if (error) *error = built.error();
      return nullptr;
    }
    return sim->app();
  }
};

// Icon operations are filtered out so tests can compare the rest of the journal exactly.
bool is_icon_op(const std::string& op) { return op.ends_with(".set_icon") || op.ends_with(".set_icons"); }

// OfflineState must sit between the sidecar and cloud states, all six registered before bring-up,
// then the capsule is configured and the tray cache cleared; the offline flag starts false.
TEST_F(ShellSim, SetupRegistersStateInOrderBeforeBringUp) {
  auto app = launch();
  ASSERT_TRUE(app);
  std::vector<std::type_index> want{typeid(FakeSessions), typeid(FakeSidecar), typeid(OfflineState),
                                    typeid(FakeCloud),    typeid(FakeSignIn),  typeid(FakeUpdate)};
  EXPECT_EQ(state_at_bring_up, want);
  EXPECT_EQ(calls, (std::vector<std::string>{"bring_up", "configure_capsule", "clear_tray_cache"}));
  ASSERT_TRUE(app->try_state<OfflineState>());
  EXPECT_FALSE(app->try_state<OfflineState>()->offline.load());
  EXPECT_TRUE(app->tray());
}

TEST_F(ShellSim, ManualLaunchShowsMainAndLogsDiagnostics) {
  auto app = launch();
  ASSERT_TRUE(app);
  auto j = app->journal();
  // Both windows get the program's icon first (one size and the big and small pair).
  EXPECT_EQ(std::vector<std::string>(j.begin(), j.begin() + std::min<std::size_t>(4, j.size())),
            (std::vector<std::string>{"main.set_icon", "main.set_icons", "capsule.set_icon", "capsule.set_icons"}));
  // Without the icon operations, a manual launch shows, unminimizes and focuses only the main
  // window.
  std::erase_if(j, is_icon_op);
  EXPECT_EQ(j, (std::vector<std::string>{"main.show", "main.unminimize", "main.set_focus"}));
  EXPECT_TRUE(app->window("main")->visible());
  EXPECT_FALSE(app->window("capsule")->visible());
  auto e = log.entries();
  EXPECT_EQ(count_containing(e, "[startup] launch mode: manual — showing main window"), 1u);
  EXPECT_EQ(count_containing(e, "[shell] no default window icon was compiled in"), 0u);
  EXPECT_EQ(count_containing(e, "icon sizes loaded"), 0u);
  long main_line = index_of(e, "[window] startup label=main sim{vis=true min=false foc=true pos=0,0 size=1100x760} "
                               "x11{vis=true iconic=false foreground=true rect=0,0,1100,760}");
  long capsule_line = index_of(e, "[window] startup label=capsule sim{vis=false min=false foc=false pos=0,0 size=560x76} "
                                  "x11{vis=false iconic=false foreground=false rect=0,0,560,76}");
  ASSERT_GE(main_line, 0);
  // The capsule's diagnostic must be the entry right after main's.
  EXPECT_EQ(capsule_line, main_line + 1);
}

TEST_F(ShellSim, DiagnosticsWithoutAnswers) {
  // With no native handle the x11 part prints as unavailable; each failed query prints as a
  // question mark.
  options.no_native_handle = true;
  auto app = launch();
  ASSERT_TRUE(app);
  app->fail_next("main.outer_position", "gone");
  app->fail_next("main.is_focused", "gone");
  EXPECT_EQ(window_diagnostic_text(*app, "t", "main"),
            "t label=main sim{vis=true min=false foc=? pos=? size=1100x760} x11{unavailable}");
  app->remove_window("capsule");
  // A removed window gives the not-found text instead of a diagnostic.
  EXPECT_EQ(window_diagnostic_text(*app, "t", "capsule"), "t label=capsule — window not found");
}

TEST_F(ShellSim, AutostartLaunchKeepsMainHiddenUntilSummoned) {
  auto app = launch({"/usr/bin/sorvane", "--sorvane-autostart"});
  ASSERT_TRUE(app);
  auto j = app->journal();
  std::erase_if(j, is_icon_op);
  // An autostart launch touches only the icons.
  EXPECT_TRUE(j.empty());
  EXPECT_FALSE(app->window("main")->visible());
  EXPECT_EQ(count_containing(log.entries(), "[startup] launch mode: autostart (--sorvane-autostart) — main window stays hidden, tray only"), 1u);
  // Only the exact argument counts.
  auto app2 = launch({"/usr/bin/sorvane", "--sorvane-autostart=1"});
  // The second launch gets its own SimShell; `app` is still held and used below.
  EXPECT_TRUE(app2->window("main")->visible());
  // The tray's double click brings it back; a single click does not.
  auto tray = app->tray();
  tray->config().on_icon(app, platform::TrayIconEvent::Click);
  EXPECT_FALSE(app->window("main")->visible());
  tray->config().on_icon(app, platform::TrayIconEvent::DoubleClick);
  EXPECT_TRUE(app->window("main")->visible());
}

// For both windows a close leaves the window in place and hidden.
TEST_F(ShellSim, CloseRequestOnlyHides) {
  auto app = launch();
  ASSERT_TRUE(app);
  for (const char* label : {"main", "capsule"}) {
    ASSERT_TRUE(app->window(label)->show().is_ok());
    ASSERT_TRUE(app->window(label)->close().is_ok());
    ASSERT_TRUE(app->window(label)) << label;  // still exists
    EXPECT_FALSE(app->window(label)->visible()) << label;
  }
  // A failing hide is ignored; the close is still refused.
  ASSERT_TRUE(app->window("main")->show().is_ok());
  app->fail_next("main.hide", "busy");
  platform::WindowEvent ev;
  // A default-constructed event is handled as a close request here; it is still prevented even
  // though hiding failed.
  app->window_event("main", ev);
  EXPECT_TRUE(ev.close_prevented);
  // Other events are left alone.
  platform::WindowEvent moved;
  moved.kind = platform::WindowEventKind::Moved;
  app->window_event("main", moved);
  EXPECT_FALSE(moved.close_prevented);
  // Main stays visible: its hide failed and the Moved event hides nothing.
  EXPECT_TRUE(app->window("main")->visible());
}

TEST_F(ShellSim, TrayBuildFailureFailsSetup) {
  // A failure in any of the three tray steps fails the build with that step's error text.
  for (const char* op : {"create_tray", "menu_item:quit", "menu_item:show_main"}) {
    std::string error;
    // Options are reset so each loop iteration starts from the defaults.
    options = {};
    sim = std::make_unique<SimShell>(options);
    // Inject through a setup wrapper: the fault must be set on the app before setup runs.
    InstanceIdentity id{"Sorvane.SingleInstance", "Sorvane.SummonMainWindow", std::nullopt};
    auto builder = sim->builder();
    builder.args({"sorvane"}).setup([&, id](const platform::AppHandle& a) {
      std::static_pointer_cast<SimApp>(a)->fail_next(op, "no tray host");
      return setup(a, id, nb);
    });
    auto built = std::move(builder).build(make_context());
    ASSERT_TRUE(built.is_err()) << op;
    EXPECT_EQ(built.error(), "no tray host");
  }
}

// A channel that connected before the tray listened has its state sent once more.
TEST_F(ShellSim, TrayStateSentBeforeTheTrayListensIsSentAgain) {
  // Uses the real tray-state cache: the first report counts as a change, the same one again does
  // not, and setup's cache clear makes it count again.
  nb.clear_tray_state_cache = socket::clear_tray_state_cache;
  socket::clear_tray_state_cache();
  ASSERT_TRUE(socket::tray_state_changed(true, "connected"));
  ASSERT_FALSE(socket::tray_state_changed(true, "connected"));
  auto app = launch();
  ASSERT_TRUE(app);
  EXPECT_TRUE(socket::tray_state_changed(true, "connected"));
  // Clears the cache again so later tests start empty.
  socket::clear_tray_state_cache();
}

TEST_F(ShellSim, TrayMenuAndStateMachine) {
  auto app = launch();
  ASSERT_TRUE(app);
  auto tray = app->tray();
  // Each entry reads id:text, and "-" is a separator.
  EXPECT_EQ(tray->menu_texts(),
            (std::vector<std::string>{"show_main:Show main window", "show_capsule:Show capsule",
                                      "offline_toggle:Go offline (pause phone connections)", "-",
                                      "status:● Not connected", "-", "quit:Quit"}));
  // The status line is display only; Quit stays enabled.
  EXPECT_FALSE(tray->item("status")->enabled());
  EXPECT_TRUE(tray->item("quit")->enabled());
  EXPECT_EQ(tray->tooltip(), "Sorvane — not connected");
  auto grey = draw_status_icon(kDotGrey);
  EXPECT_EQ(tray->icon(), grey);

  // Each emit on the tray-state channel updates the tray; the emit result is not checked.
  auto state = [&](util::Json j) { (void)app->emit("sorvane://tray-state", j); };
  state({{"state", "connected-idle"}, {"tooltip", "T1"}, {"status", "S1"}});
  EXPECT_EQ(tray->icon(), draw_status_icon(kDotGreen));
  EXPECT_EQ(tray->tooltip(), "T1");
  EXPECT_EQ(tray->item("status")->text(), "S1");
  // The same state again does not redraw, so icon_changes stays at 1.
  state({{"state", "connected-idle"}});
  EXPECT_EQ(tray->icon_changes(), 1u);
  state({{"state", "recording"}});
  EXPECT_EQ(tray->icon(), draw_status_icon(kDotRed));
  // An unknown state draws grey, the third icon change after green and red.
  state({{"state", "foo"}});
  EXPECT_EQ(tray->icon(), grey);
  EXPECT_EQ(tray->icon_changes(), 3u);
  // A payload with only status changes the status text and leaves the tooltip and icon as they
  // were.
  state({{"status", "only status"}});
  EXPECT_EQ(tray->item("status")->text(), "only status");
  EXPECT_EQ(tray->tooltip(), "T1");
  EXPECT_EQ(tray->icon_changes(), 3u);
  // Wrong member types are ignored member by member; a non-object payload is ignored.
  state({{"state", 5}, {"tooltip", true}, {"status", "S2"}});
  state(util::Json::array({1, 2}));
  EXPECT_EQ(tray->tooltip(), "T1");
  EXPECT_EQ(tray->item("status")->text(), "S2");
  EXPECT_EQ(tray->icon_changes(), 3u);

  // The offline item follows only a boolean `offline`.
  (void)app->emit("sorvane://offline-state", {{"offline", "yes"}});
  EXPECT_EQ(tray->item("offline_toggle")->text(), "Go offline (pause phone connections)");
  (void)app->emit("sorvane://offline-state", {{"offline", true}});
  EXPECT_EQ(tray->item("offline_toggle")->text(), "Go online (resume phone connections)");

  // Show capsule tells the pages; show main shows the window.
  tray->config().on_menu(app, "show_capsule");
  auto events = app->page_events("capsule");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "sorvane://tray-summon");
  EXPECT_EQ(events.back().payload, util::Json::object());
  app->window("main")->hide().value();
  tray->config().on_menu(app, "show_main");
  EXPECT_TRUE(app->window("main")->visible());
  // An unknown id must be tolerated with no effect.
  tray->config().on_menu(app, "unknown_item");
}

TEST_F(ShellSim, TrayRelabelsInAnotherLocale) {
  auto app = launch();
  ASSERT_TRUE(app);
  // Going offline first shows the toggle relabels to the go-online text in the new locale.
  ASSERT_EQ(apply_offline(app, true, nb), true);
  const UiLocale de = locale_index("de");
  // exchange_ui_locale returns the previous locale, restored at the end of the test.
  UiLocale before = exchange_ui_locale(de);
  (void)app->emit("sorvane://ui-locale-changed", {{"locale", "de"}});
  auto tray = app->tray();
  EXPECT_EQ(tray->item("show_main")->text(), ui_text(de, kTextShowMain));
  EXPECT_EQ(tray->item("show_capsule")->text(), ui_text(de, kTextShowCapsule));
  EXPECT_EQ(tray->item("quit")->text(), ui_text(de, kTextQuit));
  EXPECT_EQ(tray->item("offline_toggle")->text(), ui_text(de, kTextGoOnline));
  // Nothing cached by the pump: the not-connected texts, even while offline.
  EXPECT_EQ(tray->item("status")->text(), ui_text(de, kTextNotConnectedStatus));
  EXPECT_EQ(tray->tooltip(), ui_text(de, kTextNotConnectedTooltip));
  EXPECT_NE(ui_text(de, kTextShowMain), ui_text(0, kTextShowMain));
  // With a cached pump state, status and tooltip are left for the pump's next tick.
  cached_tray = "cached";
  (void)app->emit("sorvane://tray-state", {{"status", "pump status"}, {"tooltip", "pump tip"}});
  (void)app->emit("sorvane://ui-locale-changed", {{"locale", "de"}});
  EXPECT_EQ(tray->item("status")->text(), "pump status");
  EXPECT_EQ(tray->tooltip(), "pump tip");
  exchange_ui_locale(before);
}

TEST_F(ShellSim, QuitQuestionNoThenYes) {
  auto app = launch();
  ASSERT_TRUE(app);
  (void)take_declared_exit_path();
  auto tray = app->tray();
  app->answer_message_boxes({false});
  tray->config().on_menu(app, "quit");
  ASSERT_EQ(app->message_boxes().size(), 1u);
  EXPECT_EQ(app->message_boxes()[0].first, "Quit Sorvane");
  EXPECT_EQ(app->message_boxes()[0].second,
            "After you quit, phones can no longer connect to this computer, and any transcription "
            "in progress will be interrupted.\n\nQuit Sorvane?");
  // The dialog's buttons carry underscores in their labels.
  EXPECT_EQ(app->message_box_buttons().at(0), (std::pair<std::string, std::string>{"_Yes", "_No"}));
  // Answering No neither sets an exit code nor declares an exit path; Yes exits with 0 and
  // declares TrayQuit.
  EXPECT_FALSE(app->exit_code().has_value());
  EXPECT_FALSE(take_declared_exit_path().has_value());

  app->answer_message_boxes({true});
  tray->config().on_menu(app, "quit");
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(take_declared_exit_path(), ExitPath::TrayQuit);
}

TEST_F(ShellSim, OfflineSwitchTransitions) {
  auto app = launch();
  ASSERT_TRUE(app);
  calls.clear();
  // Returns the main page's events from index `from` on, so each step sees only its own emits.
  auto events_from = [&](std::size_t from) {
    auto all = app->page_events("main");
    return std::vector<testing::PageEvent>(all.begin() + static_cast<long>(from), all.end());
  };

  // Online -> offline.
  auto n0 = app->page_events("main").size();
  // Going offline clears the LAN then the cloud session, clears the tray cache, then emits the
  // offline tray state followed by the offline flag.
  EXPECT_TRUE(apply_offline(app, true, nb));
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_session:lan", "clear_session:cloud", "clear_tray_cache"}));
  auto ev = events_from(n0);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].event, "sorvane://tray-state");
  EXPECT_EQ(ev[0].payload.dump(),
            R"j({"state":"disconnected","status":"● Offline","tooltip":"Sorvane — offline (phone connections paused)"})j");
  EXPECT_EQ(ev[1].event, "sorvane://offline-state");
  EXPECT_EQ(ev[1].payload.dump(), R"({"offline":true})");
  EXPECT_EQ(app->tray()->item("offline_toggle")->text(), "Go online (resume phone connections)");
  EXPECT_EQ(app->tray()->item("status")->text(), "● Offline");

  // Offline -> offline: only the log line and the state event.
  calls.clear();
  auto n1 = app->page_events("main").size();
  // Repeating offline makes no seam calls and emits only the flag.
  EXPECT_TRUE(apply_offline(app, true, nb));
  EXPECT_TRUE(calls.empty());
  ev = events_from(n1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "sorvane://offline-state");

  // Offline -> online through the tray item.
  calls.clear();
  auto n2 = app->page_events("main").size();
  // Going online clears the tray cache before bringing the LAN and cloud channels back.
  app->tray()->config().on_menu(app, "offline_toggle");
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_tray_cache", "ensure_channel:lan", "ensure_channel:cloud"}));
  ev = events_from(n2);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"offline":false})");
  EXPECT_EQ(app->tray()->item("offline_toggle")->text(), "Go offline (pause phone connections)");

  auto e = log.entries();
  // Each of the three switches logs its before and after values once.
  EXPECT_EQ(count_containing(e, "[offline] manual offline switch: false -> true"), 1u);
  EXPECT_EQ(count_containing(e, "[offline] manual offline switch: true -> true"), 1u);
  EXPECT_EQ(count_containing(e, "[offline] manual offline switch: true -> false"), 1u);

  // A failing emit changes nothing else.
  app->fail_next("emit", "page gone");
  // apply_offline still returns true and the flag is still set when the page emit fails.
  EXPECT_TRUE(apply_offline(app, true, nb));
  EXPECT_TRUE(app->try_state<OfflineState>()->offline.load());
}

TEST_F(ShellSim, ShellCommandsThroughTheBridge) {
  // An autostart launch keeps main hidden, so the show_main command's effect can be seen.
  auto app = launch({"sorvane", "--sorvane-autostart"});
  ASSERT_TRUE(app);
  auto answer = app->invoke("main", "offline_state");
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value.dump(), R"({"offline":false})");
  answer = app->invoke("main", "offline_set", {{"enable", true}});
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value.dump(), R"({"offline":true})");
  // A non-boolean `enable` is rejected with a typed error, and the flag stays true from the
  // previous call.
  answer = app->invoke("main", "offline_set", {{"enable", "yes"}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error, "invalid args `enable` for command `offline_set`: invalid type: string, expected a boolean");
  EXPECT_TRUE(app->try_state<OfflineState>()->offline.load());
  // Unknown names, also near misses, answer the not-found text.
  for (const char* name : {"nope", "Show_Main", "show_main ", "showmain"}) {
    answer = app->invoke("capsule", name);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, std::string("Command ") + name + " not found");
  }
  // show_main runs on the main thread.
  answer = app->invoke("capsule", "show_main");
  ASSERT_TRUE(answer && answer->ok);
  // show_main answers null at once, but main becomes visible only after drain runs the queued
  // main-thread work.
  EXPECT_TRUE(answer->value.is_null());
  EXPECT_FALSE(app->window("main")->visible());
  app->drain();
  EXPECT_TRUE(app->window("main")->visible());
  // A new capture sees the appended line once.
  LogCapture cap;
  answer = app->invoke("main", "append_forensic", {{"line", "[ui] hello"}});
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(count_containing(cap.entries(), "[ui] hello"), 1u);
}

// The icon is 32 by 32 RGBA bytes, 4096 in all, row-major, so pixel (c, r) starts at byte
// (r*32+c)*4; pixel (25,25) starts at 3300 and must carry the dot colour fully opaque.
TEST(StatusIcon, Pixels) {
  auto px = [](const platform::Image& img, int c, int r) {
    const auto* p = &img.rgba[static_cast<std::size_t>((r * 32 + c) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  for (Rgb dot : {kDotGrey, kDotGreen, kDotRed}) {
    auto img = draw_status_icon(dot);
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 32u);
    ASSERT_EQ(img.rgba.size(), 4096u);
    EXPECT_EQ(px(img, 25, 25), (std::array<int, 4>{dot.r, dot.g, dot.b, 255}));
    EXPECT_EQ(px(img, 15, 10), (std::array<int, 4>{129, 140, 248, 255}));
    // Two corners are transparent; the other pixels checked are the same for every dot colour.
    EXPECT_EQ(px(img, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(px(img, 31, 31), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(px(img, 1, 1), (std::array<int, 4>{11, 16, 32, 85}));
    EXPECT_EQ(px(img, 0, 16), (std::array<int, 4>{11, 16, 32, 255}));
  }
}

}  // namespace
}  // namespace sorvane::shell
