// The capsule's commands that reach the desktop: the caret of the focused window through its
// accessibility, and the text copy that replaces the clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "bridge/capsule_ops.hpp"
#include "bridge/router.hpp"
#include "platform/desktop.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::bridge {

// Gives the router and app handle that capsule commands go through; call asks for them on every
// invocation.
std::pair<std::shared_ptr<Router>, platform::AppHandle> capsule_router_and_app();

namespace {

using namespace std::chrono_literals;
using util::Json;

// Invokes a command as the capsule window does and waits up to 10 seconds for its reply. The reply
// is returned whether or not it succeeded.
platform::ReplyOutcome call(const std::string& name, Json args = Json::object()) {
  auto [router, app] = capsule_router_and_app();
  auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
  auto future = promise->get_future();
  platform::Invocation inv{name, std::move(args), "capsule",
                           platform::Reply([promise](platform::ReplyOutcome o) { promise->set_value(std::move(o)); })};
  EXPECT_TRUE(router->invoke(app, inv)) << name;
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
  return future.get();
}

struct CapsuleDesktop : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> desk = testing::SimDesktop::create();
  void SetUp() override { platform::install_desktop(desk->desktop()); }
  // Restores the unsupported desktop so later tests do not reach this simulated one.
  void TearDown() override { platform::install_desktop(platform::unsupported_desktop()); }
};

TEST_F(CapsuleDesktop, CaretRectAsksTheAccessibilityOfTheFocusedWindow) {
  desk->add_window(7, 70, "Editor");
  desk->set_foreground(7);
  // Window 7 has focus but no caret yet, so the command answers JSON null.
  EXPECT_EQ(call("caret_rect").json, "null") << "no caret";
  // The fields follow the order the JSON shows: caret x, y, width and height, then the work area's
  // x, y, width and height.
  desk->window(7).caret = platform::CaretRect{400, 300, 1, 17, 0, 24, 1280, 776};
  auto out = call("caret_rect");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.json,
            R"({"x":400.0,"y":300.0,"width":1.0,"height":17.0,"work_x":0.0,"work_y":24.0,"work_width":1280.0,)"
            R"("work_height":776.0})");
  // A caret with zero size reads as no caret.
  desk->window(7).caret = platform::CaretRect{0, 0, 0, 0, 0, 24, 1280, 776};
  EXPECT_EQ(call("caret_rect").json, "null");
}

TEST_F(CapsuleDesktop, CopyTextReplacesTheClipboardWithTheText) {
  desk->external_copy("editor", {platform::ClipboardEntry{desk->formats.png, {1, 2, 3}}});
  // First text with non-ASCII characters and a newline, then empty text. Each must leave only its
  // own text entry on the clipboard.
  for (const std::string& text : {std::string("héllo 世界\n"), std::string()}) {
    auto out = call("capsule_copy_text", {{"text", text}});
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.json, "null");
    auto held = desk->clipboard_entries();
    ASSERT_EQ(held.size(), 1u) << "the earlier content is gone, not restored";
    EXPECT_EQ(held[0], desk->desktop().clipboard->text_entry(text));
  }
}

}  // namespace
}  // namespace sorvane::bridge
