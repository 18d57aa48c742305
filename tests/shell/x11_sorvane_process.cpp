// The real executable on a real X session (Xvfb + openbox + a session bus, started by
// scripts/with-x11-session.sh): its windows appear with the built pages, which talk to the core;
// the main window's own title bar drags, maximises and hides it; closing hides; a termination
// signal gives one undeclared exit report, the tray (seen through a fake StatusNotifierWatcher)
// asks its quit question in the UI language and quits with tray-quit when it is
// answered Yes, and the tray follows the connection to a real socket.io server through an offline
// round trip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.hpp"
#include "shell/tray.hpp"
#include "shell/ui_text.hpp"
#include "support/line_child.hpp"
#include "support/node_peer.hpp"
#include "support/x11_peers.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 60s;

// The session's display and bus, handed back to the child (the launcher strips them).
std::map<std::string, std::string> session_vars() {
  std::map<std::string, std::string> vars;
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["NO_AT_BRIDGE"] = "1";
  return vars;
}


std::string visible_main_window() { return run_capture_line("xdotool search --onlyvisible --name '^Sorvane$' | head -n 1"); }

// The main window once it is visible (waiting up to `kWait`); empty when it never shows.
std::string shown_main_window() {
  std::string main;
  wait_until([&] { return !(main = visible_main_window()).empty(); }, kWait);
  return main;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's frame position and size as xdotool reports them (X=, Y=, WIDTH=, HEIGHT=).
Geometry geometry_of(const std::string& window) {
  Geometry g;
  std::string text = run_capture("xdotool getwindowgeometry --shell " + window);
  auto value = [&](const std::string& key) {
    auto at = text.find(key + "=");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size() + 1);
  };
  g.x = value("X");
  g.y = value("Y");
  g.width = value("WIDTH");
  g.height = value("HEIGHT");
  return g;
}

bool wait_for_any_log(const Launched& p, const std::vector<std::string>& needles, std::chrono::milliseconds limit) {
  return wait_until([&] {
    for (const auto& line : p.log_entries()) {
      for (const auto& n : needles) {
        if (line.find(n) != std::string::npos) return true;
      }
    }
    return false;
  }, limit);
}

