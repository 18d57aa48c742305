// The GTK/WebKit window shell against a real X server (Xvfb + openbox, started by
// scripts/with-x11-session.sh): real pages in real web views, driven through the bridge from the
// probe pages in tests/shell/pages, checked with xdotool and ImageMagick as independent clients.
#include <gtest/gtest.h>

#include <cmath>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_tray.hpp"
#include "shell/ui_text.hpp"
#include "support/forensic_capture.hpp"
#include "support/line_child.hpp"
#include "support/x11_peers.hpp"
#include "support/test_env.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::run_capture;
using sorvane::testing::run_capture_line;
using util::Json;

std::filesystem::path probe_pages() {
  const char* tree = std::getenv("SORVANE_SOURCE_DIR");
  return std::filesystem::path(tree ? tree : ".") / "tests" / "shell" / "pages";
}

struct Call {
  std::string window, command;
  Json args;
};

// Records every command the pages send and answers the probe's own ones.
class Recorder {
 public:
  void on_command(const std::string& window, const std::string& command, const Json& args, PageReply reply) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({window, command, args});
    }
    cv_.notify_all();
    if (command == "probe_ready") {
      reply.resolve(Json{{"hello", window}});
    } else if (command == "probe_echo") {
      reply.resolve(args);
    } else if (command.rfind("probe_", 0) == 0) {
      reply.resolve(nullptr);
    } else {
      reply.reject("Command " + command + " not found");
    }
  }

  // Waits until a call matches; gives it.
  std::optional<Call> wait_for(const std::function<bool(const Call&)>& match,
                               std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    std::optional<Call> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_) {
        if (match(c)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<Call> wait_for(const std::string& window, const std::string& command,
                               std::chrono::milliseconds timeout = 60s) {
    return wait_for([&](const Call& c) { return c.window == window && c.command == command; }, timeout);
  }

  std::vector<Call> calls(const std::string& command) {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.command == command) out.push_back(c);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

struct PageEvent {
  std::string window, event;
  Json payload;
};

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellConfig config;
    config.identifier = "app.sorvane.test";
    config.pages_dir = probe_pages();
    config.data_dir = dir_ / "data";
    config.cache_dir = dir_ / "cache";
    config.csp = "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'";
    WindowDecl main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Sorvane Probe Main";
    main.width = 600;
    main.height = 400;
    WindowDecl capsule;
    capsule.label = "capsule";
    capsule.page = "capsule.html";
    capsule.title = "Sorvane Capsule";
    capsule.width = 560;
    capsule.height = 76;
    capsule.decorations = false;
    capsule.resizable = false;
    capsule.always_on_top = true;
    capsule.skip_taskbar = true;
    capsule.focusable = false;
    capsule.popup = true;
    config.windows = {main, capsule};

    ShellCallbacks callbacks;
    callbacks.on_command = [this](const std::string& w, const std::string& c, const Json& a,
                                  const platform::RepeatedFields&, PageReply r) {
      recorder_.on_command(w, c, a, std::move(r));
    };
    callbacks.on_page_event = [this](const std::string& w, const std::string& e, const Json& p) {
      std::lock_guard lock(mu_);
      page_events_.push_back({w, e, p});
    };
    callbacks.on_window_event = [this](const std::string& w, WindowEvent& ev) {
      if (ev.kind == WindowEventKind::CloseRequested) {
        std::lock_guard lock(mu_);
        close_requests_.push_back(w);
        ev.prevent_close();
        (void)shell_->hide(w);
      }
    };
    auto made = GtkShell::create(std::move(config), std::move(callbacks));
    ASSERT_TRUE(made.is_ok()) << made.error();
    shell_ = std::move(made).value();
  }

  // Runs the loop on this (the main) thread while `scenario` runs on another; the loop ends when
  // the scenario does (or after five minutes, as a guard).
  LoopEnd run_scenario(const std::function<void()>& scenario, bool exit_after = true) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      scenario();
      done = true;
      if (exit_after) shell_->exit(0);
    });
    std::thread guard([&] {
      for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(100ms);
      if (!done) shell_->exit(99);
    });
    LoopEnd end = shell_->run();
    worker.join();
    done = true;
    guard.join();
    return end;
  }

  void wait_both_pages_ready() {
    ASSERT_TRUE(recorder_.wait_for("main", "probe_answer"));
    ASSERT_TRUE(recorder_.wait_for("capsule", "probe_answer"));
  }

  // Waits until `holds` answers true for the window's state as the shell reads it now; a query
  // the busy main thread could not answer counts as not yet.
  template <class T>
  bool settles(const std::function<ShellResult<T>()>& query, const std::function<bool(const T&)>& holds,
               std::chrono::milliseconds limit = kSettle) {
    return testing::wait_until(
        [&] {
          auto now = query();
          return now.is_ok() && holds(now.value());
        },
        limit);
  }
  bool becomes(const std::function<ShellResult<bool>()>& query, bool want) {
    return settles<bool>(query, [want](const bool& v) { return v == want; });
  }
  // The window as the X server sees it, once `holds` is true of it.
  bool view_settles(const std::string& label, const std::function<bool(const NativeView&)>& holds) {
    return settles<NativeView>([&] { return shell_->native_view(label); }, holds);
  }

  static constexpr std::chrono::milliseconds kSettle{30000};

  // An XEmbed tray host (trayer) at the screen's top right, once its panel is up; null when it did
  // not come up.
  static std::unique_ptr<testing::LineChild> start_xembed_tray_host() {
    auto host = std::make_unique<testing::LineChild>(std::vector<std::string>{
        "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
        "--transparent", "false", "--SetDockType", "true"});
    bool up = testing::wait_until(
        [] { return run_capture("xwininfo -root -tree").find("(\"panel\" \"trayer\")") != std::string::npos; },
        kSettle);
    return up ? std::move(host) : nullptr;
  }

  testing::TempDir dir_;
  Recorder recorder_;
  std::mutex mu_;
  std::vector<PageEvent> page_events_;
  std::vector<std::string> close_requests_;
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(GtkShellTest, PagesLoadFromTheAppSchemeAndCommandsGetTheirAnswers) {
  run_scenario([&] {
    for (const char* label : {"main", "capsule"}) {
      auto ready = recorder_.wait_for(label, "probe_ready");
      ASSERT_TRUE(ready) << label;
      EXPECT_EQ(ready->args["uri"], std::string("sorvane://app/") + (std::string(label) == "main" ? "index.html" : "capsule.html"));
      auto answer = recorder_.wait_for(label, "probe_answer");
      ASSERT_TRUE(answer) << label;
      EXPECT_EQ(answer->args["answer"], (Json{{"hello", label}}));
    }
    auto uri = shell_->current_uri("main");
    ASSERT_TRUE(uri.is_ok());
    EXPECT_EQ(uri.value(), "sorvane://app/index.html");
  });
}

