// The command router on the simulated window shell: the whole table, argument reading with its
// exact texts, answers as the page receives them, and the long-running commands' tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <limits>
#include <set>
#include <thread>

#include "bridge/program_bodies.hpp"
#include "bridge/router.hpp"
#include "shell/offline.hpp"
#include "support/sim_shell.hpp"
#include "util/numeric.hpp"

namespace sorvane::bridge {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Stand-ins for the managed states other areas own.
struct FakeState {
  StateKind kind;
};

// The capsule window is needed as well as the main one, because the table test sends every command
// from the capsule window rather than the default main window.
platform::Context two_windows() {
  platform::Context c;
  c.identifier = "app.sorvane.test";
  c.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"},
               platform::WindowConfig{"capsule", "capsule.html", "Sorvane Capsule"}};
  return c;
}

// A page call: the outcome arrives through the future (sync: already set on return).
struct PageCall {
  // False when the router declined the name. In that case the shell's own fallback has already
  // answered through the same promise, so `outcome` is always set in the end.
  bool handled = false;
  // A sync command sets this before `invoke` returns; an async command sets it later from a task,
  // so readers must wait on it.
  std::future<platform::ReplyOutcome> outcome;
};

// The runtime starts with a single worker. The long-running tests rely on this to show that
// blocking parts make the pool grow past one thread and that sync commands are not starved
// meanwhile.
struct RouterTest : ::testing::Test {
  testing::SimShell sim;
  std::shared_ptr<testing::SimApp> app;
  std::shared_ptr<Router> router = std::make_shared<Router>(std::make_shared<TaskRuntime>(1));

  // The shell is built in the constructor, so `app` is set before any test body runs. A failed
  // build is only recorded, and the fixture goes on.
  RouterTest() {
    auto built = std::move(sim.builder()).build(two_windows());
    EXPECT_TRUE(built.is_ok());
    app = sim.app();
  }

