// The capsule of the real program on a real X session (Xvfb + openbox + a session bus with the
// accessibility bus behind it), driven by the socket.io fixture: a dictation into a focused GTK
// entry shows the capsule beside the entry's caret (found over AT-SPI), follows the dictation to
// its typed result, never takes the focus from the entry, lets a click through only while it shows
// the typed result, and moves when its header is dragged; the dragged position is where it shows
// after a restart. A picture of the capsule over the entry is kept in <build>/artifacts. Every
// frame the screen shows of the capsule, while it appears, changes form and goes, is the whole
// card on its page's background, in the light and the dark theme.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/node_peer.hpp"
#include "support/page_driver.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "support/x11_screen_frames.hpp"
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
  std::unique_ptr<Launched> launch(const std::string& log_name, std::map<std::string, std::string> extra = {}) {
    auto vars = program_vars(url(), pages);
    vars.insert(extra.begin(), extra.end());
    auto p = std::make_unique<Launched>(env, dir / log_name, std::move(vars),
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

// The whole capsule on the screen: the page's background all round the frame's edge, the card
// from the top margin down to the bottom one, and nothing of what lies behind showing through.
// A frame that is a blank panel, the window's own grey, an old frame of the page at another size
// or a card cut off by the window's edge fails one of these.
std::string whole_capsule(const ScreenFrames::Frame& f, std::uint32_t page) {
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      if (ScreenFrames::backdrop_colour(f.at(x, y))) {
        return fmt::format("what lies behind shows through at {},{} of {}x{}", x, y, f.width, f.height);
      }
    }
  }
  auto edge = [&](int x, int y) -> std::string {
    if (f.at(x, y) == page) return "";
    return fmt::format("#{:06x} at {},{} on the edge of {}x{}, not the page's background", f.at(x, y), x, y, f.width,
                       f.height);
  };
  for (int x = 0; x < f.width; ++x) {
    for (int y : {0, f.height - 1}) {
      if (auto fault = edge(x, y); !fault.empty()) return fault;
    }
  }
  for (int y = 0; y < f.height; ++y) {
    for (int x : {0, f.width - 1}) {
      if (auto fault = edge(x, y); !fault.empty()) return fault;
    }
  }
  auto card_between = [&](int from, int to) {
    for (int y = std::max(0, from); y < std::min(f.height, to); ++y) {
      if (f.at(f.width / 2, y) != page) return true;
    }
    return false;
  };
  if (!card_between(0, 8)) return fmt::format("no card under the top margin of {}x{}", f.width, f.height);
  if (!card_between(f.height - 24, f.height)) {
    return fmt::format("the card stops short of the bottom margin of {}x{}", f.width, f.height);
  }
  return "";
}