// The web processes' environments, read from /proc: every child of this process named WebKitWebProcess.
std::vector<std::vector<std::string>> web_process_environments() {
  std::vector<std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("WebKitWebProces", 0) != 0) continue;
      std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      std::vector<std::string> entries;
      for (std::string entry; std::getline(environ, entry, '\0');) entries.push_back(entry);
      out.push_back(std::move(entries));
    }
  }
  return out;
}

TEST_F(GtkShellTest, TheWebProcessStartsWithoutTheOptimisingJitWhileTheProgramsOwnEnvironmentStaysAsItWas) {
  run_scenario([&] {
    wait_both_pages_ready();
    auto envs = web_process_environments();
    ASSERT_EQ(envs.size(), 1u) << "both windows share one web process";
    EXPECT_NE(std::find(envs[0].begin(), envs[0].end(), "JSC_useDFGJIT=false"), envs[0].end());
    // Programs started later (a browser opened for a link) must not inherit it.
    EXPECT_EQ(std::getenv("JSC_useDFGJIT"), nullptr);
  });
}

TEST_F(GtkShellTest, MainWindowAppearsOnScreen) {
  run_scenario([&] {
    wait_both_pages_ready();
    ASSERT_TRUE(shell_->show("main").is_ok());
    ASSERT_TRUE(shell_->set_focus("main").is_ok());
    EXPECT_TRUE(becomes([&] { return shell_->is_visible("main"); }, true));
    ASSERT_TRUE(view_settles("main", [](const NativeView& v) { return v.visible == true && v.rect.has_value(); }));
    auto r = *shell_->native_view("main").value().rect;
    auto shot = dir_ / "shot.png";
    int cx = (r[0] + r[2]) / 2, cy = (r[1] + r[3]) / 2;
    std::string pixel;
    // The page paints some time after the window maps: pictures are taken until it shows.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          run_capture_line("import -window root " + shot.string());
          pixel = run_capture_line("convert " + shot.string() + " -crop 1x1+" + std::to_string(cx) + "+" +
                                   std::to_string(cy) + " -depth 8 txt:- | tail -n 1");
          return pixel.find("#1E7B4F") != std::string::npos;
        },
        kSettle))
        << pixel;
    auto xid = shell_->native_handle("main");
    ASSERT_TRUE(xid.is_ok());
    EXPECT_EQ(run_capture_line("xdotool search --name 'Sorvane Probe Main'"), std::to_string(xid.value()));
  });
}

TEST_F(GtkShellTest, CoreEventsReachEveryPageAndPageEventsReachTheOtherPage) {
  run_scenario([&] {
    wait_both_pages_ready();
    // A payload that would break a script built by pasting text together.
    Json payload = {{"text", "quote\" back\\slash </script> \u2028 line\nbreak 世界"}, {"n", 1}};
    shell_->emit_to_pages("probe:core", payload);
    for (const char* label : {"main", "capsule"}) {
      auto got = recorder_.wait_for([&](const Call& c) {
        return c.window == label && c.command == "probe_got" && c.args["event"] == "probe:core";
      });
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(got->args["payload"], payload) << label;
    }

    shell_->emit_to_pages("probe:ask-emit", Json{{"round", 2}});
    // Each page emits probe:p2p; each must hear the other's.
    for (auto [to, from] : {std::pair{"main", "capsule"}, std::pair{"capsule", "main"}}) {
      auto got = recorder_.wait_for([&](const Call& c) {
        return c.window == to && c.command == "probe_got" && c.args["event"] == "probe:p2p" &&
               c.args["payload"]["from"] == from;
      });
      ASSERT_TRUE(got) << from << " -> " << to;
      EXPECT_EQ(got->args["payload"]["echo"], (Json{{"round", 2}}));
    }
    ASSERT_TRUE(recorder_.wait_for("main", "probe_emitted"));
    std::lock_guard lock(mu_);
    int seen = 0;
    for (const auto& e : page_events_) {
      if (e.event == "probe:p2p") ++seen;
    }
    EXPECT_EQ(seen, 2) << "the core hears each page emit once";
  });
}

