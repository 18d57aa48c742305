// The capsule window's commands over the simulated shell and desktop: the style watch writes each
// warning once per window id, the caret answer is the usable caret in the capsule's logical
// pixels, the window requests reach the window (page doubles clamped there), and the text copy
// replaces the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "bridge/capsule_ops.hpp"
#include "bridge/router.hpp"
#include "lib.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_shell.hpp"

namespace sorvane::bridge {
namespace {

using namespace std::chrono_literals;
using util::Json;

platform::ReplyOutcome call(const std::shared_ptr<Router>& router, const platform::AppHandle& app,
                            const std::string& name, Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
  auto future = promise->get_future();
  platform::Invocation inv{name, std::move(args), "capsule",
                           platform::Reply([promise](platform::ReplyOutcome o) { promise->set_value(std::move(o)); })};
  EXPECT_TRUE(router->invoke(app, inv)) << name;
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
  return future.get();
}

struct Capsule : ::testing::Test {
  testing::SimShell sim;
  std::shared_ptr<testing::SimApp> app;
  std::shared_ptr<testing::SimWindow> capsule;
  std::shared_ptr<Router> router = program_router();

  void SetUp() override {
    platform::Context context;
    context.identifier = "app.sorvane.test";
    context.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"},
                       platform::WindowConfig{"capsule", "capsule.html", "Sorvane Capsule", 560, 76}};
    ASSERT_TRUE(std::move(sim.builder()).build(context).is_ok());
    app = sim.app();
    capsule = app->window("capsule");
  }
};

TEST_F(Capsule, TheWatchWritesEachWarningOncePerWindowUntilTheNextConfiguration) {
  testing::ForensicCapture log;
  const std::string xid = fmt_xid(capsule->native_handle().value());

  // Touched before any configuration: one UNCONFIGURED line, however often.
  EXPECT_TRUE(call(router, app, "capsule_move", {{"x", 1}, {"y", 2}}).ok);
  EXPECT_TRUE(call(router, app, "capsule_resize", {{"width", 560}, {"height", 96}}).ok);
  ASSERT_EQ(log.matching("UNCONFIGURED").size(), 1u);
  EXPECT_NE(log.matching("UNCONFIGURED")[0].find("[capsule] watch@move UNCONFIGURED — capsule xid=" + xid), std::string::npos);

  configure_capsule_window(app);
  auto configured = log.matching("configure: xid=" + xid + " before ");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_NE(configured[0].find("-> after x11{override_redirect=true input=false skip_taskbar=false} NOACTIVATE=true "
                               "TOOLWINDOW=true"),
            std::string::npos)
      << configured[0];
  EXPECT_FALSE(capsule->focusable());

  // The style holds: nothing. Lost: one BITS LOST line for two moves.
  EXPECT_TRUE(call(router, app, "capsule_surface").ok);
  EXPECT_TRUE(log.matching("BITS LOST").empty());
  capsule->set_style(platform::NativeStyle{});
  EXPECT_TRUE(call(router, app, "capsule_move", {{"x", 5}, {"y", 5}}).ok);
  EXPECT_TRUE(call(router, app, "capsule_move", {{"x", 6}, {"y", 6}}).ok);
  auto lost = log.matching("BITS LOST");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("watch@move BITS LOST — same xid=" + xid +
                         " we configured, but now x11{override_redirect=false input=true skip_taskbar=false} "
                         "NOACTIVATE=false TOOLWINDOW=false; at configure time it read x11{override_redirect=true"),
            std::string::npos)
      << lost[0];

  // A re-created native window: one RECREATED line for the new id.
  capsule->set_native_handle(0xABC0);
  EXPECT_TRUE(call(router, app, "capsule_click_through", {{"ignore", true}}).ok);
  EXPECT_TRUE(call(router, app, "capsule_start_drag").ok);
  auto recreated = log.matching("RECREATED");
  ASSERT_EQ(recreated.size(), 1u);
  EXPECT_NE(recreated[0].find("watch@click_through RECREATED — configured xid=" + xid +
                              ", live xid=0xABC0; configure_capsule_window has NOT re-run for the live one "
                              "(configure_runs="),
            std::string::npos)
      << recreated[0];