TEST_F(CapsuleFixture, EveryFrameOnTheScreenIsTheWholeCapsuleWhileItAppearsChangesFormAndGoes) {
  const Json history = {{"id", "row-0"}, {"entry_type", "transcript"}, {"output_text", "x"},
                        {"created_at", "2024-05-01T10:00:00Z"}, {"mode", "realtime"}, {"status", "injected"}};
  int rows = 0;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark theme" : "light theme");
    const std::uint32_t page = dark ? 0x15171e : 0xf7f7fb;
    // The capsule's place and the height of its tallest form here, with room to spare.
    auto judge = [page](const ScreenFrames::Frame& f) { return whole_capsule(f, page); };
    ScreenFrames frames("Sorvane Capsule", 320, judge,
                        binary_dir() / "artifacts" / (dark ? "capsule-frames-dark" : "capsule-frames-light"));
    ASSERT_TRUE(wait_until([&] { return frames.ready(); }, kWait));
    std::map<std::string, std::string> extra;
    if (dark) {
      extra["SORVANE_UI_DIR"] =
          pages_with_driver(dir / "dark-pages", "tests/pages/driver/dark_theme.js", "dark-theme.js", true).string();
    }
    auto p = launch(dark ? "dark.log" : "light.log", extra);
    if (dark) {
      ASSERT_TRUE(p->wait_for_log("[theme] dark stored", kWait)) << p->stderr_text();
    }
    ASSERT_TRUE(frames.shows().empty()) << "the capsule showed before anything asked for it";

    // The n-th show (from 1) has put a whole frame of this height on the screen.
    auto reached = [&](std::size_t n, int height) {
      return wait_until([&] {
        auto shows = frames.shows();
        if (shows.size() < n) return false;
        for (const auto& [w, h] : shows[n - 1].sizes_ok) {
          if (h == height) return true;
        }
        return false;
      }, kWait);
    };
    auto gone = [&](std::size_t n) {
      return wait_until([&] {
        auto shows = frames.shows();
        return shows.size() >= n && shows[n - 1].ended;
      }, kWait);
    };
    // A row the capsule learns of while it is hidden, so its next show has a look it never painted.
    auto add_row = [&] {
      Json item = history;
      item["id"] = "row-" + std::to_string(++rows);
      item["output_text"] = "row " + std::to_string(rows) + " arrived while hidden";
      emit("history:updated", {{"item", item}});
      const std::string text = item["output_text"];
      return wait_until([&] { return read_all(pages).find(text) != std::string::npos; }, kWait);
    };
    auto dictate = [&] {
      emit("audio:start", {{"mode", "translate"}});
      emit("stt:interim", {{"segment_idx", 0}, {"text", "words as they are heard"}});
    };

    // 1: the first show after the start, idle, when a phone arrives.
    emit("pc:mobile-joined", {{"mobile_id", "phone-1"}});
    ASSERT_TRUE(reached(1, 76));
    emit("audio:pause", Json::object());
    ASSERT_TRUE(gone(1));
    // 2: shown again idle; speech grows it to the listening form, the typed result shrinks it to
    // the result card and the new row grows it to the list.
    emit("audio:resume", Json::object());
    ASSERT_TRUE(reached(2, 76));
    dictate();
    ASSERT_TRUE(reached(2, 220));
    const std::string theme = dark ? "dark" : "light";
    emit("inject:request", {{"text", "first"}, {"request_id", theme + "-1"}, {"source", "stt"}});
    ASSERT_TRUE(reached(2, 140));
    emit("audio:pause", Json::object());
    ASSERT_TRUE(gone(2));
    // 3: shown again with a row that came while it was hidden.
    ASSERT_TRUE(add_row());
    emit("audio:resume", Json::object());
    ASSERT_TRUE(reached(3, 140));
    emit("audio:pause", Json::object());
    ASSERT_TRUE(gone(3));
    // 4: speech shows it from hidden straight in the listening form, then the result and the list.
    dictate();
    ASSERT_TRUE(reached(4, 220));
    emit("inject:request", {{"text", "second"}, {"request_id", theme + "-2"}, {"source", "stt"}});
    ASSERT_TRUE(reached(4, 140));
    emit("audio:pause", Json::object());
    ASSERT_TRUE(gone(4));
    // 5: once more with a new row.
    ASSERT_TRUE(add_row());
    emit("audio:resume", Json::object());
    ASSERT_TRUE(reached(5, 140));
    emit("audio:pause", Json::object());
    ASSERT_TRUE(gone(5));

    const auto shows = frames.shows();
    ASSERT_EQ(shows.size(), 5u);
    for (std::size_t i = 0; i < shows.size(); ++i) {
      SCOPED_TRACE("show " + std::to_string(i + 1));
      std::string faults;
      for (const auto& f : shows[i].faults) faults += "\n  " + f;
      EXPECT_TRUE(shows[i].faults.empty()) << shows[i].faults.size() << " of " << shows[i].frames
                                           << " frames were not the whole capsule:" << faults;
      EXPECT_GT(shows[i].judged_ok, 0u);
    }
    // Nothing changes on the page while these forms are shown: their first whole frame is already
    // the look they keep (an old frame of the page, whole but stale, would differ).
    for (std::size_t i : {0u, 2u, 4u}) EXPECT_FALSE(shows[i].changed) << "show " << i + 1;

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(kWait), 0);
  }
}

}  // namespace
}  // namespace sorvane::testing