TEST_F(GtkShellTest, NavigationAwayAndNewWindowsAreRefused) {
  run_scenario([&] {
    wait_both_pages_ready();
    shell_->emit_to_pages("probe:navigate", Json{{"url", "https://127.0.0.1:8443/elsewhere"}});
    for (const char* label : {"main", "capsule"}) {
      auto still = recorder_.wait_for(label, "probe_still_here");
      ASSERT_TRUE(still) << label << " left our pages";
      EXPECT_TRUE(util::Json(still->args["uri"]).get<std::string>().rfind("sorvane://app/", 0) == 0);
    }
    EXPECT_EQ(shell_->current_uri("main").value(), "sorvane://app/index.html");
    EXPECT_EQ(shell_->window_labels().size(), 2u);
  });
}

TEST_F(GtkShellTest, APageFromElsewhereNeverReachesTheBridge) {
  // A real HTTP server on 127.0.0.1 whose page would call a command through the page bridge.
  auto site = dir_ / "site";
  std::filesystem::create_directories(site);
  {
    std::ofstream(site / "foreign.html")
        << "<!doctype html><script>window.webkit.messageHandlers.sorvane.postMessage("
           "JSON.stringify({cmd:'probe_foreign',args:{}}));</script>";
    std::ofstream(dir_ / "serve.py")
        << "import http.server, os, sys\n"
           "d, port_file, log_file = sys.argv[1:4]\n"
           "class H(http.server.SimpleHTTPRequestHandler):\n"
           "    def __init__(s, *a, **k): super().__init__(*a, directory=d, **k)\n"
           "    def log_message(s, *a):\n"
           "        with open(log_file, 'a') as f: f.write(s.path + '\\n')\n"
           "srv = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
           "open(port_file + '.tmp', 'w').write(str(srv.server_port))\n"
           "os.rename(port_file + '.tmp', port_file)\n"
           "srv.serve_forever()\n";
  }
  auto port_file = dir_ / "port", requests = dir_ / "requests";
  std::string pid = run_capture_line("python3 " + (dir_ / "serve.py").string() + " " + site.string() + " " +
                                     port_file.string() + " " + requests.string() + " >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(port_file); }, kSettle));
  std::string url = "http://127.0.0.1:" + testing::read_all(port_file) + "/foreign.html";
  // The server answers a plain client.
  EXPECT_NE(run_capture_line("python3 -c \"import urllib.request;print(urllib.request.urlopen('" + url +
                             "').read().decode())\"").find("probe_foreign"), std::string::npos);
  run_scenario([&] {
    wait_both_pages_ready();
    shell_->emit_to_pages("probe:foreign", Json{{"url", url}});
    shell_->emit_to_pages("probe:navigate", Json{{"url", url}});
    for (const char* label : {"main", "capsule"}) ASSERT_TRUE(recorder_.wait_for(label, "probe_foreign_done")) << label;
    ASSERT_TRUE(recorder_.wait_for("main", "probe_still_here"));
    EXPECT_TRUE(recorder_.calls("probe_foreign").empty());
    EXPECT_EQ(shell_->current_uri("main").value(), "sorvane://app/index.html");
  });
  EXPECT_EQ(testing::read_all(requests), "/foreign.html\n") << "only the plain client's request";
  run_capture_line("kill " + pid);
}

TEST_F(GtkShellTest, MalformedAndUnknownMessagesGetErrorAnswersAndTheBridgeGoesOn) {
  run_scenario([&] {
    wait_both_pages_ready();
    shell_->emit_to_pages("probe:bad", Json::object());
    auto got = recorder_.wait_for("main", "probe_bad_results");
    ASSERT_TRUE(got);
    const Json& r = got->args["results"];
    // Raw messages see the wire answer, JSON text; the bridge's invoke turns it into a rejection.
    const Json malformed = {{"ok", true}, {"value", R"({"error":"malformed bridge message","ok":false})"}};
    EXPECT_EQ(r["not_json"], malformed);
    EXPECT_EQ(r["not_string"], malformed);
    EXPECT_EQ(r["no_cmd"], malformed);
    EXPECT_EQ(r["unknown"], (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(r["unknown_plugin"], (Json{{"ok", false}, {"error", "Command plugin:nothing|here not found"}}));
    EXPECT_EQ(r["emit_without_name"]["ok"], false);
    EXPECT_EQ(r["after"], (Json{{"ok", true}, {"value", {{"v", 7}}}}));
  });
}

TEST_F(GtkShellTest, CapsuleNeverTakesTheFocusAndClickThroughLetsClicksReachTheWindowBelow) {
  run_scenario([&] {
    wait_both_pages_ready();
    ASSERT_TRUE(shell_->show("main").is_ok());
    ASSERT_TRUE(shell_->set_position("main", 0, 0).is_ok());
    ASSERT_TRUE(view_settles("main", [](const NativeView& v) {
      return v.visible == true && v.rect && (*v.rect)[0] == 0 && (*v.rect)[1] == 0;
    }));
    auto mr = *shell_->native_view("main").value().rect;

    // An independent client far from our windows takes the focus.
    std::string xterm_pid = run_capture_line("xterm -geometry 40x10+800+500 -title probe-xterm >/dev/null 2>&1 & echo $!");
    std::string xterm;
    ASSERT_TRUE(testing::wait_until(
        [&] { return !(xterm = run_capture_line("xdotool search --name '^probe-xterm$' | head -n 1")).empty(); },
        kSettle));
    run_capture_line("xdotool windowactivate --sync " + xterm);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          return run_capture_line("xdotool getactivewindow") == xterm &&
                 run_capture_line("xdotool getwindowfocus") == xterm;
        },
        kSettle));

    // The capsule over the main window's page.
    int cx = mr[0] + 20, cy = mr[1] + 80;
    ASSERT_TRUE(shell_->set_position("capsule", cx, cy).is_ok());
    ASSERT_TRUE(shell_->show("capsule").is_ok());
    ASSERT_TRUE(view_settles("capsule", [&](const NativeView& v) {
      return v.visible == true && v.rect && (*v.rect)[0] == cx && (*v.rect)[1] == cy;
    }));
    EXPECT_EQ(run_capture_line("xdotool getactivewindow"), xterm);
    EXPECT_EQ(run_capture_line("xdotool getwindowfocus"), xterm);

    // Without click-through the capsule's page gets the click, and the focus still stays.
    run_capture_line("xdotool mousemove " + std::to_string(cx + 280) + " " + std::to_string(cy + 38) + " click 1");
    ASSERT_TRUE(recorder_.wait_for("capsule", "probe_click"));
    EXPECT_EQ(run_capture_line("xdotool getactivewindow"), xterm);
    EXPECT_EQ(run_capture_line("xdotool getwindowfocus"), xterm);
    EXPECT_TRUE(recorder_.calls("probe_click").size() == 1);

    // With click-through the same click lands on the main window's page below.
    ASSERT_TRUE(shell_->set_ignore_cursor_events("capsule", true).is_ok());
    // A query runs on the main thread after the request, and its round trip to the X server
    // comes after the new input shape: the click below finds the shape in place.
    ASSERT_TRUE(shell_->native_view("capsule").is_ok());
    run_capture_line("xdotool mousemove " + std::to_string(cx + 282) + " " + std::to_string(cy + 40) + " click 1");
    auto below = recorder_.wait_for("main", "probe_click");
    ASSERT_TRUE(below);
    EXPECT_EQ(recorder_.calls("probe_click").size(), 2u) << "the capsule must not see the second click";
    run_capture_line("kill " + xterm_pid);
  });
}