  // A new configuration lets the lines come again.
  configure_capsule_window(app);
  capsule->set_style(platform::NativeStyle{});
  EXPECT_TRUE(call(router, app, "capsule_move", {{"x", 7}, {"y", 7}}).ok);
  EXPECT_EQ(log.matching("BITS LOST").size(), 2u);
}

TEST_F(Capsule, ConfigurationRefusalsAreLoggedAndNeverFatal) {
  testing::ForensicCapture log;
  app->fail_next("capsule.set_focusable=false", "no such hint");
  app->fail_next("capsule.native_handle", "not realized");
  configure_capsule_window(app);
  EXPECT_TRUE(log.contains("[capsule] configure: set_focusable(false) FAILED (no such hint) — "));
  EXPECT_TRUE(log.contains("[capsule] configure: REFUSED — the `capsule` window has no XID yet (not realized); "
                           "OVERRIDE_REDIRECT + INPUT_HINT=false were NEVER applied"));

  app->remove_window("capsule");
  configure_capsule_window(app);
  EXPECT_TRUE(log.contains("[capsule] configure: REFUSED — no window labelled `capsule`;"));
  // Without the window the page's requests answer null, except the drag.
  for (const char* name : {"capsule_position", "capsule_hide", "capsule_surface"}) {
    auto out = call(router, app, name);
    EXPECT_TRUE(out.ok) << name;
    EXPECT_EQ(out.json, "null") << name;
  }
  auto drag = call(router, app, "capsule_start_drag");
  EXPECT_FALSE(drag.ok);
  EXPECT_EQ(drag.error, "capsule window not found");
  EXPECT_TRUE(log.contains("[capsule] drag: start refused — capsule window not found"));
  EXPECT_TRUE(log.contains("[capsule] hide FAILED — capsule window not found"));
}

TEST(CapsuleCaret, OnlyAUsableCaretIsAnsweredInTheCapsulesLogicalPixels) {
  const platform::CaretRect caret{1500, 300, 2, 18, 0, 0, 1920, 1040};
  auto at = caret_in_logical_pixels(caret, 1.5);
  ASSERT_TRUE(at);
  EXPECT_DOUBLE_EQ(at->x, 1000);
  EXPECT_DOUBLE_EQ(at->y, 200);
  EXPECT_DOUBLE_EQ(at->height, 12);
  EXPECT_DOUBLE_EQ(at->work_width, 1280);
  EXPECT_EQ(at->to_json().dump(),
            R"({"x":1000.0,"y":200.0,"width":1.3333333333333333,"height":12.0,"work_x":0.0,"work_y":0.0,)"
            R"("work_width":1280.0,"work_height":693.3333333333334})");
  // A scale that cannot serve as a divisor leaves the physical values as they are.
  for (std::optional<double> bad : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-2.0},
                                    std::optional<double>{std::nan("")},
                                    std::optional<double>{std::numeric_limits<double>::infinity()}}) {
    auto same = caret_in_logical_pixels(caret, bad);
    ASSERT_TRUE(same);
    EXPECT_DOUBLE_EQ(same->x, 1500);
    EXPECT_DOUBLE_EQ(same->work_height, 1040);
  }

  struct Case {
    platform::CaretRect caret;
    bool usable;
  };
  const Case cases[] = {
      {{10, 20, 0, 16, 0, 0, 800, 600}, true},     // a caret 0 pixels wide is a caret
      {{-5000, -5000, 1, 16, 0, 0, 800, 600}, true},  // off every screen: the page clamps it
      {{0, 0, 0, 0, 0, 0, 800, 600}, false},       // all zero
      {{10, 20, 2, 0, 0, 0, 800, 600}, false},     // no height
      {{10, 20, 2, -3, 0, 0, 800, 600}, false},
      {{10, 20, -1, 16, 0, 0, 800, 600}, false},   // negative width
      {{10, 20, 1, 16, 0, 0, 0, 600}, false},      // no work area
      {{10, 20, 1, 16, 0, 0, 800, -1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_caret(c.caret), c.usable) << c.caret.x << "," << c.caret.y << " " << c.caret.width << "x"
                                               << c.caret.height;
  }
  EXPECT_FALSE(caret_in_logical_pixels(std::nullopt, 1.0));
}

