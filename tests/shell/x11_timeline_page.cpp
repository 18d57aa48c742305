// The timeline page of the real program on a real X session (Xvfb + openbox + a session bus,
// started by scripts/with-x11-session.sh), fed by the socket.io fixture: a dictation typed into
// xterm appears as a row of the real main window; a picture row shows its thumbnail and a double
// click opens the full picture from the core; a click on the text row's re-inject button types
// the text into xterm again. The page is the built one, served from a copy with one observer
// script added (tests/shell/pages/timeline-probe.js) that reports the rendered rows through the
// forensic log.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket/row_pictures.hpp"
#include "support/launch.hpp"
#include "support/log_capture.hpp"
#include "support/node_peer.hpp"
#include "support/page_driver.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "util/json.hpp"

namespace sorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;
constexpr auto kWait = 60s;

const Json kRegisterAck = {{"token", "tok-$n"},
                           {"pc_id", "pc-$n"},
                           {"room_uuid", "room-$n"},
                           {"connectedMobiles", Json::array()}};

// The probe's reports of one kind ("row", "zoom"), as JSON, oldest first.
std::vector<Json> probe_reports(const Launched& p, const std::string& kind) {
  return json_reports(p, "[tl-probe] " + kind + " ");
}

// The newest report of the row `key` for which `want` holds, waiting up to `limit`.
std::optional<Json> wait_row(const Launched& p, const std::string& key, const std::function<bool(const Json&)>& want,
                             std::chrono::milliseconds limit) {
  return wait_json_report(p, "[tl-probe] row ", [&](const Json& r) { return r.value("key", "") == key && want(r); },
                          limit);
}

std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(TimelinePageOnX11, DictationRowPictureZoomAndReinjectIntoXterm) {
  TempDir dir;
  LaunchEnv env(dir.path());
  // The probe goes before the main page's closing tag, which the built page must have.
  ASSERT_NE(read_all(binary_dir() / "ui/index.html").find("</body>"), std::string::npos);
  pages_with_driver(dir / "pages", "tests/shell/pages/timeline-probe.js", "timeline-probe.js");
  NodePeer server("sio-server.js", {});
  ASSERT_TRUE(server.command("answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
  XtermCat xterm("Sorvane timeline xterm");

  auto vars = session_vars(dir / "pages");
  vars["SORVANE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
  Launched p(env, dir / "log.txt", vars);
  ASSERT_TRUE(p.wait_for_log("[tl-probe] timeline opened", kWait)) << p.stderr_text();
  ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:register", kWait)) << p.stderr_text();
  const std::string main = visible_main_window(60s);
  ASSERT_FALSE(main.empty());
  run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));

  // A dictation: typed into xterm, then shown as a row.
  const std::string line = "Timeline row from the phone";
  auto result_of = [&](const std::string& id) {
    return server.wait_for([&](const Json& j) {
      return is_event(j, "inject:result") && j.at("args").at(0).value("request_id", "") == id;
    }, kWait);
  };
  ASSERT_TRUE(server.command("emit", {{"name", "inject:request"},
                                      {"args", Json::array({{{"text", line + "\n"}, {"request_id", "tl-1"}}})}}));
  auto typed = result_of("tl-1");
  ASSERT_TRUE(typed);
  auto answered = std::chrono::steady_clock::now();
  auto row = wait_row(p, "lan:req:tl-1", [](const Json&) { return true; }, 60s);
  auto seen_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered);
  ASSERT_TRUE(row) << p.stderr_text();
  std::printf("[ figures  ] row in the window %lld ms after the fixture got the result; rendered %d ms after the event\n",
              static_cast<long long>(seen_after.count()), row->value("renderedAfterMs", -1));
  EXPECT_LT(row->value("renderedAfterMs", 100000), 1000) << row->dump();
  EXPECT_EQ(row->value("text", ""), line + "\n");
  ASSERT_TRUE(wait_until([&] { return occurrences(xterm.output(), line) == 1; }, 60s)) << xterm.output();

  // A picture from the phone, with its preview: the row shows the thumbnail.
  auto png_path = dir / "pic.png";
  run_capture("convert -size 64x48 xc:orange -fill navy -draw 'rectangle 8,8 40,30' png:" + png_path.string());
  const std::string png = read_all(png_path);
  ASSERT_GT(png.size(), 50u);
  const std::string b64 = socket::base64_encode(std::string_view(png));
  ASSERT_TRUE(server.command(
      "emit", {{"name", "inject:request"},
               {"args", Json::array({{{"source", "image"}, {"request_id", "tl-pic"}, {"text", ""},
                                      {"entry_type", "image"}, {"entry_caption", "An orange card"},
                                      {"thumb_b64", b64}, {"image_b64", b64}, {"image_mime", "image/png"}}})}}));
  ASSERT_TRUE(result_of("tl-pic"));
  auto pic = wait_row(p, "lan:req:tl-pic", [](const Json& r) { return r.value("thumb", "") == "64x48"; }, 60s);
  ASSERT_TRUE(pic) << "no thumbnail shown";
  EXPECT_EQ(pic->value("text", ""), "An orange card");

  // A double click on the thumbnail opens the full picture, as the core keeps it.
  click_at(main, pic->at("thumbAt"), 2);
  const std::string full = "data:image/png;base64," + b64;
  EXPECT_TRUE(wait_until([&] {
    for (const auto& z : probe_reports(p, "zoom")) {
      if (z.is_object() && z.value("full", false) && z.value("src", "") == full) return true;
    }
    return false;
  }, 60s)) << "the full picture was not shown: " << pic->dump() << "\n" << [&] {
    std::string all;
    for (const auto& e : p.log_entries()) {
      if (e.find("tl-probe") != std::string::npos || e.find("timeline") != std::string::npos) all += e.substr(0, 300) + "\n";
    }
    return all;
  }();
  run_capture("xdotool windowactivate --sync " + main + " key Escape");
  ASSERT_TRUE(p.wait_for_log("[tl-probe] zoom closed", 60s));

  // The text row's re-inject button: the text goes into xterm again, and the row shows the answer.
  auto text_row = wait_row(p, "lan:req:tl-1", [](const Json& r) { return r.contains("reinject") && r["reinject"].is_array(); }, 60s);
  ASSERT_TRUE(text_row);
  std::this_thread::sleep_for(300ms);
  text_row = wait_row(p, "lan:req:tl-1", [](const Json&) { return true; }, kWait);
  click_at(main, text_row->at("reinject"));
  EXPECT_TRUE(wait_until([&] { return occurrences(xterm.output(), line) == 2; }, 60s)) << xterm.output();
  EXPECT_TRUE(p.wait_for_log("local reinject entry_id=req:tl-1", 60s));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kWait), 0);
  EXPECT_EQ(count_containing(p.log_entries(), "UNCAUGHT"), 0u);
}

}  // namespace
}  // namespace sorvane::testing
