// The timeline's export and import panel of the real program on a real X session: a dictated text
// and a picture from the phone (through the socket.io fixture) are rows of the timeline; a click
// on the panel's export button opens GTK's own save dialog, which the test answers with real X
// input; the archive it writes is checked with Python's zipfile. A second run of the program, with
// a fresh profile (a new HOME and XDG folders), imports that archive through the open dialog, and
// its timeline then shows the two rows, the picture's preview and, zoomed, the restored picture.
// The pages are the built ones with one observer script added (tests/pages/driver/
// data_portability.js) that reports what the window shows through the forensic log.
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

// The probe's reports of one kind, as JSON, oldest first.
std::vector<Json> reports(const Launched& p, const std::string& kind) {
  return json_reports(p, "[dp-probe] " + kind + " ");
}

// The newest report of `kind` for which `want` holds, waiting up to `limit`.
std::optional<Json> wait_report(const Launched& p, const std::string& kind, const std::function<bool(const Json&)>& want,
                                std::chrono::milliseconds limit) {
  return wait_json_report(p, "[dp-probe] " + kind + " ", want, limit);
}

std::string probe_lines(const Launched& p) { return lines_with(p.log_entries(), {"dp-probe", "portable"}, 400); }

std::uint64_t main_window() {
  const std::string id = visible_main_window(kWait);
  return id.empty() ? 0 : std::stoull(id);
}

// The built pages with the probe loaded by the main page.
fs::path probed_pages(const fs::path& into) {
  return pages_with_driver(into, "tests/pages/driver/data_portability.js", "dp-probe.js");
}

// The view chips, scrolled into the window with the mouse wheel when the page is scrolled down.
std::optional<Json> view_chips(const Launched& p, std::uint64_t main) {
  const std::string id = std::to_string(main);
  auto shown = [](const Json& v) { return v.at("rows").is_array() && v.at("rows").at(1).get<int>() > 0; };
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto views = wait_report(p, "views", [](const Json& v) { return v.at("rows").is_array(); }, kWait);
    if (!views) return std::nullopt;
    if (shown(*views)) return views;
    run_capture_line("xdotool windowactivate --sync " + id + " mousemove --window " + id + " 400 300 click --repeat 15 --delay 30 4");
    std::this_thread::sleep_for(300ms);
  }
  return std::nullopt;
}

// The panel's newest report once it has stopped changing for a moment (it grows when its first
// count arrives, and the probe then scrolls it into the window), so that a click lands where the
// report says.
std::optional<Json> settled_panel(const Launched& p) {
  auto newest = [&]() -> std::optional<Json> {
    auto all = reports(p, "panel");
    if (all.empty()) return std::nullopt;
    return all.back();
  };
  for (int i = 0; i < 20; ++i) {
    auto before = newest();
    std::this_thread::sleep_for(700ms);
    auto after = newest();
    if (before && after && *before == *after && reports(p, "panel").size() > 0) return after;
  }
  return newest();
}

// Shows the data view (a click on its chip) and answers the panel's settled report.
std::optional<Json> open_data_view(const Launched& p, std::uint64_t main) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto views = view_chips(p, main);
    if (!views) return std::nullopt;
    const std::size_t seen = reports(p, "panel").size();
    click_at(main, views->at("data"));
    if (wait_until([&] { return reports(p, "panel").size() > seen; }, 60s)) return settled_panel(p);
  }
  return std::nullopt;
}

// Shows the rows view (a click on its chip) and answers the newest row report for which `want`
// holds. The wheel scrolls smoothly, longer on a loaded machine, so the chip may still be moving
// when its place is read: a click that missed is made again where the chip now is (choosing the
// view already shown changes nothing).
std::optional<Json> open_rows_view(const Launched& p, std::uint64_t main, const std::function<bool(const Json&)>& want) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto views = view_chips(p, main);
    if (!views) return std::nullopt;
    click_at(main, views->at("rows"));
    if (auto row = wait_report(p, "row", want, 20s)) return row;
  }
  return std::nullopt;
}

std::string python(const std::string& script, const std::string& arg) {
  return run_capture("python3 -c '" + script + "' '" + arg + "'");
}