TEST_F(Capsule, WindowRequestsReachTheWindowWithPageNumbersAsTheyCame) {
  configure_capsule_window(app);
  EXPECT_EQ(call(router, app, "capsule_move", {{"x", 120.4}, {"y", -30}}).json, "null");
  EXPECT_EQ(capsule->position(), std::make_pair(120.4, -30.0));
  EXPECT_EQ(call(router, app, "capsule_resize", {{"width", 560}, {"height", 220}}).json, "null");
  EXPECT_EQ(capsule->size(), std::make_pair(560.0, 220.0));
  auto pos = call(router, app, "capsule_position");
  EXPECT_EQ(pos.json, R"({"x":120.0,"y":-30.0})");

  EXPECT_TRUE(call(router, app, "capsule_click_through", {{"ignore", true}}).ok);
  EXPECT_TRUE(capsule->click_through());
  EXPECT_TRUE(call(router, app, "capsule_click_through", {{"ignore", false}}).ok);
  EXPECT_FALSE(capsule->click_through());

  // Surface shows a hidden capsule and leaves a shown one alone.
  app->clear_journal();
  EXPECT_TRUE(call(router, app, "capsule_surface").ok);
  EXPECT_TRUE(capsule->visible());
  EXPECT_TRUE(call(router, app, "capsule_surface").ok);
  auto journal = app->journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "capsule.show"), 1);
  EXPECT_FALSE(capsule->focused()) << "surfacing never activates";

  testing::ForensicCapture log;
  EXPECT_TRUE(call(router, app, "capsule_hide").ok);
  EXPECT_FALSE(capsule->visible());
  EXPECT_TRUE(log.matching("hide FAILED").empty());
  // A hide the display system did not carry out is logged; the page still gets null.
  (void)capsule->show();
  app->fail_next("capsule.hide", "refused");
  EXPECT_EQ(call(router, app, "capsule_hide").json, "null");
  EXPECT_TRUE(log.contains("[capsule] hide FAILED — still IsViewable after XUnmapWindow"));
  (void)capsule->hide();

  app->fail_next("capsule.start_dragging", "no pointer device");
  auto drag = call(router, app, "capsule_start_drag");
  EXPECT_FALSE(drag.ok);
  EXPECT_EQ(drag.error, "no pointer device");
  EXPECT_TRUE(log.contains("[capsule] drag: start_dragging FAILED — no pointer device"));
  EXPECT_TRUE(call(router, app, "capsule_start_drag").ok);
  EXPECT_TRUE(log.contains("[capsule] drag: handed to the OS move loop"));

  app->fail_next("capsule.outer_position", "gone");
  EXPECT_EQ(call(router, app, "capsule_position").json, "null");
  EXPECT_TRUE(log.contains("[capsule] drag: outer_position FAILED — gone"));
}

}  // namespace

// A program router over a simulated shell with the capsule window, for the suites that also
// simulate the desktop (their simulated windows share this file's names).
std::pair<std::shared_ptr<Router>, platform::AppHandle> capsule_router_and_app() {
  static testing::SimShell sim;
  static platform::AppHandle app = [] {
    platform::Context context;
    context.identifier = "app.sorvane.test";
    context.windows = {platform::WindowConfig{"capsule", "capsule.html", "Sorvane Capsule", 560, 76}};
    (void)std::move(sim.builder()).build(context);
    return platform::AppHandle(sim.app());
  }();
  return {program_router(), app};
}

}  // namespace sorvane::bridge
