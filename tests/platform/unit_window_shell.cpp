// What every backend shares: one reply per page call, the not-found answer, the event bus, the
// managed state, and the headless shell's loop (jobs posted before it starts, one Exit event).
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "platform/headless_shell.hpp"
#include "platform/window_shell.hpp"

namespace sorvane::platform {
namespace {

// The outcomes are kept in a shared vector so they stay readable after the Reply itself has been
// moved into the call and destroyed.
std::pair<std::shared_ptr<std::vector<ReplyOutcome>>, Reply> recording_reply() {
  auto seen = std::make_shared<std::vector<ReplyOutcome>>();
  return {seen, Reply([seen](ReplyOutcome o) { seen->push_back(std::move(o)); })};
}

// Each case must produce exactly one outcome: a second resolve and a late reject are dropped, a
// handler returning false or a null handler gives "Command <name> not found", a thrown exception
// gives "command <name> failed unexpectedly", and a reply destroyed unanswered gives
// kUnansweredReplyText.
TEST(Bridge, OneReplyPerCall) {
  struct Case {
    const char* name;
    CommandHandler handler;
    bool ok;
    std::string text;
  } cases[] = {
      {"twice", [](const AppHandle&, Invocation& inv) {
         inv.reply.resolve(1);
         inv.reply.resolve(2);
         inv.reply.reject("late");
         return true;
       }, true, ""},
      {"unknown", [](const AppHandle&, Invocation&) { return false; }, false, "Command unknown not found"},
      {"dropped", [](const AppHandle&, Invocation& inv) {
         // Moves the reply out and lets it die at the end of the handler without an answer.
         Reply taken = std::move(inv.reply);
         return true;
       }, false, std::string(kUnansweredReplyText)},
      {"throws", [](const AppHandle&, Invocation&) -> bool { throw std::runtime_error("boom"); },
       false, "command throws failed unexpectedly"},
      {"no_router", nullptr, false, "Command no_router not found"},
  };
  for (auto& c : cases) {
    auto [seen, reply] = recording_reply();
    // A null AppHandle is passed; none of these handlers use it.
    dispatch_command(nullptr, c.handler, Invocation{c.name, util::Json::object(), "main", std::move(reply)});
    ASSERT_EQ(seen->size(), 1u) << c.name;
    EXPECT_EQ((*seen)[0].ok, c.ok) << c.name;
    if (c.ok) EXPECT_EQ((*seen)[0].value, 1) << c.name;
    else EXPECT_EQ((*seen)[0].error, c.text) << c.name;
  }
}

// Eight threads race to resolve one shared Reply; only one outcome is recorded and the reply is no
// longer pending.
TEST(Bridge, ReplyFromAnotherThreadCountsOnce) {
  auto [seen, reply] = recording_reply();
  std::vector<std::thread> threads;
  auto shared = std::make_shared<Reply>(std::move(reply));
  for (int i = 0; i < 8; ++i) threads.emplace_back([shared, i] { shared->resolve(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen->size(), 1u);
  EXPECT_FALSE(shared->pending());
}

// Listeners of one name run in the order they were added; the one that throws does not stop the
// third, unlisten removes only the listener with that id, and the "b" listener never sees an "a"
// event.
TEST(EventBus, ListenersByNameInOrderAndIsolated) {
  EventBus bus;
  std::vector<std::string> got;
  bus.listen("a", [&](const std::string& p) { got.push_back("1:" + p); });
  bus.listen("a", [](const std::string&) { throw std::runtime_error("listener fault"); });
  auto id = bus.listen("a", [&](const std::string& p) { got.push_back("3:" + p); });
  bus.listen("b", [&](const std::string& p) { got.push_back("b:" + p); });
  bus.dispatch("a", "{}");
  bus.unlisten(id);
  bus.dispatch("a", "[1]");
  EXPECT_EQ(got, (std::vector<std::string>{"1:{}", "3:{}", "1:[1]"}));
}

// A second put for a type already held returns false and keeps the first value; get of an absent
// type gives null, and order lists the accepted types in insertion order.
TEST(StateRegistry, FirstValueOfATypeStays) {
  StateRegistry reg;
  EXPECT_TRUE(reg.put(typeid(int), std::make_shared<int>(1)));
  EXPECT_FALSE(reg.put(typeid(int), std::make_shared<int>(2)));
  EXPECT_TRUE(reg.put(typeid(double), std::make_shared<double>(3)));
  EXPECT_EQ(*std::static_pointer_cast<int>(reg.get(typeid(int))), 1);
  EXPECT_EQ(reg.get(typeid(char)), nullptr);
  EXPECT_EQ(reg.order(), (std::vector<std::type_index>{typeid(int), typeid(double)}));
}

// Jobs posted before run, from setup and from another thread, are kept and run after Ready in the
// order posted; the first exit code wins, Exit is sent once, and after run returns posting a job
// fails.
TEST(HeadlessShell, KeepsEarlyJobsAndSendsOneExit) {
  std::vector<std::string> seen;
  auto builder = headless_shell_builder();
  builder.setup([&](const AppHandle& app) {
    app->manage(std::make_shared<int>(7));
    // Posted before the loop runs, from setup and from another thread.
    app->run_on_main_thread([&] { seen.push_back("job1"); });
    std::thread([app, &seen] { app->run_on_main_thread([&seen] { seen.push_back("job2"); }); }).join();
    return util::ok();
  });
  auto built = std::move(builder).build(Context{});
  ASSERT_TRUE(built.is_ok());
  auto app = built.value();
  EXPECT_EQ(*app->try_state<int>(), 7);
  app->run_on_main_thread([app, &seen] {
    seen.push_back(app->on_main_thread() ? "main" : "other");
    app->exit(3);
    app->exit(4);  // the first code stays
  });
  int code = app->run([&](const AppHandle&, const RunEvent& ev) {
    seen.push_back(ev.kind == RunEventKind::Ready ? "ready" : "exit:" + std::to_string(ev.exit_code));
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "job1", "job2", "main", "exit:3"}));
  EXPECT_FALSE(app->run_on_main_thread([] {}));
}

// SIGHUP raised from a job on the main thread ends the loop with code 0 and exactly one Exit
// event.
TEST(HeadlessShell, TerminationSignalEndsTheLoopWithZero) {
  auto built = headless_shell_builder().build(Context{});
  ASSERT_TRUE(built.is_ok());
  auto app = built.value();
  int exits = 0;
  app->run_on_main_thread([] { ::raise(SIGHUP); });
  int code = app->run([&](const AppHandle&, const RunEvent& ev) { exits += ev.kind == RunEventKind::Exit; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(exits, 1);
}

// The string of a failed setup becomes the build's error.
TEST(HeadlessShell, SetupErrorFailsTheBuild) {
  auto builder = headless_shell_builder();
  builder.setup([](const AppHandle&) -> ShellStatus { return util::Err(std::string("tray failed")); });
  auto built = std::move(builder).build(Context{});
  ASSERT_TRUE(built.is_err());
  EXPECT_EQ(built.error(), "tray failed");
}

}  // namespace
}  // namespace sorvane::platform