TEST_F(GtkShellTest, APopupWhosePageCannotPaintIsStillShownWhenTheWaitForItsFrameRunsOutAndTheLogSaysSo) {
  testing::ForensicCapture log;
  run_scenario([&] {
    wait_both_pages_ready();
    shell_->emit_to_pages("probe:busy", Json{{"ms", 8000}});
    ASSERT_TRUE(recorder_.wait_for("capsule", "probe_busy"));
    ASSERT_TRUE(shell_->show("capsule").is_ok());
    ASSERT_TRUE(view_settles("capsule", [](const NativeView& v) { return v.visible == true; }));
    EXPECT_TRUE(recorder_.calls("probe_busy_done").empty()) << "the window waited for a page that could not paint";
    const auto window_lines = log.matching("[window]");
    EXPECT_TRUE(
        log.contains("[window] 'capsule': its page painted no frame at 560x76 within 2000 ms — shown as it is"))
        << (window_lines.empty() ? std::string("(no window lines)") : window_lines.front());
    // The page answers again once it is free.
    ASSERT_TRUE(recorder_.wait_for("capsule", "probe_busy_done"));
  });
}

TEST_F(GtkShellTest, WindowRequestsAndQueries) {
  run_scenario([&] {
    wait_both_pages_ready();
    ASSERT_TRUE(shell_->show("main").is_ok());
    ASSERT_TRUE(shell_->set_size("main", 640, 480).is_ok());
    ASSERT_TRUE(shell_->set_position("main", 40, 30).is_ok());
    EXPECT_EQ(shell_->scale_factor("main").value(), 1.0);
    EXPECT_TRUE(settles<PhysicalSize>([&] { return shell_->outer_size("main"); },
                                      [](const PhysicalSize& s) { return s.width >= 640u && s.height >= 480u; }));

    ASSERT_TRUE(shell_->minimize("main").is_ok());
    EXPECT_TRUE(becomes([&] { return shell_->is_minimized("main"); }, true));
    EXPECT_TRUE(view_settles("main", [](const NativeView& v) { return v.iconic == true; }));
    ASSERT_TRUE(shell_->unminimize("main").is_ok());
    ASSERT_TRUE(shell_->set_focus("main").is_ok());
    EXPECT_TRUE(becomes([&] { return shell_->is_minimized("main"); }, false));
    EXPECT_TRUE(becomes([&] { return shell_->is_focused("main"); }, true));
    EXPECT_TRUE(view_settles("main", [](const NativeView& v) { return v.foreground == true; }));

    ASSERT_TRUE(shell_->maximize("main").is_ok());
    EXPECT_TRUE(becomes([&] { return shell_->is_maximized("main"); }, true));
    ASSERT_TRUE(shell_->unmaximize("main").is_ok());
    EXPECT_TRUE(becomes([&] { return shell_->is_maximized("main"); }, false));

    // The window manager's close button asks; the handler keeps the window and hides it.
    auto xid = std::to_string(shell_->native_handle("main").value());
    run_capture_line("xdotool windowactivate --sync " + xid + " key alt+F4");
    EXPECT_TRUE(becomes([&] { return shell_->is_visible("main"); }, false));
    {
      std::lock_guard lock(mu_);
      ASSERT_EQ(close_requests_.size(), 1u);
      EXPECT_EQ(close_requests_[0], "main");
    }
    EXPECT_TRUE(shell_->has_window("main"));
    EXPECT_TRUE(shell_->show("main").is_ok());

    // A hide has reached the server when it answers: the map state read right after it (not
    // waited for) is the unmapped one, as another X client sees it too.
    ASSERT_TRUE(shell_->show("capsule").is_ok());
    EXPECT_TRUE(view_settles("capsule", [](const NativeView& v) { return v.visible == true; }));
    ASSERT_TRUE(shell_->hide("capsule").is_ok());
    auto hidden = shell_->native_view("capsule");
    ASSERT_TRUE(hidden.is_ok()) << hidden.error();
    EXPECT_EQ(hidden.value().visible, false);
    const std::string capsule_xid = std::to_string(shell_->native_handle("capsule").value());
    EXPECT_NE(run_capture("xwininfo -id " + capsule_xid).find("Map State: IsUnMapped"), std::string::npos);

    EXPECT_TRUE(shell_->is_visible("nowhere").is_err());
    EXPECT_TRUE(shell_->set_focus("capsule").is_ok());  // queued; the capsule refuses on the main thread
  });
}