  // The window defaults to "main". The reply lambda holds the promise by shared pointer, so it
  // stays valid whether the reply fires inside `invoke` or later on a worker.
  PageCall call(const std::string& name, Json args = Json::object(), const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
    PageCall out;
    out.outcome = promise->get_future();
    platform::Invocation inv{name, std::move(args), window,
                             platform::Reply([promise](platform::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    out.handled = router->invoke(app, inv);
    // The router did not take the name, so this replays what the window shell does with an unknown
    // command. For example, a call named "showmain" is expected to answer "Command showmain not
    // found".
    if (!out.handled) {
      // What the window shell does with a name the router does not take.
      platform::dispatch_command(app, [](const platform::AppHandle&, platform::Invocation&) { return false; },
                                 std::move(inv));
    }
    return out;
  }

  // The wait records a failure if no reply comes within 10 s. `get` then moves the outcome out, so
  // each `PageCall` can be answered only once.
  static platform::ReplyOutcome answer(PageCall& c) {
    EXPECT_EQ(c.outcome.wait_for(10s), std::future_status::ready);
    return c.outcome.get();
  }

  // Binds one fresh `FakeState` for each of the six state kinds, returned whatever the app.
  // Commands that need a state then reach their bodies instead of answering the not-managed text.
  void bind_fake_states() {
    for (auto kind : {StateKind::Sessions, StateKind::Sidecar, StateKind::Cloud, StateKind::Offline,
                      StateKind::SignIn, StateKind::Update}) {
      auto state = std::make_shared<FakeState>(FakeState{kind});
      router->set_state_lookup(kind, typeid(FakeState), [state](const platform::App&) { return state; });
    }
  }
};

// Arguments that satisfy every keyed parameter of a command.
Json valid_args(const CommandSpec& spec) {
  // Each parameter gets a value of the one type its kind accepts. `OptionalString` gets null,
  // which the reader turns into an empty optional. Kinds not listed in the switch add no key.
  Json args = Json::object();
  for (const auto& p : spec.params) {
    std::string key(p.name);
    switch (p.kind) {
      case ParamKind::String: args[key] = "x"; break;
      case ParamKind::OptionalString: args[key] = nullptr; break;
      case ParamKind::Boolean: args[key] = true; break;
      case ParamKind::Number: args[key] = 1.5; break;
      case ParamKind::StringList: args[key] = Json::array({"a"}); break;
      case ParamKind::AnyJson: args[key] = Json{{"k", 1}}; break;
      // All nine `PageCopy` fields are required, as the "page missing field" case shows, so each
      // one is filled, here with its own name as the text.
      case ParamKind::PageCopy:
        for (const char* f : {"lang", "ok_title", "ok_body", "fail_title", "fail_body", "ok_close", "ok_console",
                              "ok_closed", "console_origin"}) {
          args[key][f] = f;
        }
        break;
      case ParamKind::AttachmentRefs: args[key] = Json::array({{{"name", "att/1.png"}, {"row_id", "r1"}}}); break;
      default: break;
    }
  }
  return args;
}

// Checks that the table has 60 distinct names, each 9 to 27 characters of lowercase letters and
// underscores, 13 of them async. Every name must then reach its own body exactly once, and every
// near miss must reach none.
TEST_F(RouterTest, EveryTableNameIsHandledOnceAndNearMissesRunNothing) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 60u);
  std::set<std::string_view> names;
  std::size_t async = 0;
  for (const auto& spec : table) {
    names.insert(spec.name);
    EXPECT_GE(spec.name.size(), 9u) << spec.name;
    EXPECT_LE(spec.name.size(), 27u) << spec.name;
    EXPECT_EQ(spec.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << spec.name;
    if (spec.mode == Mode::Async) ++async;
  }
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(async, 13u);

  bind_fake_states();
  std::mutex mu;
  std::vector<std::string> ran;
  for (const auto& spec : table) {
    // `set_body` accepts only table names; the final assertion shows it refusing "showmain". A
    // body installed here logs its name under the mutex, because async bodies run on worker
    // threads.
    ASSERT_TRUE(router->set_body(spec.name, [&mu, &ran](Call& c) {
      std::lock_guard lock(mu);
      ran.emplace_back(c.command());
      return Answer::value(std::string(c.command()));
    }));
  }
  for (const auto& spec : table) {
    auto c = call(std::string(spec.name), valid_args(spec), "capsule");
    EXPECT_TRUE(c.handled) << spec.name;
    auto o = answer(c);
    EXPECT_TRUE(o.ok) << spec.name << ": " << o.error;
    // Each body answers its own name, so a name like capsule_move comes back as the JSON text
    // "\"capsule_move\"". This proves the call reached the matching body.
    EXPECT_EQ(o.json, Json(std::string(spec.name)).dump());
  }
  EXPECT_EQ(ran.size(), 60u);

  ran.clear();
  // The near misses cover wrong case, surrounding whitespace, a hyphen, the empty name and a
  // plugin-style name. Matching must be exact, with no trimming or case folding.
  for (const char* miss : {"Show_Main", "show_main ", "showmain", " show_main", "", "plugin:event|emit",
                           "SHOW_MAIN", "show_main\n", "show-main"}) {
    auto c = call(miss, Json::object());
    EXPECT_FALSE(c.handled) << miss;
    auto o = answer(c);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, std::string("Command ") + miss + " not found");
  }
  EXPECT_TRUE(ran.empty());
  // Unknown names cannot be given a body either, so a near miss can never be made to run
  // something.
  EXPECT_FALSE(router->set_body("showmain", [](Call&) { return Answer::null(); }));
}

TEST_F(RouterTest, CommandsWithoutABodyOrStateAnswerTheirFailureAfterReadingArguments) {
  // No body: the arguments are still checked first.
  auto c = call("capsule_move", {{"x", 1}});
  // Even without a body, arguments are read first. The missing `y` is reported in the full
  // "invalid args" form before anything is said about the body.
  EXPECT_EQ(answer(c).error, "invalid args `y` for command `capsule_move`: command capsule_move missing required key y");
  c = call("capsule_move", {{"x", 1}, {"y", 2}});
  // With valid arguments and still no body, the answer is `kBodyNotBuiltText`.
  EXPECT_EQ(answer(c).error, kBodyNotBuiltText);
  // A state nobody registered: the not-managed text naming the parameter and the command.
  c = call("update_state");
  EXPECT_EQ(answer(c).error, state_not_managed_text("state", "update_state"));
  EXPECT_NE(answer(c = call("pairing_code")).error.find("`pairing_code`"), std::string::npos);
  // `update_check` reads `base` before its state.
  c = call("update_check");
  // `base` comes before the state in `update_check`'s parameters, so its missing key is reported
  // rather than the unregistered state.
  EXPECT_EQ(answer(c).error, missing_key_text("base", "update_check"));
}

// A case expects success when `value` is set. Otherwise `detail` is the text expected after the
// "invalid args `k` for command `cmd`: " prefix.
struct KindCase {
  const char* label;
  Param param;
  Json args;
  std::optional<KeyedValue> value;  // else the error detail below
  std::string detail;
};

TEST(Arguments, EachKindAgainstValidAbsentNullWrongTypeAndWrongCaseKeys) {
  const std::string missing = "command cmd missing required key k";
  // Every case reads a single parameter named "k", so a key in any other case, such as "K", counts
  // as absent.
  auto s = [](ParamKind kind) { return Param{kind, "k"}; };
  const Json page = {{"lang", "en"}, {"ok_title", "a"}, {"ok_body", "b"}, {"fail_title", "c"}, {"fail_body", "d"},
                     {"ok_close", "e"}, {"ok_console", "f"}, {"ok_closed", "g"}, {"console_origin", "h"}};
  // Two broken copies of the full page record: one lacks `ok_closed` and one has a number for
  // `lang`. They check the per-field error texts.
  Json page_missing = page;
  page_missing.erase("ok_closed");
  Json page_bad = page;
  page_bad["lang"] = 3;
  // Absent and wrong-case keys give an empty optional for `OptionalString` but the missing-key
  // error for every other kind. Numbers pass unchanged, even 1e300; rounding and clamping happen
  // later, in the bodies.
  std::vector<KindCase> cases = {
      {"string", s(ParamKind::String), {{"k", "v"}}, KeyedValue(std::string("v")), ""},
      {"string absent", s(ParamKind::String), Json::object(), std::nullopt, missing},
      {"string null", s(ParamKind::String), {{"k", nullptr}}, std::nullopt, "invalid type: null, expected a string"},
      {"string number", s(ParamKind::String), {{"k", 1}}, std::nullopt, "invalid type: number, expected a string"},
      {"string wrong case", s(ParamKind::String), {{"K", "v"}}, std::nullopt, missing},
      {"opt", s(ParamKind::OptionalString), {{"k", "v"}}, KeyedValue(std::optional<std::string>("v")), ""},
      {"opt absent", s(ParamKind::OptionalString), Json::object(), KeyedValue(std::optional<std::string>()), ""},
      {"opt null", s(ParamKind::OptionalString), {{"k", nullptr}}, KeyedValue(std::optional<std::string>()), ""},
      {"opt bool", s(ParamKind::OptionalString), {{"k", true}}, std::nullopt, "invalid type: boolean, expected a string"},
      {"opt wrong case", s(ParamKind::OptionalString), {{"K", "v"}}, KeyedValue(std::optional<std::string>()), ""},
      {"bool", s(ParamKind::Boolean), {{"k", false}}, KeyedValue(false), ""},
      {"bool absent", s(ParamKind::Boolean), Json::object(), std::nullopt, missing},
      {"bool null", s(ParamKind::Boolean), {{"k", nullptr}}, std::nullopt, "invalid type: null, expected a boolean"},
      {"bool string", s(ParamKind::Boolean), {{"k", "true"}}, std::nullopt, "invalid type: string, expected a boolean"},
      {"bool number", s(ParamKind::Boolean), {{"k", 1}}, std::nullopt, "invalid type: number, expected a boolean"},
      {"bool wrong case", s(ParamKind::Boolean), {{"Enable", true}}, std::nullopt, missing},
      {"number int", s(ParamKind::Number), {{"k", 10}}, KeyedValue(10.0), ""},
      {"number float", s(ParamKind::Number), {{"k", 20.5}}, KeyedValue(20.5), ""},
      {"number huge", s(ParamKind::Number), {{"k", 1e300}}, KeyedValue(1e300), ""},
      {"number absent", s(ParamKind::Number), Json::object(), std::nullopt, missing},
      {"number null", s(ParamKind::Number), {{"k", nullptr}}, std::nullopt, "invalid type: null, expected f64"},
      {"number string", s(ParamKind::Number), {{"k", "10"}}, std::nullopt, "invalid type: string, expected f64"},
      {"list", s(ParamKind::StringList), {{"k", {"a", "b"}}}, KeyedValue(std::vector<std::string>{"a", "b"}), ""},
      {"list empty", s(ParamKind::StringList), {{"k", Json::array()}}, KeyedValue(std::vector<std::string>{}), ""},
      {"list mixed", s(ParamKind::StringList), {{"k", {"a", 2}}}, std::nullopt, "invalid type: number, expected a string at index 1"},
      {"list null", s(ParamKind::StringList), {{"k", nullptr}}, std::nullopt, "invalid type: null, expected a sequence"},
      {"list absent", s(ParamKind::StringList), Json::object(), std::nullopt, missing},
      {"any", s(ParamKind::AnyJson), {{"k", {{"x", 1}}}}, KeyedValue(std::in_place_type<Json>, Json{{"x", 1}}), ""},
      {"any null", s(ParamKind::AnyJson), {{"k", nullptr}}, KeyedValue(std::in_place_type<Json>, nullptr), ""},
      {"any absent", s(ParamKind::AnyJson), Json::object(), std::nullopt, missing},
      {"any wrong case", s(ParamKind::AnyJson), {{"kk", 1}}, std::nullopt, missing},
      {"page", s(ParamKind::PageCopy), {{"k", page}}, KeyedValue(PageCopy{"en", "a", "b", "c", "d", "e", "f", "g", "h"}), ""},
      {"page absent", s(ParamKind::PageCopy), Json::object(), std::nullopt, missing},
      {"page null", s(ParamKind::PageCopy), {{"k", nullptr}}, std::nullopt, "invalid type: null, expected struct PageCopy"},
      {"page missing field", s(ParamKind::PageCopy), {{"k", page_missing}}, std::nullopt, "missing field `ok_closed`"},
      {"page bad field", s(ParamKind::PageCopy), {{"k", page_bad}}, std::nullopt, "invalid type: number, expected a string at field `lang`"},
      {"refs", s(ParamKind::AttachmentRefs), {{"k", {{{"name", "att/a.png"}, {"row_id", "r"}}}}},
       KeyedValue(std::vector<AttachmentRef>{{"att/a.png", "r"}}), ""},
      {"refs no row", s(ParamKind::AttachmentRefs), {{"k", {{{"name", "att/a.png"}}}}}, std::nullopt,
       "missing field `row_id` at index 0"},
      {"refs object", s(ParamKind::AttachmentRefs), {{"k", Json::object()}}, std::nullopt, "invalid type: object, expected a sequence"},
      {"refs absent", s(ParamKind::AttachmentRefs), Json::object(), std::nullopt, missing},
  };
  for (const auto& c : cases) {
    auto r = read_keyed(c.param, "cmd", c.args);
    if (c.value) {
      ASSERT_TRUE(r.is_ok()) << c.label << ": " << r.error();
      EXPECT_TRUE(r.value() == *c.value) << c.label;
    } else {
      ASSERT_TRUE(r.is_err()) << c.label;
      // Each reader error is wrapped with the parameter and command names. For example, "string
      // null" yields "invalid args `k` for command `cmd`: invalid type: null, expected a string".
      EXPECT_EQ(r.error(), "invalid args `k` for command `cmd`: " + c.detail) << c.label;
    }
  }
  // A call without an object behaves like an empty object.
  EXPECT_EQ(read_keyed({ParamKind::String, "id"}, "timeline_image", Json::array()).error(),
            "invalid args `id` for command `timeline_image`: command timeline_image missing required key id");
}

// Parameters are read in the command's order and the first failure is the answer. `release_mobile`
// with a bad `revoke` but no `id` reports `id`, and no body ever runs.
TEST_F(RouterTest, TheFirstFailingParameterWinsAndTheBodyNeverRuns) {
  bind_fake_states();
  int runs = 0;
  for (const char* name : {"cloud_status", "release_mobile", "settings_update", "capsule_move"}) {
    router->set_body(name, [&runs](Call&) {
      ++runs;
      return Answer::null();
    });
  }
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"cloud_status", {{"canonical", "https://a"}}, missing_key_text("legacy", "cloud_status")},
      {"cloud_status", {{"canonical", 1}}, "invalid args `canonical` for command `cloud_status`: invalid type: number, expected a string"},
      {"release_mobile", {{"revoke", "yes"}}, missing_key_text("id", "release_mobile")},
      {"release_mobile", {{"id", "m"}, {"revoke", "yes"}}, "invalid args `revoke` for command `release_mobile`: invalid type: string, expected a boolean"},
      {"settings_update", {{"key", "k"}}, missing_key_text("value", "settings_update")},
      {"capsule_move", {{"x", "10"}, {"y", 20}}, "invalid args `x` for command `capsule_move`: invalid type: string, expected f64"},
  };
  for (auto& c : cases) {
    auto pc = call(c.name, c.args);
    EXPECT_TRUE(pc.handled);
    EXPECT_EQ(answer(pc).error, c.error) << c.name;
  }
  // None of the four bodies ran, for any of the six failing calls.
  EXPECT_EQ(runs, 0);
  // `value` null is a value; `channel` LAN reaches the body as given.
  std::optional<Json> seen;
  // `value` is read as any JSON, so an explicit null is a present value and reaches the body,
  // unlike a missing key.
  router->set_body("settings_update", [&seen](Call& c) {
    seen = c.json("value");
    return Answer::value(true);
  });
  auto pc = call("settings_update", {{"key", "k"}, {"value", nullptr}});
  EXPECT_EQ(answer(pc).json, "true");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is_null());
}

