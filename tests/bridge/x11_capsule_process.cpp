// The capsule of the real program on a real X session (Xvfb + openbox + a session bus with the
// accessibility bus behind it), driven by the socket.io fixture: a dictation into a focused GTK
// entry shows the capsule beside the entry's caret (found over AT-SPI), follows the dictation to
// its typed result, never takes the focus from the entry, lets a click through only while it shows
// the typed result, and moves when its header is dragged; the dragged position is where it shows
// after a restart. A picture of the capsule over the entry is kept in <build>/artifacts.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/node_peer.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 60s;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// Where the X server says the window's inside is on the screen (xwininfo's absolute corner, which
// stays right for a window inside a window manager's frame).
Geometry geometry_of(const std::string& window) {
  Geometry g;
  std::string text = run_capture("xwininfo -id " + window);
  auto value = [&](const std::string& key) {
    auto at = text.find(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
  };
  g.x = value("Absolute upper-left X:");
  g.y = value("Absolute upper-left Y:");
  g.width = value("Width:");
  g.height = value("Height:");
  return g;
}

std::string visible_capsule() {
  return run_capture_line("xdotool search --onlyvisible --name '^Sorvane Capsule$' | head -n 1");
}
std::string active_window() { return run_capture_line("xdotool getactivewindow"); }
std::string focus_window() { return run_capture_line("xdotool getwindowfocus"); }

// The first log entry that holds `needle`, from the needle on.
std::string log_tail(const Launched& p, const std::string& needle) {
  for (const auto& line : p.log_entries()) {
    if (auto at = line.find(needle); at != std::string::npos) return line.substr(at);
  }
  return "";
}

std::map<std::string, std::string> program_vars(const std::string& url, const std::filesystem::path& pages) {
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["NO_AT_BRIDGE"] = "1";
  vars["SORVANE_SERVER_URL"] = url;
  vars["SORVANE_PAGE_EVENT_LOG"] = pages.string();
  return vars;
}

struct CapsuleFixture : ::testing::Test {
  NodePeer server{"sio-server.js", {}};
  TempDir dir;
  LaunchEnv env{dir.path()};
  std::filesystem::path pages = dir / "pages.log";

  void SetUp() override {
    const Json ack = {{"token", "tok-$n"}, {"pc_id", "pc-$n"}, {"room_uuid", "room-1"},
                      {"connectedMobiles", Json::array()}};
    ASSERT_TRUE(server.command("answer", {{"name", "pc:register"}, {"replies", Json::array({ack})}}));
    ASSERT_TRUE(server.command("answer", {{"name", "pc:reconnect"},
                                          {"replies", Json::array({{{"connectedMobiles", Json::array()}}})}}));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  void emit(const std::string& name, Json payload) {
    ASSERT_TRUE(server.command("emit", {{"name", name}, {"args", Json::array({std::move(payload)})}}));
  }
  std::unique_ptr<Launched> launch(const std::string& log_name) {
    auto p = std::make_unique<Launched>(env, dir / log_name, program_vars(url(), pages),
                                        std::vector<std::string>{"--sorvane-autostart"});
    EXPECT_TRUE(p->wait_for_log("[pump] CONNECTION → ui (channel=lan connected=true registered=true", 60s))
        << p->stderr_text();
    // Speech that starts before the capsule's page has loaded is not shown; the registration can
    // land before that (an unlocked keyring saves the credentials at once).
    EXPECT_TRUE(p->wait_for_log("connection seed: lan=true", 60s)) << p->stderr_text();
    return p;
  }
  // Waits for the capsule to be mapped and answers its window id.
  std::string wait_capsule() {
    std::string id;
    wait_until([&] { return !(id = visible_capsule()).empty(); }, kWait);
    return id;
  }
  // The "sorvane://focus-changed" events the pages got that name the window `title`.
  std::size_t focus_events_naming(const std::string& title) {
    std::istringstream lines(read_all(pages));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("sorvane://focus-changed ", 0) == 0 &&
          line.find("\"window_title\":\"" + title + "\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  std::size_t page_events(const std::string& name) {
    std::string text = read_all(pages);
    std::size_t n = 0;
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) ++n;
    return n;
  }
};

TEST_F(CapsuleFixture, BesideTheCaretNeverFocusedClickThroughOnlyOnTheResultAndADragKeptAcrossARestart) {
  std::unique_ptr<TargetApp> target;
  {
    // The entry joins the accessibility bus only without NO_AT_BRIDGE.
    ScopedEnv a11y("NO_AT_BRIDGE", std::nullopt);
    target = std::make_unique<TargetApp>("Caret Target");
  }
  const std::string target_id = std::to_string(target->window());
  run_capture("xdotool windowactivate --sync " + target_id);
  target->command("focus entry");
  run_capture("xdotool type --delay 20 'caret here'");
  ASSERT_TRUE(wait_until([&] { return target->entry_text() == "caret here"; }, kWait)) << target->entry_text();

  auto p = launch("first.log");
  ASSERT_EQ(active_window(), target_id);
  EXPECT_TRUE(visible_capsule().empty()) << "no phone and no speech: the capsule is hidden";
  // The entry had the focus before the program started and keeps it: the first tick tells the
  // pages while they are still loading, and no change ever tells them again. Each page, once it
  // listens, asks for it again, so the capsule names the window the text goes into.
  EXPECT_TRUE(wait_until([&] { return focus_events_naming("Caret Target") >= 2; }, kWait))
      << read_all(pages);

  // Speech starts: the capsule shows below the entry's caret, in its speaking height.
  emit("audio:start", {{"mode", "translate"}});
  std::string capsule = wait_capsule();
  ASSERT_FALSE(capsule.empty());
  ASSERT_TRUE(p->wait_for_log("fe.capsule#", kWait));
  ASSERT_TRUE(wait_until([&] { return !log_tail(*p, "anchor: caret ").empty(); }, kWait))
      << "no caret from AT-SPI: " << log_tail(*p, "anchor: ");
  const Geometry win = geometry_of(target_id);
  int cx = 0, cy = 0, cw = 0, ch = 0, px = 0, py = 0;
  const std::string anchor = log_tail(*p, "anchor: caret ");
  ASSERT_EQ(std::sscanf(anchor.c_str(), "anchor: caret %d,%d %dx%d work %*d,%*d %*dx%*d → %d,%d", &cx, &cy, &cw, &ch,
                        &px, &py),
            6)
      << anchor;
  EXPECT_TRUE(win.contains(cx, cy)) << anchor << " outside the target at " << win.x << "," << win.y;
  EXPECT_GT(cx, win.x + 20) << "the caret stands after the typed text";
  EXPECT_EQ(py, cy + ch + 12) << "just below the caret";
  ASSERT_TRUE(wait_until([&] {
    Geometry g = geometry_of(capsule);
    return g.x == px && g.y == py && g.height == 220;
  }, kWait)) << geometry_of(capsule).x << "," << geometry_of(capsule).y << " h=" << geometry_of(capsule).height;
  EXPECT_EQ(geometry_of(capsule).width, 560);

  // The live text arrives; the entry keeps the focus throughout.
  emit("stt:interim", {{"segment_idx", 0}, {"text", "hello"}});
  emit("stt:final", {{"segment_idx", 0}, {"text", "hello world"}, {"is_segment", true}});
  emit("stt:interim", {{"segment_idx", 1}, {"text", "again"}});
  emit("stt:level", {{"level", 62}});
  ASSERT_TRUE(wait_until([&] { return page_events("sorvane://stt-level ") == 1; }, kWait));
  EXPECT_EQ(active_window(), target_id);
  EXPECT_EQ(focus_window(), target_id);

  // The picture for whoever reads the CI run: the capsule over the entry.
  auto artifacts = binary_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  auto shot = artifacts / "capsule-over-entry.png";
  std::filesystem::remove(shot);
  Geometry cap = geometry_of(capsule);
  int left = std::min(win.x, cap.x), top = std::min(win.y, cap.y);
  int right = std::max(win.x + win.width, cap.x + cap.width), bottom = std::max(win.y + win.height, cap.y + cap.height);
  run_capture("import -window root -crop " + std::to_string(right - left) + "x" + std::to_string(bottom - top) + "+" +
              std::to_string(left) + "+" + std::to_string(top) + " +repage " + shot.string());
  EXPECT_TRUE(std::filesystem::exists(shot) && std::filesystem::file_size(shot) > 0);

  // A point of the capsule's card that lies over the target's text view, away from its buttons.
  const int click_x = std::max(cap.x, win.x) + 40;
  const int click_y = cap.y + 30;
  ASSERT_TRUE(win.contains(click_x, click_y + 20)) << "the capsule does not overlap the text view";
  const std::string to_click_point = "xdotool mousemove " + std::to_string(click_x) + " " + std::to_string(click_y);
  auto click_and_type = [&](const std::string& key) {
    run_capture(to_click_point + " click 1");
    run_capture("xdotool type --delay 20 " + key);
  };
  const auto capsule_xid = std::stoull(capsule);

  // While speaking the capsule takes the click, and still not the focus: the key lands in the entry.
  click_and_type("Q");
  ASSERT_TRUE(wait_until([&] { return target->entry_text() == "caret hereQ"; }, kWait)) << target->entry_text();
  EXPECT_EQ(target->view_text(), "");
  EXPECT_EQ(active_window(), target_id);
  EXPECT_EQ(focus_window(), target_id);

  // The result: typed into the entry; for the 800 ms of the typed card the capsule lets clicks
  // through, and a click there reaches the text view below (a typed key then lands there). The
  // click goes out the moment the capsule lets it through, so a loaded machine cannot miss it.
  EXPECT_EQ(passes_clicks(capsule_xid), std::optional<bool>(false)) << "the speaking card takes clicks";
  run_capture(to_click_point);
  emit("inject:request", {{"text", " dictated"}, {"request_id", "req-1"}, {"source", "stt"}});
  ASSERT_TRUE(click_once_it_passes_clicks(capsule_xid, kWait)) << "the typed card never let a click through";
  ASSERT_TRUE(wait_until([&] { return target->entry_text().find("caret hereQ dictated") == 0; }, kWait))
      << target->entry_text();
  ASSERT_TRUE(wait_until([&] { return page_events("sorvane://inject-result ") == 1; }, kWait));
  run_capture("xdotool type --delay 20 Z");
  EXPECT_TRUE(wait_until([&] { return target->view_text().find('Z') != std::string::npos; }, kWait))
      << "a click on the typed card never reached the window below";
  EXPECT_EQ(active_window(), target_id);
  ASSERT_TRUE(viewable(capsule)) << "the capsule stays shown after the result";

  // Dragging the header moves the capsule; the position is read back and kept. (The typed card
  // has no header: its hold ends first, and the capsule takes clicks again.)
  target->command("focus entry");
  ASSERT_TRUE(wait_until([&] { return passes_clicks(capsule_xid) == std::optional<bool>(false); }, kWait));
  Geometry before = geometry_of(capsule);
  const int hx = before.x + 200, hy = before.y + 30;
  run_capture("xdotool mousemove " + std::to_string(hx) + " " + std::to_string(hy) + " mousedown 1");
  // The page takes the press for a drag once the pointer has moved past its threshold, and the
  // program then follows the pointer with a grab of its own: small steps until it has taken it.
  const bool taken = wait_until(
      [&] {
        run_capture("xdotool mousemove_relative 2 0");
        return !log_tail(*p, "drag: handed to the OS move loop").empty() ||
               !log_tail(*p, "drag: start_dragging FAILED").empty();
      },
      kWait);
  run_capture("xdotool mousemove_relative 60 40 sleep 0.2 mousemove_relative 10 10");
  const bool followed = wait_until(
      [&] {
        Geometry g = geometry_of(capsule);
        return g.x > before.x + 40 && g.y > before.y + 30;
      },
      kWait);
  run_capture("xdotool mouseup 1");
  ASSERT_TRUE(taken) << log_tail(*p, "drag: ");
  EXPECT_TRUE(followed) << geometry_of(capsule).x << "," << geometry_of(capsule).y;
  ASSERT_TRUE(wait_until([&] { return !log_tail(*p, "drag: settled at ").empty(); }, kWait))
      << log_tail(*p, "drag: ");
  Geometry after = geometry_of(capsule);
  EXPECT_GT(after.x, before.x + 40);
  EXPECT_GT(after.y, before.y + 30);
  const std::string kept = "drag: settled at " + std::to_string(after.x) + "," + std::to_string(after.y);
  EXPECT_TRUE(wait_until([&] { return !log_tail(*p, kept).empty(); }, kWait)) << log_tail(*p, "drag: settled");
  EXPECT_EQ(active_window(), target_id);
  EXPECT_EQ(focus_window(), target_id);

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(kWait), 0);
  auto log = p->log_entries();
  EXPECT_EQ(count_containing(log, "[capsule] configure: xid=0x"), 1u);
  EXPECT_EQ(count_containing(log, "NOACTIVATE=true TOOLWINDOW=true"), 1u) << "configured";
  EXPECT_EQ(count_containing(log, "BITS LOST"), 0u);
  EXPECT_EQ(count_containing(log, "UNCONFIGURED"), 0u);

  // After a restart the capsule shows where it was dragged to, not beside the caret.
  auto again = launch("second.log");
  EXPECT_TRUE(again->wait_for_log("anchor: persisted drag position " + std::to_string(after.x) + "," +
                                      std::to_string(after.y) + " (caret skipped)",
                                  kWait));
  emit("audio:start", {{"mode", "translate"}});
  capsule = wait_capsule();
  ASSERT_FALSE(capsule.empty());
  EXPECT_TRUE(wait_until([&] {
    Geometry g = geometry_of(capsule);
    return g.x == after.x && g.y == after.y;
  }, kWait));
  EXPECT_EQ(active_window(), target_id);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(kWait), 0);
}

}  // namespace
}  // namespace sorvane::testing