TEST_F(GtkShellTest, TheCapsulesStyleAndPageNumbersOutOfRange) {
  run_scenario([&] {
    wait_both_pages_ready();
    auto style = shell_->native_style("capsule");
    ASSERT_TRUE(style.is_ok()) << style.error();
    EXPECT_TRUE(style.value().override_redirect);
    EXPECT_TRUE(style.value().no_activate());
    EXPECT_TRUE(style.value().tool_window());
    EXPECT_TRUE(shell_->apply_unactivatable_style("capsule").is_ok());
    EXPECT_FALSE(shell_->native_style("main").value().override_redirect);

    // Doubles from a page are clamped and rounded before they become window coordinates.
    ASSERT_TRUE(shell_->show("capsule").is_ok());
    ASSERT_TRUE(shell_->set_position("capsule", 100.6, 50.4).is_ok());
    PhysicalPosition at{};
    EXPECT_TRUE(settles<PhysicalPosition>([&] { return shell_->outer_position("capsule"); },
                                          [&](const PhysicalPosition& p) {
                                            at = p;
                                            return p.x == 101 && p.y == 50;
                                          }))
        << at.x << "," << at.y;
    // Requests made on the main thread answer their own errors.
    auto on_main = [&](std::function<ShellStatus()> fn) {
      auto done = std::make_shared<std::promise<ShellStatus>>();
      auto answer = done->get_future();
      shell_->post([done, fn] { done->set_value(fn()); });
      return answer.get();
    };
    EXPECT_TRUE(on_main([&] { return shell_->set_position("capsule", 1e300, std::nan("")); }).is_ok());
    EXPECT_TRUE(on_main([&] { return shell_->set_size("capsule", 0, 76); }).is_err());
    EXPECT_TRUE(on_main([&] { return shell_->set_size("capsule", -1e300, 76); }).is_err());
    EXPECT_TRUE(on_main([&] { return shell_->set_size("capsule", 1e300, 96); }).is_ok());
    EXPECT_TRUE(shell_->is_visible("capsule").value());
    // No button is down: the capsule's own move loop does not start.
    EXPECT_TRUE(on_main([&] { return shell_->start_dragging("capsule"); }).is_err());
  });
}

TEST_F(GtkShellTest, JobsRunOnTheMainThreadInTheOrderPosted) {
  std::vector<int> order;
  std::mutex mu;
  std::atomic<bool> on_main{true};
  for (int i = 0; i < 50; ++i) {
    shell_->post([&, i] {
      on_main = on_main && shell_->on_main_thread();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  run_scenario([&] {
    for (int i = 50; i < 100; ++i) {
      shell_->post([&, i] {
        on_main = on_main && shell_->on_main_thread();
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    }
    // The loop runs what was posted before it ends with the scenario.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          std::lock_guard lock(mu);
          return order.size() == 100;
        },
        kSettle));
  });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(on_main);
}

TEST_F(GtkShellTest, TerminationSignalsEndTheLoop) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    LoopEnd end = run_scenario([&] { ::kill(::getpid(), sig); }, /*exit_after=*/false);
    ASSERT_TRUE(end.signal.has_value());
    EXPECT_EQ(*end.signal, sig);
    SetUp();  // a fresh shell for the next signal
  }
}