// Checks answer formatting: unrelated or non-object arguments are ignored, passthrough values come
// out compact with keys sorted, records keep their insertion order, and a failure while writing
// the answer rejects the call.
TEST_F(RouterTest, AnswersAreCompactRecordsInOrderPassthroughSortedAndAWriterFailureRejects) {
  register_adapter_bodies(*router);
  router->bind_state<shell::OfflineState>(StateKind::Offline);
  app->manage(std::make_shared<shell::OfflineState>());
  for (int i = 0; i < 2; ++i) {
    // Called twice to show that the adapter's answer is stable and that an extra key such as
    // "unrelated" is ignored.
    auto c = call("accessibility_status", Json{{"unrelated", 1}});
    EXPECT_EQ(answer(c).json, R"({"supported":false,"trusted":true,"translocated":false})");
  }
  auto c = call("open_accessibility_settings");
  auto o = answer(c);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "no Accessibility permission exists on this platform");
  EXPECT_EQ(o.error.size(), 51u);
  // Arguments that are not an object, here the number 42, are read like an empty object, so a
  // command without parameters still answers.
  c = call("offline_state", Json(42));
  EXPECT_EQ(answer(c).json, R"({"offline":false})");

  bind_fake_states();
  router->set_body("settings_list", [](Call&) {
    return Answer::value(Json::parse(R"([{"zeta":1,"alpha":{"y":null,"b":[2,1]}}])"));
  });
  c = call("settings_list");
  // A plain value is re-serialized with its object keys sorted ("alpha" before "zeta", "b" before
  // "y"), while array order is kept.
  EXPECT_EQ(answer(c).json, R"([{"alpha":{"b":[2,1],"y":null},"zeta":1}])");
  router->set_body("pairing_code", [](Call&) {
    util::OrderedJson r;
    r["short_code"] = "123456";
    r["endpoint"] = nullptr;
    r["pc_name"] = "pc";
    // A record keeps the order its keys were set: short_code, endpoint, pc_name, not alphabetical.
    return Answer::record(r);
  });
  c = call("pairing_code");
  EXPECT_EQ(answer(c).json, R"({"short_code":"123456","endpoint":null,"pc_name":"pc"})");
  // Text that is not UTF-8 is not altered: the command fails with the writer's message.
  router->set_body("refresh_pairing_code", [](Call&) { return Answer::value(std::string("ab\xff")); });
  c = call("refresh_pairing_code");
  o = answer(c);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.error.find("invalid UTF-8"), std::string::npos) << o.error;
  // A body that throws still answers once.
  router->set_body("sidecar_state", [](Call&) -> Answer { throw std::runtime_error("boom"); });
  c = call("sidecar_state");
  EXPECT_EQ(answer(c).error, "command sidecar_state failed unexpectedly");
}

