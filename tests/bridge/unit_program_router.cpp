// The program's own router: the bodies other areas own are plugged in, so a page call reaches
// them instead of the "not built" answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "bridge/args.hpp"
#include "bridge/command_table.hpp"
#include "bridge/router.hpp"
#include "lib.hpp"
#include "sidecar/bring_up.hpp"
#include "sidecar/state.hpp"
#include "support/x11_peers.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"
#include "socket/sessions.hpp"
#include "update/state.hpp"

namespace sorvane::bridge {
namespace {

using namespace std::chrono_literals;
using util::Json;

platform::ReplyOutcome call(const std::shared_ptr<Router>& router, const platform::AppHandle& app,
                            const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
  auto future = promise->get_future();
  platform::Invocation inv{name, std::move(args), "main",
                           platform::Reply([promise](platform::ReplyOutcome o) { promise->set_value(std::move(o)); })};
  EXPECT_TRUE(router->invoke(app, inv)) << name;
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
  return future.get();
}

// The program's router over a simulated shell with one main window.
struct ProgramRouter : ::testing::Test {
  testing::SimShell sim;
  platform::AppHandle app;

  void SetUp() override {
    platform::Context context;
    context.identifier = "app.sorvane.test";
    context.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"}};
    ASSERT_TRUE(std::move(sim.builder()).build(context).is_ok());
    app = sim.app();
  }
};

// Every command the pages may call has a body in the running program: none answers that it is
// not built.
TEST(ProgramRouterTable, EveryTableCommandHasABody) {
  auto router = program_router();
  for (const CommandSpec& spec : command_table()) {
    EXPECT_TRUE(router->has_body(spec.name)) << spec.name;
  }
}

TEST_F(ProgramRouter, ArchiveAndCloudCommandsReachTheirBodies) {
  auto router = program_router();

  // The archive reader answers its own reply record, also for a file that is not there.
  auto read = call(router, app, "portable_read_archive", {{"path", "/nonexistent/archive.zip"}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value.value("ok", true), false);
  EXPECT_FALSE(read.value.value("error", "").empty());
  auto sizes = call(router, app, "portable_picture_sizes", {{"ids", Json::array({"row-1"})}});
  ASSERT_TRUE(sizes.ok) << sizes.error;
  EXPECT_TRUE(sizes.value.is_array());

  // The cloud bodies are there: without the cloud's state they name it instead of answering
  // that nothing is built.
  for (auto [name, args] : {std::pair<const char*, Json>{"cloud_save_key", {{"key", "k"}, {"endpoint", "e"}}},
                            {"cloud_clear_key", Json::object()},
                            {"relay_latency_check", Json::object()}}) {
    auto out = call(router, app, name, args);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.error, state_not_managed_text("state", name));
    EXPECT_NE(out.error, kBodyNotBuiltText);
  }

  // The update snapshot: a record with every key, from the managed update session.
  app->manage(update::new_update_session(std::nullopt));
  auto state = call(router, app, "update_state", Json::object());
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.value.size(), 16u) << state.json;
  EXPECT_TRUE(state.value.contains("pending")) << state.json;
}

TEST_F(ProgramRouter, SidecarStateAnswersThePhaseWithTheLastGoodEndpoint) {
  auto router = program_router();
  auto state = std::make_shared<sidecar::SidecarState>(41879);
  app->manage(state);
  auto fresh = call(router, app, "sidecar_state", Json::object());
  ASSERT_TRUE(fresh.ok) << fresh.error;
  EXPECT_EQ(fresh.json, R"j({"phase":"resolving","endpoint":null,"detail":null})j");
  state->set_endpoint("http://127.0.0.1:41879");
  state->set_phase(sidecar::phase::Failed{sidecar::err::HandshakeTimeout{}});
  auto failed = call(router, app, "sidecar_state", Json::object());
  ASSERT_TRUE(failed.ok) << failed.error;
  EXPECT_EQ(failed.json,
            R"j({"phase":"failed","endpoint":"http://127.0.0.1:41879","detail":"handshake timeout (no SORVANE_LISTENING)"})j");
}

// The settings page shows the folder the log is written to: wherever a changed data folder or
// SORVANE_FORENSIC_PATH puts it, and absolute even when the variable is relative.
TEST_F(ProgramRouter, LogDirectoryAnswersTheFolderTheLogIsWrittenTo) {
  namespace fs = std::filesystem;
  auto router = program_router();
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  struct Case {
    std::optional<std::string> forensic_path;
    Json answer;
  };
  const Case cases[] = {
      {std::nullopt, (dir.path() / "data" / "Sorvane").string()},
      {(dir.path() / "elsewhere" / "forensic.log").string(), (dir.path() / "elsewhere").string()},
      {"rel/trace.log", (fs::current_path() / "rel").string()},
      {"bare.log", fs::current_path().string()},
      // An empty value names no file: the log is not written anywhere.
      {"", nullptr},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv log("SORVANE_FORENSIC_PATH", c.forensic_path);
    auto out = call(router, app, "log_directory", Json::object());
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, c.answer) << c.forensic_path.value_or("(unset)");
  }
}

// The device page's retry stops nothing (no server is held), starts a new bring-up (here the
// SORVANE_SERVER_URL bypass) and answers "resolving" at once.
TEST_F(ProgramRouter, SidecarRetryStartsANewBringUpAndAnswersResolving) {
  auto router = program_router();
  auto state = std::make_shared<sidecar::SidecarState>(41879);
  auto links = std::make_shared<sidecar::SidecarLinks>();
  links->state = state;
  links->server_url = [] { return std::optional<std::string>("http://127.0.0.1:9"); };
  links->lan.poll_tries = 0;
  app->manage(state);
  app->manage(links);
  auto retry = call(router, app, "sidecar_retry", Json::object());
  ASSERT_TRUE(retry.ok) << retry.error;
  EXPECT_EQ(retry.json, R"j({"phase":"resolving","endpoint":null,"detail":null})j");
  EXPECT_TRUE(testing::wait_until(
      [&] { return state->phase() == sidecar::SidecarPhase(sidecar::phase::AdoptedExternal{"http://127.0.0.1:9"}); },
      10s));
  EXPECT_TRUE(testing::wait_until([&] { return !state->bring_up_in_flight.load(); }, 60s));
}

// The device page's session commands reach their bodies (the long-running ones through the task
// runtime) and answer their no-session results from a registry with both slots empty.
TEST_F(ProgramRouter, SessionCommandsAnswerFromTheRegistry) {
  app->manage(socket::new_sessions(socket::Channel::lan));
  auto router = program_router();

  struct Case {
    const char* name;
    Json args;
    Json answer;
  };
  const Case cases[] = {
      {"settings_list", Json::object(), nullptr},
      {"refresh_pairing_code", {{"channel", "cloud"}}, nullptr},
      {"release_mobile", {{"id", "m-1"}, {"revoke", true}}, false},
      {"settings_update", {{"key", "audio.gain"}, {"value", 3}}, false},
      {"pc_rename", {{"name", " \t "}}, false},
  };
  for (const auto& c : cases) {
    auto out = call(router, app, c.name, c.args);
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
    EXPECT_EQ(out.value, c.answer) << c.name;
  }
  // The phone list also reads the cloud's state; without it the router names that state.
  auto list = call(router, app, "list_paired_mobiles", Json::object());
  EXPECT_NE(list.error, kBodyNotBuiltText);
}

TEST_F(ProgramRouter, PickedPathsAreTheOnlyOnesTheArchiveCommandsTake) {
  auto router = program_router();
  testing::TempDir tmp;
  const std::string target = (tmp / "mine.zip").string();
  const Json export_args = {{"path", target}, {"lines", Json::array({"{}"})}, {"readme", "r"},
                            {"attachments", Json::array()}};

  // A page naming a path of its own is refused in the reply, and nothing is written.
  auto refused = call(router, app, "portable_export", export_args);
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.json, R"({"ok":false,"value":null,"error":"io","detail":")" + target +
                              R"( was not chosen in a file dialog of this program"})");
  EXPECT_FALSE(std::filesystem::exists(target));

  // The save dialog answers the bare name: the page gets it with ".zip", and may now write it.
  sim.app()->answer_file_dialogs({platform::FileDialogAnswer{(tmp / "mine").string(), std::nullopt}});
  auto picked = call(router, app, "portable_pick_save",
                     {{"title", "Export records"}, {"filter", "ZIP archive"}, {"suggested", "s.zip"}});
  ASSERT_TRUE(picked.ok) << picked.error;
  EXPECT_EQ(picked.value, target);
  auto written = call(router, app, "portable_export", export_args);
  EXPECT_EQ(written.value["ok"], true) << written.json;
  EXPECT_TRUE(std::filesystem::exists(target));

  // Reading it back takes the open dialog's answer; a cancel answers null.
  EXPECT_EQ(call(router, app, "portable_read_archive", {{"path", target}}).value["ok"], false);
  sim.app()->answer_file_dialogs({platform::FileDialogAnswer{target, std::nullopt}, platform::FileDialogAnswer{}});
  Json open_args = {{"title", "Import records"}, {"filter", "ZIP archive"}};
  EXPECT_EQ(call(router, app, "portable_pick_open", open_args).value, target);
  EXPECT_EQ(call(router, app, "portable_read_archive", {{"path", target}}).value["ok"], true);
  auto cancelled = call(router, app, "portable_pick_open", open_args);
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
}

}  // namespace
}  // namespace sorvane::bridge