TEST_F(GtkShellTest, ExitEndsTheLoopWithItsCode) {
  LoopEnd end = run_scenario([&] { shell_->exit(7); }, /*exit_after=*/false);
  EXPECT_EQ(end.code, 7);
  EXPECT_FALSE(end.signal);
}

TEST_F(GtkShellTest, MessageBoxAnswersYesAndNo) {
  run_scenario([&] {
    for (auto [keys, want] : {std::pair{"alt+y", true}, std::pair{"Escape", false}}) {
      std::thread answerer([keys = std::string(keys)] {
        std::string box;
        testing::wait_until(
            [&] { return !(box = run_capture_line("xdotool search --name '^Quit Sorvane$' | head -n 1")).empty(); },
            kSettle);
        run_capture_line("xdotool windowactivate --sync " + box + " key " + keys);
      });
      bool answer = shell_->message_box_yes_no("Quit Sorvane", "Quit Sorvane?", "_Yes", "_No");
      answerer.join();
      EXPECT_EQ(answer, want) << keys;
    }
  });
}


// Ending the program while the chooser is open cancels it: the loop ends and the caller gets no
// path, instead of the program waiting for the user to close the dialog.
TEST_F(GtkShellTest, EndingTheProgramCancelsAnOpenFileChooser) {
  std::optional<FileDialogAnswer> answer;
  LoopEnd end = run_scenario(
      [&] {
        std::thread ender([&] {
          if (sorvane::testing::find_window_by_title("Import records", kSettle) != 0) shell_->exit(3);
        });
        FileDialogRequest request;
        request.kind = FileDialogKind::Open;
        request.title = "Import records";
        request.filter_label = "ZIP archive";
        answer = shell_->show_file_dialog(request);
        ender.join();
      },
      /*exit_after=*/false);
  EXPECT_EQ(end.code, 3);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->path.has_value());
  EXPECT_FALSE(answer->failure.has_value());
}

Image solid_icon(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image icon{32, 32, {}};
  for (int i = 0; i < 32 * 32; ++i) icon.rgba.insert(icon.rgba.end(), {r, g, b, 255});
  return icon;
}

TEST_F(GtkShellTest, TrayRegistersWithTheWatcherShowsItsMenuAndReportsClicks) {
  testing::LineChild watcher(testing::fake_sni_watcher_argv());
  ASSERT_EQ(watcher.read(), (Json{{"ready", true}}));

  std::unique_ptr<GtkTray> tray;
  std::mutex tray_mu;
  std::vector<std::string> clicked;
  std::atomic<bool> connected{false};
  run_scenario([&] {
    std::promise<std::string> built;
    shell_->post([&] {
      TraySpec config;
      config.id = "sorvane-test";
      config.title = "Sorvane — not connected";
      config.icon = solid_icon(148, 163, 184);
      config.icon_dir = dir_ / "tray";
      config.secondary_item = "show_main";
      config.items = {{"show_main", "Show main window"}, {"show_capsule", "Show capsule"},
                      {"", "", true, true},           {"status", "● Not connected", false},
                      {"", "", true, true},           {"quit", "Quit"}};
      TrayCallbacks callbacks;
      callbacks.on_menu = [&](const std::string& id) {
        std::lock_guard lock(tray_mu);
        clicked.push_back(id);
      };
      callbacks.on_connection = [&](bool c) { connected = c; };
      auto made = GtkTray::create(*shell_, std::move(config), std::move(callbacks));
      if (made.is_ok()) tray = std::move(made).value();
      built.set_value(made.is_ok() ? "" : made.error());
    });
    ASSERT_EQ(built.get_future().get(), "");

    Json reg = watcher.ask("wait");
    ASSERT_TRUE(reg.contains("registered")) << reg.dump();
    Json props = watcher.ask("props");
    EXPECT_EQ(props["Id"], "sorvane-test");
    EXPECT_EQ(props["Title"], "Sorvane — not connected");
    EXPECT_EQ(props["Status"], "Active");
    const std::string grey_name = props["IconName"].get<std::string>();
    EXPECT_EQ(grey_name.rfind("sorvane-test-icon-", 0), 0u) << grey_name;
    EXPECT_EQ(props["IconThemePath"], (dir_ / "tray").string());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "tray" / (grey_name + ".png")));
    EXPECT_TRUE(testing::wait_until([&] { return connected.load(); }, kSettle));

    Json layout = watcher.ask("layout");
    std::vector<std::string> labels;
    for (const auto& item : layout["items"]) labels.push_back(item["label"].get<std::string>());
    EXPECT_EQ(labels, (std::vector<std::string>{"Show main window", "Show capsule", "", "● Not connected", "", "Quit"}));
    EXPECT_EQ(layout["items"][3]["enabled"], false);
    EXPECT_EQ(layout["items"][2]["type"], "separator");

    tray->set_item_text("status", "● Connected");
    tray->set_title("Sorvane — connected");
    tray->set_icon(solid_icon(34, 197, 94));
    // The changes are posted to the main thread; the watcher reads them once they are made.
    std::string green_name;
    EXPECT_TRUE(testing::wait_until(
        [&] {
          props = watcher.ask("props");
          green_name = props["IconName"].get<std::string>();
          return props["Title"] == "Sorvane — connected" && green_name != grey_name;
        },
        kSettle))
        << props.dump() << " — new pixels under an old name?";
    EXPECT_TRUE(std::filesystem::exists(dir_ / "tray" / (green_name + ".png")));
    EXPECT_TRUE(testing::wait_until(
        [&] {
          layout = watcher.ask("layout");
          return layout.contains("items") && layout["items"][3]["label"] == "● Connected";
        },
        kSettle))
        << layout.dump();
    // Back to the first picture: its own name again, and its file is still there.
    tray->set_icon(solid_icon(148, 163, 184));
    EXPECT_TRUE(testing::wait_until([&] { return watcher.ask("props")["IconName"] == grey_name; }, kSettle));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "tray" / (grey_name + ".png")));

    EXPECT_EQ(watcher.ask("click Quit"), (Json{{"clicked", "Quit"}}));
    EXPECT_EQ(watcher.ask("click Show capsule"), (Json{{"clicked", "Show capsule"}}));
    testing::wait_until(
        [&] {
          std::lock_guard lock(tray_mu);
          return clicked.size() >= 2;
        },
        kSettle);
    std::lock_guard lock(tray_mu);
    EXPECT_EQ(clicked, (std::vector<std::string>{"quit", "show_capsule"}));
  });
  tray.reset();
}