// Clicks at a point of the window, in the window's own coordinates.
void click_in(const std::string& window, int x, int y) {
  run_capture_line("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                   " click 1");
}

TEST(SorvaneOnX11, ManualLaunchShowsTheBuiltPagesTitleBarDragsMaximisesAndHidesSigtermReportsOnce) {
  TempDir dir;
  LaunchEnv env(dir.path());
  Launched p(env, dir / "log.txt", session_vars());
  // The built main page runs: its bridge wiring logs through a command, and the snapshot answer
  // (whatever the core says to it) comes back to the page.
  ASSERT_TRUE(p.wait_for_log("fe.bridge#1 initBridge: wiring\u2026", kWait)) << p.stderr_text();
  ASSERT_TRUE(wait_for_any_log(p, {"fe.bridge#2 seeded from snapshot: ", "fe.bridge#2 snapshot seed FAILED: "}, kWait));
  ASSERT_TRUE(wait_for_any_log(p, {"fe.capsule#1 connection seed: ", "fe.capsule#1 connection seed FAILED: "}, kWait));
  auto log = p.log_entries();
  EXPECT_EQ(count_containing(log, "[window] startup label=main gtk{vis=true"), 1u);
  EXPECT_EQ(count_containing(log, "[window] startup label=capsule gtk{vis=false"), 1u);
  EXPECT_EQ(count_containing(log, " x11{vis="), 2u) << "both windows have a native view";
  EXPECT_EQ(count_containing(log, "UNCAUGHT"), 0u);

  std::string main = shown_main_window();
  ASSERT_FALSE(main.empty());
  std::this_thread::sleep_for(1s);  // the first paint, for the picture only: nothing is checked on it

  // A picture of the main window, kept beside the build for whoever reads the CI run.
  auto artifacts = binary_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  auto shot = artifacts / "main-window.png";
  std::filesystem::remove(shot);
  run_capture_line("import -window " + main + " " + shot.string());
  EXPECT_TRUE(std::filesystem::exists(shot) && std::filesystem::file_size(shot) > 0);

  // The title bar: the maximise button (second from the right) maximises and restores.
  Geometry before = geometry_of(main);
  ASSERT_GT(before.width, 200);
  int screen_w = std::atoi(run_capture_line("xdotool getdisplaygeometry | cut -d' ' -f1").c_str());
  click_in(main, before.width - 69, 19);
  EXPECT_TRUE(wait_until([&] { return geometry_of(main).width >= screen_w - 2; }, kWait))
      << geometry_of(main).width << " of " << screen_w;
  click_in(main, geometry_of(main).width - 69, 19);
  EXPECT_TRUE(wait_until([&] { return geometry_of(main).width == before.width; }, kWait));

  // Dragging the brand side of the title bar moves the window. The page asks for the move on the
  // press; the window manager follows the pointer once it has taken the move over, so the pointer
  // moves in small steps, button held, until the window does.
  Geometry at = geometry_of(main);
  run_capture_line("xdotool mousemove --window " + main + " 120 19 mousedown 1");
  const bool moved = wait_until([&] {
    run_capture_line("xdotool mousemove_relative 3 2");
    Geometry g = geometry_of(main);
    return g.x != at.x || g.y != at.y;
  }, kWait);
  run_capture_line("xdotool mouseup 1");
  EXPECT_TRUE(moved) << "the window stayed at " << at.x << "," << at.y;

  // The smallest size the window keeps, whoever asks for less: the window manager holds it there.
  const platform::WindowConfig& declared = shell::make_context().windows.at(0);
  const int min_w = static_cast<int>(declared.min_width), min_h = static_cast<int>(declared.min_height);
  ASSERT_GT(min_w, 0);
  const std::string hints = run_capture("xprop -id " + main + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: " + std::to_string(min_w) + " by " + std::to_string(min_h)), std::string::npos)
      << hints;
  run_capture_line("xdotool windowsize " + main + " " + std::to_string(min_w / 2) + " " + std::to_string(min_h / 2));
  EXPECT_TRUE(wait_until([&] {
    Geometry g = geometry_of(main);
    return g.width == min_w && g.height == min_h;
  }, kWait)) << geometry_of(main).width << "x" << geometry_of(main).height;

  // The close button hides the window; the process lives on.
  click_in(main, geometry_of(main).width - 23, 19);
  EXPECT_TRUE(wait_until([&] { return !viewable(main); }, kWait));
  EXPECT_EQ(::kill(p.pid(), 0), 0);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
  log = p.log_entries();
  EXPECT_EQ(count_containing(log, "[exit] "), 1u);
  EXPECT_EQ(count_containing(log, "[exit] exit path=undeclared — "), 1u);
}

TEST(SorvaneOnX11, TheWindowManagersCloseHidesTheMainWindow) {
  TempDir dir;
  LaunchEnv env(dir.path());
  Launched p(env, dir / "log.txt", session_vars());
  ASSERT_TRUE(p.wait_for_log("fe.bridge#1 initBridge: wiring", kWait)) << p.stderr_text();
  std::string main = shown_main_window();
  ASSERT_FALSE(main.empty());
  run_capture_line("xdotool windowactivate --sync " + main + " key alt+F4");
  EXPECT_TRUE(wait_until([&] { return !viewable(main); }, kWait));
  EXPECT_EQ(::kill(p.pid(), 0), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

// The screen position and size of a window's inside.
Geometry inside_of(const std::string& window) {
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

std::string without_mnemonic(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// The state letter of a process (R, S, Z, ...) from /proc/PID/stat, or '?' when it is gone.
char process_state(const std::filesystem::path& proc_dir) {
  std::ifstream stat(proc_dir / "stat");
  std::string fields;
  std::getline(stat, fields);
  const auto name_end = fields.rfind(')');
  return name_end != std::string::npos && fields.size() > name_end + 2 ? fields[name_end + 2] : '?';
}

// Whether a live process (not a zombie) still runs with this HOME: the web engine's helper
// processes outlive the program for a while and keep its storage locked meanwhile.
bool profile_in_use(const std::filesystem::path& home) {
  const std::string mark = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    bool ours = false;
    for (std::string var; !ours && std::getline(environ, var, '\0');) ours = var == mark;
    const char state = ours ? process_state(entry.path()) : '?';
    if (state != '?' && state != 'Z') return true;
  }
  return false;
}

// Leaves `locale` in the pages' own local storage of this profile, as an earlier choice in the
// main window would: the main page hands its stored language to the core at every start, over what
// ui-locale.txt says. A stand-in main page stores it. WebKit's network process may still be writing
// the store out after the program has ended, so launches go on until one finds the value kept; the
// launch after that reads it for sure.
bool seed_page_locale(const TempDir& dir, const LaunchEnv& env, const std::string& locale) {
  const auto pages = dir / "seed-pages";
  std::filesystem::create_directories(pages);
  std::ofstream(pages / "index.html") << "<!doctype html><meta charset=\"utf-8\"><script src=\"seed.js\"></script>";
  std::ofstream(pages / "capsule.html") << "<!doctype html><meta charset=\"utf-8\">";
  // The key the pages keep their language under (ui/src/i18n/locales.ts).
  std::ofstream(pages / "seed.js") << "const key = 'sorvane.ui.locale', want = '" << locale << "';\n"
                                   << "const kept = localStorage.getItem(key) === want;\n"
                                   << "if (!kept) localStorage.setItem(key, want);\n"
                                   << "window.__SORVANE__.invoke('append_forensic', "
                                      "{line: '[seed] ' + (kept ? 'kept' : 'stored')});\n";
  auto vars = session_vars();
  vars["SORVANE_UI_DIR"] = pages.string();
  vars["SORVANE_SERVER_URL"] = "";  // no server, and no local one started
  for (int launch = 1; launch <= 4; ++launch) {
    Launched p(env, dir / ("seed-" + std::to_string(launch) + ".txt"), vars, {"--sorvane-autostart"});
    if (!wait_for_any_log(p, {"[seed] kept", "[seed] stored"}, kWait)) return false;
    const bool kept = count_containing(p.log_entries(), "[seed] kept") > 0;
    p.signal(SIGTERM);
    if (p.wait(kWait) != 0) return false;
    if (!wait_until([&] { return !profile_in_use(env.home); }, kWait)) return false;
    if (kept) return true;
  }
  return false;
}

// The quit question in the UI language: its caption, question and buttons, read over AT-SPI as a
// screen reader reads them; the capsule answers its own × meanwhile. No goes on, Yes (by the
// language's own mnemonic) ends with tray-quit.
TEST(SorvaneOnX11, TrayEventsReachThePagesAndTheQuitQuestionLeavesTheCapsuleAnswering) {
  struct Case {
    const char* locale;
    const char* no_keys;
    const char* yes_keys;
  };
  const Case cases[] = {{"en", "Escape", "alt+y"}, {"de", "alt+n", "alt+j"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const shell::UiLocale lang = shell::locale_index(c.locale);
    auto text = [&](std::uint8_t id) { return std::string(shell::ui_text(lang, id)); };
    const std::string caption = text(shell::kTextQuitCaption);
    // A phone is online: the capsule shows only then.
    NodePeer server("sio-server.js", {});
    ASSERT_TRUE(server.command("answer", {{"name", "pc:register"},
                                          {"replies", Json::array({{{"token", "tok-$n"},
                                                                    {"pc_id", "pc-$n"},
                                                                    {"room_uuid", "room-$n"},
                                                                    {"connectedMobiles", Json::array({"phone-1"})}}})}}));
    ASSERT_TRUE(server.command(
        "answer", {{"name", "pc:reconnect"},
                   {"replies", Json::array({{{"connectedMobiles", Json::array({"phone-1"})}}})}}));
    TempDir dir;
    LaunchEnv env(dir.path());
    std::filesystem::create_directories(env.home / ".config" / "Sorvane");
    std::ofstream(env.home / ".config" / "Sorvane" / "ui-locale.txt") << c.locale;
    // The pages start in English when they have nothing stored.
    if (std::string(c.locale) != "en") {
      ASSERT_TRUE(seed_page_locale(dir, env, c.locale));
    }
    testing::LineChild watcher(testing::fake_sni_watcher_argv());
    ASSERT_EQ(watcher.ask(""), (Json{{"ready", true}}));
    auto vars = session_vars();
    vars["NO_AT_BRIDGE"] = "0";  // the question is read over AT-SPI
    vars["SORVANE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
    Launched p(env, dir / "log.txt", vars, {"--sorvane-autostart"});
    // What the program logged and which windows show, for a failure's message.
    auto what_it_shows = [&] {
      std::string out = "program state: " + std::string(1, process_state("/proc/" + std::to_string(p.pid()))) +
                        "\nwindows: " +
                        run_capture_line("for w in $(xdotool search --onlyvisible --name .); do xdotool getwindowname $w; "
                                         "done | tr '\\n' '|'") +
                        "\nlog:\n";
      for (const auto& e : p.log_entries()) out += e + "\n";
      return out + p.stderr_text();
    };
    ASSERT_TRUE(p.wait_for_log("fe.capsule#1 connection seed", kWait)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_log("fe.bridge#1 initBridge: wiring", kWait));
    ASSERT_TRUE(watcher.ask("wait").contains("registered")) << what_it_shows();
    ASSERT_TRUE(p.wait_for_log("mobiles=1", kWait)) << p.stderr_text();
    Json layout = watcher.ask("layout");
    ASSERT_TRUE(layout.contains("items")) << layout.dump();
    EXPECT_EQ(layout["items"].back()["label"], text(shell::kTextQuit));

    // The tray's show-capsule item reaches the capsule page, which logs it through the core.
    const std::string summon = text(shell::kTextShowCapsule);
    EXPECT_EQ(watcher.ask("click " + summon), (Json{{"clicked", summon}}));
    // With a phone online the capsule has logged its presence first: its entry number varies.
    EXPECT_TRUE(p.wait_for_log("tray summon \u2192 persistent (FSM re-sync)", kWait));
    std::string capsule;
    ASSERT_TRUE(wait_until(
        [&] {
          return !(capsule = run_capture_line("xdotool search --onlyvisible --name '^Sorvane Capsule$' | head -n 1"))
                      .empty();
        },
        kWait));

    auto find_box = [&] {
      std::string box;
      wait_until(
          [&] {
            return !(box = run_capture_line("xdotool search --onlyvisible --name '^" + caption + "$' | head -n 1"))
                        .empty();
          },
          kWait);
      return box;
    };
    auto answer = [](const std::string& box, const std::string& keys) {
      run_capture_line("xdotool windowactivate --sync " + box + " key " + keys);
    };

    EXPECT_EQ(watcher.ask("click " + text(shell::kTextQuit)), (Json{{"clicked", text(shell::kTextQuit)}}));
    const std::string box = find_box();
    ASSERT_FALSE(box.empty()) << "no box captioned " << caption;
    const shell::YesNoLabels labels = shell::yes_no_labels(lang);
    LineChild reader({"/usr/bin/python3", (source_dir() / "tests" / "shell" / "dialog_texts.py").string()});
    Json read = reader.read();
    ASSERT_TRUE(read.contains("buttons")) << read.dump();
    std::vector<std::string> buttons = read["buttons"].get<std::vector<std::string>>();
    std::sort(buttons.begin(), buttons.end());
    std::vector<std::string> want_buttons{without_mnemonic(labels.yes), without_mnemonic(labels.no)};
    std::sort(want_buttons.begin(), want_buttons.end());
    EXPECT_EQ(buttons, want_buttons);
    const auto shown = read["labels"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(shown.begin(), shown.end(), text(shell::kTextQuitQuestion)), shown.end()) << read.dump();

    // The box stands above the capsule, which is kept above every other window.
    EXPECT_TRUE(wait_until([&] {
      auto box_rank = stacking_rank(std::stoull(box));
      auto capsule_rank = stacking_rank(std::stoull(capsule));
      return box_rank && capsule_rank && *box_rank > *capsule_rank;
    }, kWait)) << "the question is below the capsule";

    // Not modal: the capsule's own × hides it while the question is open. The box is moved off
    // the capsule first, so the click lands on the capsule.
    const Geometry cap = inside_of(capsule);
    run_capture_line("xdotool windowmove " + box + " 0 " + std::to_string(cap.y > 300 ? 0 : 500));
    EXPECT_TRUE(wait_until([&] { return inside_of(box).y < cap.y || inside_of(box).y > cap.y + cap.height; },
                           kWait));
    run_capture_line("xdotool mousemove " + std::to_string(cap.x + cap.width - 32) + " " +
                     std::to_string(cap.y + 32) + " click 1");
    EXPECT_TRUE(p.wait_for_log("dismiss (\u00d7 \u2192 tray, 3s suppress)", kWait));
    EXPECT_TRUE(wait_until([&] { return !viewable(capsule); }, kWait));
    EXPECT_EQ(count_containing(p.log_entries(), "hide FAILED"), 0u);

    // No: everything goes on.
    answer(box, c.no_keys);
    // The question is gone before it is asked again, so the next answer goes to the new one.
    EXPECT_TRUE(wait_until([&] { return !viewable(box); }, kWait));
    EXPECT_EQ(::kill(p.pid(), 0), 0);
    // Yes: the program ends through the tray's quit path.
    EXPECT_EQ(watcher.ask("click " + text(shell::kTextQuit)), (Json{{"clicked", text(shell::kTextQuit)}}));
    const std::string again = find_box();
    ASSERT_FALSE(again.empty()) << "no second question\n" << what_it_shows();
    answer(again, c.yes_keys);
    EXPECT_EQ(p.wait(kWait), 0);
    auto log = p.log_entries();
    EXPECT_EQ(count_containing(log, "[exit] "), 1u);
    EXPECT_EQ(count_containing(log, "[exit] exit path=tray-quit"), 1u);
  }
}

// The tray item's tooltip and the colour of its icon's status dot, as a host reads them.
struct TrayLook {
  std::string tooltip;
  std::string dot;  // "r,g,b" of the dot's centre
  bool operator==(const TrayLook&) const = default;
};

std::string rgb_text(shell::Rgb c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

TrayLook tray_look(LineChild& watcher) {
  Json props = watcher.ask("props");
  TrayLook look;
  look.tooltip = props.value("Title", "");
  std::string icon = props.value("IconThemePath", "") + "/" + props.value("IconName", "") + ".png";
  look.dot = run_capture_line("convert '" + icon +
                              "' -format '%[fx:int(255*p{25,25}.r+0.5)],%[fx:int(255*p{25,25}.g+0.5)],"
                              "%[fx:int(255*p{25,25}.b+0.5)]' info: 2>/dev/null");
  return look;
}

bool wait_for_look(LineChild& watcher, const TrayLook& want, TrayLook& seen) {
  return wait_until(
      [&] {
        seen = tray_look(watcher);
        return seen == want;
      },
      kWait);
}

TEST(SorvaneOnX11, TrayShowsTheConnectionAndComesBackAfterAnOfflineRoundTrip) {
  NodePeer server("sio-server.js", {});
  ASSERT_TRUE(server.command(
      "answer", {{"name", "pc:register"},
                 {"replies", Json::array({{{"token", "tok-$n"},
                                           {"pc_id", "pc-$n"},
                                           {"room_uuid", "room-$n"},
                                           {"connectedMobiles", Json::array()}}})}}));
  ASSERT_TRUE(server.command(
      "answer", {{"name", "pc:reconnect"},
                 {"replies", Json::array({{{"connectedMobiles", Json::array()}}})}}));
  TempDir dir;
  LaunchEnv env(dir.path());
  LineChild watcher(fake_sni_watcher_argv());
  ASSERT_EQ(watcher.ask(""), (Json{{"ready", true}}));
  auto vars = session_vars();
  vars["SORVANE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
  Launched p(env, dir / "log.txt", vars, {"--sorvane-autostart"});
  ASSERT_TRUE(watcher.ask("wait").contains("registered")) << p.stderr_text();

  auto text = [](std::uint8_t id) { return std::string(shell::ui_text(0, id)); };
  const TrayLook connected{
      shell::fill_placeholders(text(shell::kTextConnectedTooltip), {{"n", "0"}}),
      rgb_text(shell::kDotGreen)};
  const TrayLook offline{text(shell::kTextOfflineTooltip), rgb_text(shell::kDotGrey)};
  TrayLook seen;
  EXPECT_TRUE(wait_for_look(watcher, connected, seen)) << seen.tooltip << " " << seen.dot;

  EXPECT_EQ(watcher.ask("click " + text(shell::kTextGoOffline)).value("clicked", ""),
            text(shell::kTextGoOffline));
  EXPECT_TRUE(wait_for_look(watcher, offline, seen)) << seen.tooltip << " " << seen.dot;
  ASSERT_TRUE(server.wait_ev("disconnect", kWait));

  EXPECT_EQ(watcher.ask("click " + text(shell::kTextGoOnline)).value("clicked", ""),
            text(shell::kTextGoOnline));
  EXPECT_TRUE(wait_for_look(watcher, connected, seen)) << seen.tooltip << " " << seen.dot;
  // The fixture reports the connection before it answers it, but the report can still be in the
  // pipe when the tray shows the answer.
  EXPECT_TRUE(server.wait_ev("connection", kWait));
  EXPECT_EQ(server.count_ev("connection"), 2u);
  EXPECT_TRUE(p.wait_for_log("[pump] CONNECTION → ui (channel=lan connected=true registered=true", kWait));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

// An instance tag with blanks around it is the same instance as the bare tag everywhere: the
// tray item's id, the web profile folder and the single-instance claim.
TEST(SorvaneOnX11, ATagWithBlanksIsTheBareTagEverywhere) {
  TempDir dir;
  LaunchEnv env(dir.path());
  testing::LineChild watcher(testing::fake_sni_watcher_argv());
  ASSERT_EQ(watcher.ask(""), (Json{{"ready", true}}));
  auto vars = session_vars();
  vars["SORVANE_INSTANCE_TAG"] = " blue-2 ";
  vars["SORVANE_SIDECAR_PORT"] = "41917";
  Launched p(env, dir / "log.txt", vars, {"--sorvane-autostart"});
  ASSERT_TRUE(p.wait_for_log("fe.bridge#1 initBridge: wiring", kWait)) << p.stderr_text();
  ASSERT_TRUE(watcher.ask("wait").contains("registered"));
  Json props = watcher.ask("props");
  EXPECT_EQ(props.value("Id", ""), "sorvane-blue-2") << props.dump();

  std::vector<std::string> profiles;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_directory() && e.path().parent_path().filename() == "webview") {
      profiles.push_back(e.path().filename().string());
    }
  }
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].ends_with("-blue-2")) << profiles[0];
  EXPECT_EQ(profiles[0].find(' '), std::string::npos) << profiles[0];

  // The bare tag is the running instance: a second launch yields to it.
  vars["SORVANE_INSTANCE_TAG"] = "blue-2";
  Launched second(env, dir / "second.txt", vars, {"--sorvane-autostart"});
  EXPECT_EQ(second.wait(kWait), 0);
  EXPECT_EQ(count_containing(second.log_entries(),
                             "already holds the instance identity Sorvane.SingleInstance.blue-2"),
            1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
}

}  // namespace
}  // namespace sorvane::testing