TEST(DataPortabilityOnX11, ExportFromThePanelThenImportIntoAFreshProfileRestoresRowsAndPictures) {
  TempDir dir;
  fs::create_directories(dir / "out");
  const fs::path archive = dir / "out" / "timeline.zip";
  const std::string line = "Exported row from the phone";
  std::string png;

  // ---- first profile: two rows from the phone, exported from the panel.
  {
    fs::create_directories(dir / "a");
    LaunchEnv env(dir / "a");
    NodePeer server("sio-server.js", {});
    ASSERT_TRUE(server.command("answer", {{"name", "pc:register"}, {"replies", Json::array({kRegisterAck})}}));
    XtermCat xterm("Sorvane export xterm");
    auto vars = session_vars(probed_pages(dir / "pages-a"));
    vars["SORVANE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
    Launched p(env, dir / "a-log.txt", vars);
    ASSERT_TRUE(p.wait_for_log("[dp-probe] timeline opened", kWait)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_log("handshake ack LANDED via pc:register", kWait)) << p.stderr_text();
    std::uint64_t main = main_window();
    ASSERT_NE(main, 0u);
    run_capture("xdotool windowactivate --sync " + std::to_string(xterm.window()));

    auto result_of = [&](const std::string& id) {
      return server.wait_for([&](const Json& j) {
        return is_event(j, "inject:result") && j.at("args").at(0).value("request_id", "") == id;
      }, kWait);
    };
    ASSERT_TRUE(server.command("emit", {{"name", "inject:request"},
                                        {"args", Json::array({{{"text", line}, {"request_id", "dp-1"}}})}}));
    ASSERT_TRUE(result_of("dp-1"));
    run_capture("convert -size 64x48 xc:orange -fill navy -draw 'rectangle 8,8 40,30' png:" + (dir / "pic.png").string());
    png = read_all(dir / "pic.png");
    ASSERT_GT(png.size(), 50u);
    const std::string b64 = socket::base64_encode(std::string_view(png));
    ASSERT_TRUE(server.command(
        "emit", {{"name", "inject:request"},
                 {"args", Json::array({{{"source", "image"}, {"request_id", "dp-pic"}, {"text", ""},
                                        {"entry_type", "image"}, {"entry_caption", "An orange card"},
                                        {"thumb_b64", b64}, {"image_b64", b64}, {"image_mime", "image/png"}}})}}));
    ASSERT_TRUE(result_of("dp-pic"));
    ASSERT_TRUE(wait_report(p, "row", [](const Json& r) { return r.value("key", "") == "lan:req:dp-pic" &&
                                                                 r.value("thumb", "") == "64x48"; }, 60s))
        << probe_lines(p);

    auto panel = open_data_view(p, main);
    ASSERT_TRUE(panel) << probe_lines(p);
    ASSERT_TRUE(wait_report(p, "panel", [](const Json& v) {
      return v.at("exportAt").is_array() && v.at("inventory").is_string() &&
             v.at("inventory").get<std::string>().rfind("2 ", 0) == 0;
    }, 60s)) << probe_lines(p);
    panel = settled_panel(p);
    ASSERT_TRUE(panel && panel->at("exportAt").is_array()) << probe_lines(p);
    click_at(main, panel->at("exportAt"));

    std::uint64_t save = find_window_by_title("Export records", kWait);
    ASSERT_NE(save, 0u) << probe_lines(p);
    ASSERT_TRUE(answer_file_chooser(p, save, archive.string(), false, "export ok: ", 60s)) << probe_lines(p);
    auto done = wait_report(p, "panel", [](const Json& v) { return v.at("done").is_string(); }, kWait);
    ASSERT_TRUE(done) << probe_lines(p);
    EXPECT_EQ(done->value("done", ""), "Exported to " + archive.string());
    EXPECT_TRUE(done->at("error").is_null());
    EXPECT_TRUE(p.wait_for_log("export ok: 2 records, 1 pictures, " + std::to_string(fs::file_size(archive)) + " bytes",
                               60s))
        << probe_lines(p);

    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait(kWait).has_value());
    EXPECT_EQ(count_containing(p.log_entries(), "UNCAUGHT"), 0u);
  }

  // ---- the archive, as Python's zipfile reads it.
  const std::string check =
      "import sys, zipfile, json, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "names = z.namelist()\n"
      "print(names[:2], len(names), z.testzip())\n"
      "lines = z.read(\"records.jsonl\").decode(\"utf-8\").split(\"\\n\")\n"
      "print(len(lines), repr(lines[-1]))\n"
      "h = json.loads(lines[0])\n"
      "print(h[\"jnl\"], h[\"kind\"], h[\"count\"], h[\"has_attachments\"], h[\"source\"][\"end\"], list(h)[:3])\n"
      "e = {json.loads(l)[\"id\"]: json.loads(l) for l in lines[1:-1]}\n"
      "t, p = e[\"req:dp-1\"], e[\"req:dp-pic\"]\n"
      "print(t[\"output_text\"], t[\"entry_type\"], t[\"attachment\"], t[\"source_ext\"][\"channel\"])\n"
      "print(p[\"entry_type\"], p[\"output_text\"], p[\"attachment\"] == names[2], p[\"source_ext\"][\"full_image\"])\n"
      "pic = z.read(names[2])\n"
      "print(names[2] == \"att/\" + hashlib.sha256(pic).hexdigest()[:16] + \".png\", hashlib.sha256(pic).hexdigest())\n"
      "print(z.read(\"README.txt\").decode(\"utf-8\").split(\"\\r\\n\")[0])\n";
  const std::string summary = python(check, archive.string());
  std::printf("[ archive  ] %s\n", summary.c_str());
  const std::string png_sha = run_capture_line("sha256sum '" + (dir / "pic.png").string() + "' | cut -d' ' -f1");
  EXPECT_EQ(summary,
            "['records.jsonl', 'README.txt'] 3 None\n"
            "4 ''\n"
            "1 header 2 True desktop ['jnl', 'kind', 'exported_at']\n" +
                line + " transcript None lan\n"
                "image An orange card True True\n"
                "True " + png_sha + "\n"
                "This is a Sorvane record export (format JNL v1).\n");

  // ---- a fresh profile imports the archive: the rows and the picture come back.
  {
    fs::create_directories(dir / "b");
    LaunchEnv env(dir / "b");
    Launched p(env, dir / "b-log.txt", session_vars(probed_pages(dir / "pages-b")));
    ASSERT_TRUE(p.wait_for_log("[dp-probe] timeline opened", kWait)) << p.stderr_text();
    std::uint64_t main = main_window();
    ASSERT_NE(main, 0u);
    EXPECT_TRUE(reports(p, "row").empty());
    auto panel = open_data_view(p, main);
    ASSERT_TRUE(panel) << probe_lines(p);
    click_at(main, panel->at("importAt"));

    std::uint64_t open = find_window_by_title("Import records", kWait);
    ASSERT_NE(open, 0u) << probe_lines(p);
    ASSERT_TRUE(answer_file_chooser(p, open, archive.string(), true, "import: +", 60s)) << probe_lines(p);
    EXPECT_TRUE(p.wait_for_log("import: +2 =0 refused=0 evicted=0", 60s)) << probe_lines(p);
    EXPECT_TRUE(p.wait_for_log("import restored 1 picture(s), 0 failed", 60s)) << probe_lines(p);
    // Done when the panel has counted the imported rows again.
    auto outcome = wait_report(p, "panel", [](const Json& v) {
      return v.at("outcome").is_string() && v.at("inventory").is_string();
    }, kWait);
    ASSERT_TRUE(outcome) << probe_lines(p);
    EXPECT_EQ(outcome->value("outcome", ""), "Import complete");
    EXPECT_EQ(outcome->at("counts"), Json::array({"2 row(s) Added", "1 Pictures restored"})) << outcome->dump();

    auto text_row = open_rows_view(p, main, [](const Json& r) { return r.value("key", "") == "lan:req:dp-1"; });
    ASSERT_TRUE(text_row) << probe_lines(p);
    EXPECT_EQ(text_row->value("text", ""), line);
    auto pic = wait_report(p, "row", [](const Json& r) {
      return r.value("key", "") == "lan:req:dp-pic" && r.value("thumb", "") == "64x48" && r.at("thumbAt").is_array();
    }, 60s);
    ASSERT_TRUE(pic) << probe_lines(p);
    EXPECT_EQ(pic->value("text", ""), "An orange card");

    // The full picture, zoomed, is the one the core restored from the archive.
    const std::string full = "data:image/png;base64," + socket::base64_encode(std::string_view(png));
    click_at(main, pic->at("thumbAt"), 2);
    EXPECT_TRUE(wait_report(p, "zoom", [&](const Json& z) {
      return z.is_object() && z.value("full", false) && z.value("src", "") == full;
    }, 60s)) << probe_lines(p);

    run_capture("xdotool windowactivate --sync " + std::to_string(main) + " key Escape");

    // ---- a hostile file into the same profile: 100,000 rows, invalid UTF-8, wrong shapes,
    // duplicate ids and a name pointing outside the archive. The held rows stay as they are.
    const fs::path hostile = dir / "out" / "hostile.zip";
    const std::string make =
        "import sys, zipfile, json\n"
        "def e(i, **kw):\n"
        "  d = {\"jnl\": 1, \"kind\": \"entry\", \"id\": i, \"created_at\": \"2021-01-01T00:00:00Z\", \"entry_type\": \"transcript\",\n"
        "       \"mode\": \"realtime\", \"status\": \"cached\", \"output_text\": \"text of \" + i, \"source_ext\": {\"channel\": \"lan\"}}\n"
        "  d.update(kw)\n"
        "  return json.dumps(d, ensure_ascii=False).encode()\n"
        "lines = [b\"\\xff\\xfe{not json\", e(\"u1\").replace(b\"text of u1\", b\"caf\\xe9 au lait\"), e(\"req:dp-1\", output_text=\"replaced?\"),\n"
        "         e(\"m1\", mode=\"dictation\"), e(\"k1\", kind=\"note\"), e(\"dup\"), e(\"dup\", output_text=\"second\")]\n"
        "lines += [e(\"bulk-%d\" % i, created_at=\"2020-01-01T00:00:00.000Z\" if i == 0 else \"2019-%02d-%02dT%02d:%02d:%02dZ\" % (\n"
        "          12 - i // 2592000 % 12, 28 - i // 86400 % 28, 23 - i // 3600 % 24, 59 - i // 60 % 60, 59 - i % 60)) for i in range(100000)]\n"
        "head = json.dumps({\"jnl\": 1, \"kind\": \"header\", \"source\": {\"app\": \"sorvane\", \"end\": \"desktop\"}, \"count\": len(lines)}).encode()\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_STORED) as z:\n"
        "  z.writestr(\"records.jsonl\", b\"\\n\".join([head] + lines) + b\"\\n\")\n"
        "  z.writestr(\"../evil.png\", b\"x\")\n";
    python(make, hostile.string());
    ASSERT_TRUE(fs::exists(hostile));
    panel = open_data_view(p, main);
    ASSERT_TRUE(panel) << probe_lines(p);
    click_at(main, panel->at("importAt"));
    open = find_window_by_title("Import records", kWait);
    ASSERT_NE(open, 0u) << probe_lines(p);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer_file_chooser(p, open, hostile.string(), true, "import: +1998", 60s)) << probe_lines(p);
    auto hostile_report = wait_report(p, "panel", [](const Json& v) {
      return v.at("outcome").is_string() && v.value("inventory", Json()).is_string() &&
             v.at("inventory").get<std::string>().rfind("2,000 ", 0) == 0;
    }, 120s);
    ASSERT_TRUE(hostile_report) << probe_lines(p);
    std::printf("[ figures  ] 100,007-line archive imported and reported in %lld ms (dialog included)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started).count()));
    EXPECT_TRUE(p.wait_for_log("import: +1998 =2 refused=3 evicted=98004", 60s)) << probe_lines(p);
    EXPECT_EQ(hostile_report->value("outcome", ""), "Imported, but not all of it");
    EXPECT_EQ(hostile_report->at("counts"), Json::array({"1,998 row(s) Added", "2 row(s) Already here",
                                                         "98,004 row(s) Dropped to stay within the limit"}))
        << hostile_report->dump();
    EXPECT_EQ(hostile_report->at("refused"), Json::array({"line 2: not readable", "line 5: bad mode",
                                                          "line 6: unknown kind"}));
    EXPECT_EQ(hostile_report->value("refusedNames", ""), "Refused file names: ../evil.png");

    EXPECT_TRUE(open_rows_view(p, main, [](const Json& r) {
      return r.value("key", "") == "lan:u1" && r.value("text", "") == "caf\xef\xbf\xbd au lait";
    })) << probe_lines(p);
    auto held = reports(p, "row");
    std::string dp1_text;
    for (const auto& r : held) {
      if (r.value("key", "") == "lan:req:dp-1") dp1_text = r.value("text", "");
    }
    EXPECT_EQ(dp1_text, line);
    EXPECT_TRUE(wait_report(p, "row", [](const Json& r) {
      return r.value("key", "") == "lan:req:dp-pic" && r.value("thumb", "") == "64x48";
    }, kWait));

    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait(kWait).has_value());
    EXPECT_EQ(count_containing(p.log_entries(), "UNCAUGHT"), 0u);
  }
}

}  // namespace
}  // namespace sorvane::testing