// The colour at the middle of an X window as the X server holds its pixels ("r,g,b").
std::string middle_colour(const std::string& window) {
  return run_capture_line("import -window " + window +
                          " -format '%[fx:int(255*p{w/2,h/2}.r+0.5)],%[fx:int(255*p{w/2,h/2}.g+0.5)],"
                          "%[fx:int(255*p{w/2,h/2}.b+0.5)]' info: 2>/dev/null");
}

// A tray host of the XEmbed kind (trayer) and no StatusNotifierWatcher on the bus: the indicator
// falls back to GTK's status icon, which the host embeds, and which looks its picture up by name
// in GTK's icon theme. Each picture, new or shown before, is the one drawn in the host.
TEST_F(GtkShellTest, TrayIconOnAnXEmbedHostShowsEachPictureItIsGiven) {
  auto host = start_xembed_tray_host();
  ASSERT_TRUE(host) << "the tray host did not come up";

  std::unique_ptr<GtkTray> tray;
  run_scenario([&] {
    std::promise<std::string> built;
    shell_->post([&] {
      TraySpec config;
      config.id = "sorvane-xembed";
      config.title = "Sorvane — not connected";
      config.icon = solid_icon(148, 163, 184);
      config.icon_dir = dir_ / "tray";
      config.items = {{"quit", "Quit"}};
      auto made = GtkTray::create(*shell_, std::move(config), TrayCallbacks{});
      if (made.is_ok()) tray = std::move(made).value();
      built.set_value(made.is_ok() ? "" : made.error());
    });
    ASSERT_EQ(built.get_future().get(), "");

    // The status icon's window, embedded in the host, carries the indicator's id as its class.
    std::string icon;
    ASSERT_TRUE(testing::wait_until(
        [&] { return !(icon = run_capture_line("xdotool search --classname '^sorvane-xembed$' | head -n 1")).empty(); },
        kSettle))
        << run_capture("xwininfo -root -tree");
    const std::string parent = run_capture_line("xwininfo -tree -id " + icon + " | grep 'Parent window id:'");
    EXPECT_EQ(parent.find("(the root window)"), std::string::npos) << "embedded in the host, not on its own";

    struct Step {
      std::array<std::uint8_t, 3> rgb;
      const char* what;
    };
    const Step steps[] = {
        {{148, 163, 184}, "the first picture"},
        {{34, 197, 94}, "a picture written just now"},
        {{220, 38, 38}, "another new picture"},
        {{148, 163, 184}, "a picture shown before"},
        {{34, 197, 94}, "the second one again"},
    };
    bool first = true;
    for (const auto& step : steps) {
      if (!first) tray->set_icon(solid_icon(step.rgb[0], step.rgb[1], step.rgb[2]));
      first = false;
      const std::string want =
          std::to_string(step.rgb[0]) + "," + std::to_string(step.rgb[1]) + "," + std::to_string(step.rgb[2]);
      std::string seen;
      EXPECT_TRUE(testing::wait_until([&] { return (seen = middle_colour(icon)) == want; }, kSettle))
          << step.what << ": the host shows " << seen << ", not " << want;
    }
  });
  tray.reset();
}

// The tray's menu in one language, as the program builds it.
std::vector<TrayItem> tray_items_in(const char* tag) {
  const shell::UiLocale lang = shell::locale_index(tag);
  auto text = [&](std::uint8_t id) { return std::string(shell::ui_text(lang, id)); };
  return {{"show_main", text(shell::kTextShowMain)},
          {"show_capsule", text(shell::kTextShowCapsule)},
          {"offline_toggle", text(shell::kTextGoOffline)},
          {"", "", true, true},
          {"status", text(shell::kTextNotConnectedStatus), false},
          {"", "", true, true},
          {"quit", text(shell::kTextQuit)}};
}