// Three `pc_rename` calls block inside their bodies on a one-worker runtime. A sync command still
// answers at once, and a reply whose page has gone still has its effect applied.
TEST_F(RouterTest, LongRunningCommandsRunSideBySideAndSyncCommandsAnswerMeanwhile) {
  bind_fake_states();
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> effects{0};
  router->set_body("pc_rename", [&](Call& c) {
    ++started;
    EXPECT_NE(TaskRuntime::current(), nullptr);
    EXPECT_FALSE(app->on_main_thread());
    released.wait();
    ++effects;
    return Answer::value(c.text("name") == "a");
  });
  router->set_body("sidecar_state", [](Call&) { return Answer::value("quick"); });

  auto a = call("pc_rename", {{"name", "a"}});
  auto b = call("pc_rename", {{"name", "b"}});
  // The page of the third call went away: its reply goes nowhere, its effect still lands.
  std::atomic<bool> dropped_delivered{false};
  {
    // This reply goes out of scope here, standing for a page that went away. Only the effects
    // counter proves that its body still ran.
    platform::Invocation inv{"pc_rename", Json{{"name", "c"}}, "main", platform::Reply([&](platform::ReplyOutcome) {
                               dropped_delivered = true;
                             })};
    EXPECT_TRUE(router->invoke(app, inv));
  }
  EXPECT_TRUE(a.handled && b.handled);
  // All three are inside their blocking parts at once, on a runtime of one free worker.
  for (int i = 0; i < 6000 && started < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 3);
  auto quick = call("sidecar_state");
  EXPECT_EQ(quick.outcome.wait_for(0s), std::future_status::ready) << "a sync command answers inside the call";
  EXPECT_EQ(answer(quick).json, R"("quick")");
  // Nothing can answer yet, because the bodies are parked on `released`.
  EXPECT_EQ(a.outcome.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  // The name "a" compares equal, so the first call answers true and the second, named "b", answers
  // false.
  EXPECT_EQ(answer(a).json, "true");
  EXPECT_EQ(answer(b).json, "false");
  for (int i = 0; i < 3000 && effects < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(effects, 3);
  EXPECT_GE(router->runtime().threads(), 3u) << "the pool grew while parts blocked";

  // An argument error of an async command arrives from its task, and the body does not run.
  auto bad = call("pc_rename");
  EXPECT_TRUE(bad.handled);
  EXPECT_EQ(answer(bad).error, missing_key_text("name", "pc_rename"));
  EXPECT_EQ(effects, 3);
}

// `run_blocking` gives the same result with or without a runtime. On a worker it counts exactly
// one blocked lane while the part runs and none afterwards.
TEST(RunBlocking, SameAnswerOnAWorkerAndOnAPlainThread) {
  auto part = [] { return std::string("answer:") + std::to_string(6 * 7); };
  EXPECT_EQ(TaskRuntime::current(), nullptr);
  std::string plain = run_blocking(part);
  TaskRuntime runtime(1);
  std::promise<std::pair<std::string, std::size_t>> on_worker;
  runtime.spawn([&] {
    std::size_t blocked_inside = 0;
    std::string r = run_blocking([&] {
      blocked_inside = runtime.blocked();
      return part();
    });
    on_worker.set_value({r, blocked_inside});
  });
  auto [worker_answer, blocked_inside] = on_worker.get_future().get();
  EXPECT_EQ(worker_answer, plain);
  EXPECT_EQ(blocked_inside, 1u);
  EXPECT_EQ(runtime.blocked(), 0u);
}

// The program's bodies call run_blocking inside the router's own: one call is one blocking lane,
// the pool never passes its bound (the calls beyond it wait for a lane), and the threads a wave
// needed retire once idle.
TEST_F(RouterTest, LongCommandsInWavesKeepThePoolBoundedAndIdleThreadsRetire) {
  // One worker, a bound of eight threads, and retirement after 50 ms idle. Each wave then has to
  // fill the bound, wait, and shrink back.
  TaskRuntimeLimits limits;
  limits.workers = 1;
  limits.max_threads = 8;
  limits.idle_retire = 50ms;
  auto runtime = std::make_shared<TaskRuntime>(limits);
  router = std::make_shared<Router>(runtime);
  bind_fake_states();
  std::mutex mu;
  std::condition_variable cv;
  int wave_open = -1;
  std::atomic<int> current_wave{0};
  std::atomic<std::size_t> peak_threads{0};
  std::atomic<std::size_t> peak_blocked{0};
  std::atomic<int> inside{0};
  // The body's own `run_blocking` sits inside the router's. Peaks above 8 blocked would mean the
  // nested call counted its worker twice.
  router->set_body("pc_rename", [&](Call& c) {
    // The wave is captured when the body starts, so a call queued in this wave waits for this
    // wave's opening only.
    int wave = current_wave.load();
    return Answer::value(run_blocking([&] {
      ++inside;
      std::size_t t = runtime->threads();
      std::size_t b = runtime->blocked();
      std::size_t p = peak_threads.load();
      // Raises the recorded peak without a lock: the compare-exchange retries until the stored
      // peak is at least `t`.
      while (t > p && !peak_threads.compare_exchange_weak(p, t)) {}
      p = peak_blocked.load();
      while (b > p && !peak_blocked.compare_exchange_weak(p, b)) {}
      std::unique_lock lock(mu);
      // Holds the lane until the test opens this wave. Later calls of the same wave pass straight
      // through once `wave_open` has reached `wave`.
      cv.wait(lock, [&] { return wave_open >= wave; });
      --inside;
      return c.text("name") == "x";
    }));
  });
  // 4 waves of 50 calls make 200 calls, with at most 8 of them inside a blocking part at any time.
  constexpr int kWaves = 4;
  constexpr int kPerWave = 50;
  for (int w = 0; w < kWaves; ++w) {
    current_wave = w;
    std::vector<PageCall> calls;
    for (int i = 0; i < kPerWave; ++i) calls.push_back(call("pc_rename", {{"name", "x"}}));
    // Every lane the bound allows is taken; the rest of the wave waits in the queue.
    for (int i = 0; i < 1000 && inside.load() < 8; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(inside.load(), 8) << "wave " << w;
    EXPECT_LE(runtime->threads(), 8u);
    {
      std::lock_guard lock(mu);
      // Opening the wave under the mutex, before the notify, ensures that no waiter misses the
      // change between its check and its sleep.
      wave_open = w;
    }
    cv.notify_all();
    for (auto& c : calls) EXPECT_EQ(answer(c).json, "true");
  }
  EXPECT_LE(peak_threads.load(), 8u);
  EXPECT_LE(peak_blocked.load(), 8u) << "a nested run_blocking counted its worker twice";
  // Polls for up to 10 s for the extra threads to retire, down to the single configured worker.
  for (int i = 0; i < 1000 && runtime->threads() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime->threads(), 1u) << "idle threads did not retire";
  EXPECT_EQ(runtime->blocked(), 0u);
}

// Halves round away from zero (20.5 gives 21) and -3.4 gives -3. Values too large for `int`
// saturate at its limits, and NaN gives 0.
TEST(WholeNumbers, DoublesAreRoundedAndClampedBeforeTheyBecomeInts) {
  EXPECT_EQ(util::clamp_round_to_int(20.5), 21);
  EXPECT_EQ(util::clamp_round_to_int(-3.4), -3);
  EXPECT_EQ(util::clamp_round_to_int(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(util::clamp_round_to_int(-1e300), std::numeric_limits<int>::min());
  EXPECT_EQ(util::clamp_round_to_int(std::nan("")), 0);
  // With bounds of 1 and 16384, infinity clamps to 16384. With those bounds and a fourth argument
  // of 1, NaN gives 1.
  EXPECT_EQ(util::clamp_round_to_int(std::numeric_limits<double>::infinity(), 1, 16384), 16384);
  EXPECT_EQ(util::clamp_round_to_int(std::nan(""), 1, 16384, 1), 1);
}

}  // namespace
}  // namespace sorvane::bridge