// On an XEmbed host (trayer at the screen's top right, no watcher on the bus) this process pops the
// menu up itself, beside the icon. The texts change while the menu is hidden, as a language switch
// changes them; the first opening after each change stands as a menu built with those texts stands:
// inside the screen, as wide as its labels, at the same place beside the icon.
TEST_F(GtkShellTest, TrayMenuOnAnXEmbedHostOpensByItsNewTextsTheFirstTimeAfterAChange) {
  auto host = start_xembed_tray_host();
  ASSERT_TRUE(host) << "the tray host did not come up";
  const std::optional<testing::ScreenBox> screen = testing::screen_box();
  ASSERT_TRUE(screen);

  // Where a menu stands: its box, and where that is from the icon's corner.
  struct Placement {
    testing::ScreenBox menu;
    int from_icon_x = 0, from_icon_y = 0;
  };
  run_scenario([&] {
    auto build = [&](const std::string& id, std::vector<TrayItem> items, std::unique_ptr<GtkTray>& tray) {
      std::promise<std::string> built;
      shell_->post([&] {
        TraySpec config;
        config.id = id;
        config.title = "Sorvane";
        config.icon = solid_icon(148, 163, 184);
        config.icon_dir = dir_ / "tray";
        config.items = std::move(items);
        auto made = GtkTray::create(*shell_, std::move(config), TrayCallbacks{});
        if (made.is_ok()) tray = std::move(made).value();
        built.set_value(made.is_ok() ? "" : made.error());
      });
      return built.get_future().get();
    };
    // The icon's window once the host has embedded it; empty when it never is.
    auto embedded_icon = [&](const std::string& id) {
      std::string icon;
      bool embedded = testing::wait_until(
          [&] {
            icon = run_capture_line("xdotool search --classname '^" + id + "$' | head -n 1");
            return !icon.empty() && run_capture_line("xwininfo -tree -id " + icon + " | grep 'Parent window id:'")
                                            .find("(the root window)") == std::string::npos;
          },
          kSettle);
      return embedded ? icon : std::string();
    };
    // Opens the menu with a click on the icon, as a user does, reads where it stands once it is
    // mapped, and closes it again.
    auto open_menu = [&](const std::string& icon) -> std::optional<Placement> {
      run_capture_line("xdotool mousemove --window " + icon + " 8 8 click 1");
      std::vector<testing::ScreenBox> menus;
      if (!testing::wait_until([&] { return (menus = testing::mapped_popup_menus(::getpid())).size() == 1; },
                               kSettle)) {
        return std::nullopt;
      }
      std::optional<testing::ScreenBox> corner = testing::box_on_screen(std::stoull(icon));
      run_capture_line("xdotool key Escape");
      EXPECT_TRUE(testing::wait_until([] { return testing::mapped_popup_menus(::getpid()).empty(); }, kSettle))
          << "the menu did not close";
      if (!corner) return std::nullopt;
      return Placement{menus[0], menus[0].x - corner->x, menus[0].y - corner->y};
    };
    // Texts posted to the main thread are in place once a job posted after them has run.
    auto settled = [&] {
      std::promise<void> done;
      shell_->post([&] { done.set_value(); });
      done.get_future().wait();
    };

    const char* const tags[] = {"en", "de", "ja"};
    std::map<std::string, Placement> fresh;
    for (const char* tag : tags) {
      std::unique_ptr<GtkTray> tray;
      const std::string id = std::string("sorvane-menu-") + tag;
      ASSERT_EQ(build(id, tray_items_in(tag), tray), "");
      const std::string icon = embedded_icon(id);
      ASSERT_FALSE(icon.empty()) << run_capture("xwininfo -root -tree");
      std::optional<Placement> first = open_menu(icon);
      ASSERT_TRUE(first) << tag << ": no menu opened";
      fresh[tag] = *first;
      tray.reset();
      ASSERT_TRUE(testing::wait_until([&] { return !testing::box_on_screen(std::stoull(icon)); }, kSettle))
          << "the icon stays after its tray is gone";
    }
    // The German texts are the widest, the Japanese ones sit between: a change either way shows.
    ASSERT_GT(fresh["de"].menu.width, fresh["ja"].menu.width);
    ASSERT_GT(fresh["ja"].menu.width, fresh["en"].menu.width);

    std::unique_ptr<GtkTray> tray;
    ASSERT_EQ(build("sorvane-menu-switch", tray_items_in("en"), tray), "");
    const std::string icon = embedded_icon("sorvane-menu-switch");
    ASSERT_FALSE(icon.empty());
    for (const char* tag : tags) {
      SCOPED_TRACE(tag);
      if (std::string(tag) != "en") {
        for (const auto& item : tray_items_in(tag)) {
          if (!item.separator) tray->set_item_text(item.id, item.text);
        }
        settled();
      }
      std::optional<Placement> first = open_menu(icon);
      ASSERT_TRUE(first) << "no menu opened";
      const testing::ScreenBox& menu = first->menu;
      EXPECT_GE(menu.x, screen->x);
      EXPECT_LE(menu.x + menu.width, screen->x + screen->width) << "the menu runs past the screen's right edge";
      EXPECT_EQ(menu.width, fresh[tag].menu.width);
      EXPECT_EQ(menu.height, fresh[tag].menu.height);
      EXPECT_EQ(first->from_icon_x, fresh[tag].from_icon_x) << "placed by other texts than its own";
      EXPECT_EQ(first->from_icon_y, fresh[tag].from_icon_y);
    }
  });
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
