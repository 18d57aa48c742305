// The check and the download through the program's own router, against the update service
// stand-in (tests/fixtures/update-server.js) over HTTPS on 127.0.0.1 with a throw-away
// certificate authority: the plans, the service's failures, the verified package, and every way
// a package is refused with no file left under its name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "bridge/router.hpp"
#include "lib.hpp"
#include "support/forensic_capture.hpp"
#include "support/node_peer.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/prefs.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::NodePeer;
using testing::read_all;
using testing::TempDir;
using testing::write_all;
using util::Json;
using K = InstallForm::Kind;

// A package file written under dir_/srv, with its byte count and digest. It is used both to tell
// the server what to stream and to build the manifest's artifact entry.
struct Served {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

class UpdatePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_dir_ = new TempDir();
    certs_ = new testing::TestCertificates(testing::make_test_certificates(cert_dir_->path(), "IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete cert_dir_;
  }

  // allow_loopback_http_for_tests is switched on here and off in TearDown. `customise` runs after
  // the defaults are filled in, so a subclass can override any of them. `form` is a lambda reading
  // form_ at every call, which lets a test change the install form between checks.
  void SetUp() override {
    allow_loopback_http_for_tests(true);
    server_ = std::make_unique<NodePeer>(
        "update-server.js", std::vector<std::string>{"--cert", certs_->server_cert.string(), "--key",
                                                     certs_->server_key.string()});
    platform::Context context;
    context.identifier = "app.sorvane.test";
    context.windows = {platform::WindowConfig{"main", "index.html", "Sorvane"}};
    // The simulated app must be built before `sim_.app()` gives an app to manage the session.
    ASSERT_TRUE(std::move(sim_.builder()).build(context).is_ok());
    app_ = sim_.app();
    // The executable's folder (Sorvane-portable) is created so the checks of a portable copy have
    // a real folder to look at.
    fs::create_directories(dir_ / "Sorvane-portable");
    UpdateEnv env;
    env.app_dir = [d = dir_ / "data"] { return d; };
    env.form = [this] { return form_; };
    env.exe_path = [d = dir_ / "Sorvane-portable"]() -> std::optional<fs::path> { return d / "sorvane"; };
    env.locale_tag = [] { return std::string("en"); };
    // The "time-out" row of the check test delays the manifest by 4000 ms, which is past this 2 s
    // limit.
    env.manifest_timeout = 2s;
    env.download_timeout = 20s;
    env.ca_file = certs_->ca_cert;
    env.clock = platform::system_clock();
    customise(env);
    session_ = new_update_session(std::nullopt, env);
    app_->manage(session_);
    router_ = program_router();
  }
  void TearDown() override { allow_loopback_http_for_tests(false); }
  virtual void customise(UpdateEnv&) {}

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  std::string url(const std::string& path) const { return base() + path; }

  // Turns the router's asynchronous reply into a blocking call through a promise. A false return
  // from invoke and a reply still missing after 60 s are both recorded as test failures.
  platform::ReplyOutcome call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<platform::ReplyOutcome>>();
    auto future = promise->get_future();
    platform::Invocation inv{name, std::move(args), "main",
                             platform::Reply([promise](platform::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    EXPECT_TRUE(router_->invoke(app_, inv)) << name;
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  }
  // The base is passed with a trailing slash. `check` expects the command itself to succeed, and
  // failures of the service show up in the returned state's "failure".
  Json check() {
    auto out = call("update_check", {{"base", base() + "/"}});
    EXPECT_TRUE(out.ok) << out.error;
    return out.value;
  }
  Json download() {
    auto out = call("update_download");
    EXPECT_TRUE(out.ok) << out.error;
    return out.value;
  }

  // A package file of `size` pseudo-random bytes the server streams as /pkg/<name>.
  Served make_package(const std::string& name, std::uint64_t size) {
    fs::create_directories(dir_ / "srv");
    fs::path p = dir_ / "srv" / name;
    std::mt19937_64 rng(size * 7919 + name.size());
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    write_all(p, bytes);
    return Served{name, size, sha256_file(p).value()};
  }
  // Keys in `extra` are merged over name and file. They are the server's script for this package,
  // such as trickle, cut, extra, close_at or status.
  void serve(const Served& s, Json extra = Json::object()) {
    Json c = {{"name", s.name}, {"file", (dir_ / "srv" / s.name).string()}};
    c.update(extra);
    ASSERT_TRUE(server_->command("package", c));
  }
  // The URL defaults to /pkg/<name>. `path` selects another server route, such as the redirecting
  // ones.
  Json artifact_json(const std::string& kind, const Served& s, std::string path = "") {
    return {{"kind", kind}, {"filename", s.name}, {"sha256", s.sha256}, {"size", s.size},
            {"url", url(path.empty() ? "/pkg/" + s.name : path)}};
  }
  // The manifest carries a single platform entry under `key`, linux-x64 unless told otherwise.
  void publish(const std::string& version, Json artifacts, std::string key = "linux-x64") {
    Json doc = {{"manifest_version", 1},
                {"generated_at", "2026-01-01T00:00:00Z"},
                {"platforms", {{key, {{"version", version}, {"notes_url", "https://notes.example/r"}, {"artifacts", artifacts}}}}}};
    ASSERT_TRUE(server_->command("manifest", {{"json", doc}}));
  }
  // Checks against a manifest offering `s` as this copy's package, for a portable copy.
  void plan_package(const Served& s, std::string path = "") {
    form_ = InstallForm{K::portable, {}};
    publish("0.3.120", Json::array({artifact_json("portable-zip", s, path)}));
    ASSERT_EQ(check().value("plan", ""), "available");
  }
  fs::path updates() const { return dir_ / "data" / "updates"; }
  // Sorted names in the updates folder. A missing folder gives an empty list, since the error_code
  // form of the iterator does not throw.
  std::vector<std::string> update_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // "none" when the state carries no failure object. Otherwise it is the failure's detail text.
  static std::string detail(const Json& state) {
    return state["failure"].is_object() ? state["failure"].value("detail", "") : std::string("none");
  }

  static inline TempDir* cert_dir_ = nullptr;
  static inline testing::TestCertificates* certs_ = nullptr;
  TempDir dir_;
  testing::SimShell sim_;
  std::shared_ptr<testing::SimApp> app_;
  std::unique_ptr<NodePeer> server_;
  std::shared_ptr<UpdateSession> session_;
  std::shared_ptr<bridge::Router> router_;
  // The default form is an installed copy, so the deb artifact is the one planned.
  InstallForm form_{K::msi, "/opt/sorvane"};
};

TEST_F(UpdatePeer, CheckPlansFromTheServiceAndKeepsThePlanOverAFailure) {
  auto deb = make_package("sorvane_0.3.120_amd64.deb", 100);
  ForensicCapture log;

  // A manifest at this build's own version plans up_to_date and names no latest version.
  publish("0.3.119", Json::array({artifact_json("deb", deb)}));
  Json s = check();
  EXPECT_EQ(s["plan"], "up_to_date");
  EXPECT_TRUE(s["latest"].is_null());
  EXPECT_FALSE(s["checking"].get<bool>());
  EXPECT_TRUE(s["last_success_check"].is_string());
  EXPECT_TRUE(read_update_prefs(dir_ / "data").last_success_check.has_value());
  // The request asked past every cache.
  auto req = server_->wait_for([](const Json& r) { return r.value("path", "") == "/api/updates/latest"; }, 30s);
  // The check's request is looked up in the server's request log to read its headers.
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["headers"].value("cache-control", ""), "no-cache");

  // An older version in the manifest also plans up_to_date.
  publish("0.3.100", Json::array({artifact_json("deb", deb)}));
  EXPECT_EQ(check()["plan"], "up_to_date");

  publish("0.3.120", Json::array({artifact_json("deb", deb)}));
  s = check();
  EXPECT_EQ(s["plan"], "available");
  EXPECT_EQ(s["latest"], "0.3.120");
  EXPECT_EQ(s["notes_url"], "https://notes.example/r");
  EXPECT_TRUE(s["can_swap_in_place"].is_null());  // an installed copy
  EXPECT_TRUE(log.contains("[update] check → plan=available form=msi locale=en latest=0.3.120 "
                           "artifact=sorvane_0.3.120_amd64.deb"));

  // Failures leave the plan as the last good check made it.
  struct Row {
    const char* why;
    Json manifest;  // the "manifest" command
    std::string detail;
  };
  // Each row replaces the server's manifest reply with either a document or a status, body, delay
  // or location. `detail` is the failure text the check must report for that row.
  const std::vector<Row> rows = {
      {"other platform",
       {{"json", {{"manifest_version", 1}, {"platforms", {{"windows-x64", {{"version", "0.3.120"},
         {"artifacts", Json::array({artifact_json("msi", deb)})}}}}}}}},
       "no_build_for_platform (linux-x64; manifest has windows-x64)"},
      {"503 with detail", {{"status", 503}, {"body", R"({"detail":"maintenance until 12:00"})"}},
       "service_unavailable (maintenance until 12:00)"},
      {"404", {{"status", 404}, {"body", "{}"}}, "no_manifest_on_server"},
      {"package over plain http",
       {{"json", {{"manifest_version", 1}, {"platforms", {{"linux-x64", {{"version", "0.3.121"},
         {"artifacts", Json::array({{{"kind", "deb"}, {"filename", "a.deb"}, {"sha256", deb.sha256}, {"size", 100},
                                     {"url", "http://example.org/a.deb"}}})}}}}}}}},
       "manifest_unusable (bad_url:linux-x64:a.deb)"},
      {"package of 0 bytes",
       {{"json", {{"manifest_version", 1}, {"platforms", {{"linux-x64", {{"version", "0.3.121"},
         {"artifacts", Json::array({{{"kind", "deb"}, {"filename", "a.deb"}, {"sha256", deb.sha256}, {"size", 0},
                                     {"url", "https://example.org/a.deb"}}})}}}}}}}},
       "manifest_unusable (bad_size:linux-x64:a.deb)"},
      {"time-out", {{"status", 200}, {"body", "{}"}, {"delay_ms", 4000}}, "unreachable (timeout)"},
      // A redirect off TLS is not followed.
      {"redirect to plain http",
       {{"status", 302}, {"body", "{}"}, {"location", "http://127.0.0.1:" + std::to_string(server_->port()) +
                                                          "/api/updates/latest"}},
       "unreachable (redirect)"},
  };
  // After each failing check, the plan and latest version stay as the successful 0.3.120 check
  // left them, and `checking` is back to false.
  for (const auto& row : rows) {
    ASSERT_TRUE(server_->command("manifest", row.manifest));
    s = check();
    EXPECT_EQ(detail(s), row.detail) << row.why;
    EXPECT_EQ(s["plan"], "available") << row.why;
    EXPECT_EQ(s["latest"], "0.3.120") << row.why;
    EXPECT_FALSE(s["checking"].get<bool>()) << row.why;
  }
  EXPECT_TRUE(log.contains("[update] check failed — service_unavailable (maintenance until 12:00)"));

  // Only the update service is asked.
  auto other = call("update_check", {{"base", "https://example.org"}});
  // A base other than the update service is answered with an untrusted_origin failure.
  EXPECT_EQ(detail(other.value), "unreachable (untrusted_origin)");
}

TEST_F(UpdatePeer, CheckOfAPortableCopyProbesItsFolderAndADevBuildAsksNobody) {
  auto zip = make_package("Sorvane-portable-0.3.120.zip", 10);
  form_ = InstallForm{K::portable, {}};
  // Both a deb and a portable-zip are offered. A portable copy plans the zip and reports that it
  // can be swapped in place.
  publish("0.3.120", Json::array({artifact_json("deb", zip), artifact_json("portable-zip", zip)}));
  Json s = check();
  EXPECT_EQ(s["plan"], "available");
  EXPECT_EQ(s["can_swap_in_place"], true);

  // An unknown form gets a plan that sends the user to a manual update, with the reason given.
  form_ = InstallForm{K::unknown, {}};
  s = check();
  EXPECT_EQ(s["plan"], "manual_only");
  EXPECT_EQ(s["manual_reason"], "unknown_form");
  EXPECT_TRUE(s["can_swap_in_place"].is_null());

  ForensicCapture log;
  // Every report of the checks so far is read before counting (a flush's "done" follows them).
  ASSERT_TRUE(server_->command("flush"));
  // Baseline count of requests the server has reported, taken after the flush.
  std::size_t asked = server_->count_ev("request");
  // The data folder is removed, so its absence afterwards shows the dev check wrote no prefs.
  fs::remove_all(dir_ / "data");
  // A dev build answers not_checked and adds no request to the server's count.
  form_ = InstallForm{K::dev, {}};
  s = check();
  EXPECT_EQ(s["plan"], "not_checked");
  ASSERT_TRUE(server_->command("flush"));
  EXPECT_EQ(server_->count_ev("request"), asked);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "update-prefs.json"));
  EXPECT_TRUE(log.contains("[update] check → plan=not_checked form=dev locale=en"));
}

TEST_F(UpdatePeer, DownloadVerifiesTheMovesToTheFinalNameAndTellsThePages) {
  // 1 MiB, served as sixteen 64 KiB pieces.
  auto pkg = make_package("Sorvane-portable-0.3.120.zip", 1 << 20);
  // Sixteen pieces of 64 KiB, one every 40 ms: long enough for progress events between.
  serve(pkg, {{"trickle_bytes", 65536}, {"trickle_ms", 40}});
  plan_package(pkg);
  // A subfolder, an unrelated file and a stale .part file are planted. Afterwards only the
  // verified package and the subfolder remain.
  fs::create_directories(updates() / "mover");
  write_all(updates() / "old.zip", "old");
  write_all(updates() / (pkg.name + ".part"), "a partial file of an earlier attempt");
  ForensicCapture log;

  Json s = download();
  EXPECT_EQ(detail(s), "none");
  EXPECT_EQ(s["verified_filename"], pkg.name);
  EXPECT_EQ(s["verified_sha256"], pkg.sha256);
  EXPECT_EQ(s["verified_size"], pkg.size);
  // Once the download is done, it is inactive and shows the full size as both received and total.
  EXPECT_EQ(s["download"], Json({{"active", false}, {"received", pkg.size}, {"total", pkg.size}}));
  EXPECT_EQ(sha256_file(updates() / pkg.name).value(), pkg.sha256);
  EXPECT_EQ(update_files(), (std::vector<std::string>{pkg.name, "mover"}));
  EXPECT_TRUE(log.contains("[update] swept updates dir — removed 1, failed 0"));
  EXPECT_TRUE(log.contains("[update] package verified — 1048576 bytes, sha256 " + pkg.sha256));

  // The pages saw the snapshot, progress in between, and the snapshot again.
  auto events = app_->page_events("main");
  // At least a first snapshot, one progress event and a final snapshot.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().event, "update:state");
  EXPECT_EQ(events.front().payload["download"]["active"], true);
  EXPECT_EQ(events.back().payload["verified_sha256"], pkg.sha256);
  // Snapshots keep the keys in the order of every answer.
  EXPECT_EQ(events.front().text.rfind("{\"current_version\":", 0), 0u) << events.front().text;
  EXPECT_EQ(events.back().text.rfind("{\"current_version\":", 0), 0u) << events.back().text;
  std::uint64_t last = 0;
  std::size_t progress = 0;
  // Every event between the first and the last is a progress-only payload, and its received count
  // grows strictly.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const Json& p = events[i].payload;
    ASSERT_TRUE(p.contains("progress")) << p.dump();
    EXPECT_FALSE(p.contains("current_version"));
    EXPECT_EQ(p["progress"]["total"], pkg.size);
    EXPECT_GT(p["progress"]["received"].get<std::uint64_t>(), last);
    last = p["progress"]["received"];
    ++progress;
  }
  // At least 640 ms of body in 16 pieces: some events, never more than one per piece.
  EXPECT_GE(progress, 2u);
  EXPECT_LE(progress, 16u);
}

TEST_F(UpdatePeer, RefusedPackagesLeaveNoFileUnderTheirName) {
  // One package file is reused by every row below; each row changes only the server's script or
  // the declared size.
  auto pkg = make_package("sorvane.zip", 200000);
  struct Row {
    const char* why;
    Json script;
    std::string detail;
    // Zero means the manifest declares the file's real size.
    std::uint64_t declared = 0;  // the manifest's size, when not the file's
  };
  // The failure text for a body cut short of its declared length.
  const std::string eof = "download_failed (read:unexpected end of file)";
  const std::vector<Row> rows = {
      {"one byte more", {{"extra", 1}}, "size_mismatch (expected 200000, got 200001)"},
      {"empty body", {{"cut", 0}}, "size_mismatch (expected 200000, got 0)"},
      {"shorter, honestly declared", {{"cut", 150000}}, "size_mismatch (expected 200000, got 150000)"},
      {"10 GB declared", Json::object(), "size_mismatch (expected 10000000000, got 200000)", 10'000'000'000ull},
      {"closed mid-body", {{"close_at", 100000}}, eof},
      {"closed mid-body, chunked", {{"close_at", 100000}, {"length", "none"}}, eof},
      {"404", {{"status", 404}}, "artifact_gone (http 404)"},
      {"410", {{"status", 410}}, "artifact_gone (http 410)"},
      {"500", {{"status", 500}}, "download_failed (http 500)"},
      {"503", {{"status", 503}}, "download_failed (http 503)"},
  };
  write_all(dir_ / "srv" / "keep", "");
  for (const auto& row : rows) {
    serve(pkg, row.script);
    Served declared = pkg;
    // In the "10 GB declared" row, the manifest claims 10000000000 bytes while 200000 are
    // streamed, so the size comparison reports both numbers.
    if (row.declared) declared.size = row.declared;
    plan_package(declared);
    Json s = download();
    EXPECT_EQ(detail(s), row.detail) << row.why;
    EXPECT_TRUE(s["verified_sha256"].is_null()) << row.why;
    EXPECT_EQ(s["download"]["active"], false) << row.why;
    // After a refusal the received count goes back to 0.
    EXPECT_EQ(s["download"]["received"], 0) << row.why;
    // Nothing is left in the updates folder after a refusal, not even a .part file.
    EXPECT_TRUE(update_files().empty()) << row.why << ": " << ::testing::PrintToString(update_files());
  }

  // A wrong digest: the partial file goes, the earlier package under the final name stays.
  serve(pkg);
  Served wrong = pkg;
  // The declared digest differs from the file's real one, so the download is refused only after
  // the whole body has been read.
  wrong.sha256 = std::string(64, '0');
  plan_package(wrong);
  // Written after the plan but before the download, so the final name already holds an earlier
  // package when the refused download ends.
  write_all(updates() / pkg.name, "the earlier download");
  Json s = download();
  EXPECT_EQ(detail(s), "hash_mismatch (expected " + wrong.sha256 + ", got " + pkg.sha256 + ")");
  EXPECT_EQ(read_all(updates() / pkg.name), "the earlier download");
  EXPECT_EQ(update_files(), std::vector<std::string>{pkg.name});
}

// The updates folder is this user's alone: made (or made again) 0700; a link or another user's
// folder in its place is refused before anything is written, and nothing in it is swept; a link
// under the partial file's name is replaced, never written through.
TEST_F(UpdatePeer, TheUpdatesFolderIsPrivateAndNothingPlantedInItIsFollowed) {
  auto pkg = make_package("sorvane.zip", 100000);
  serve(pkg);
  plan_package(pkg);
  // lstat reports a link's own mode rather than its target's. Only the permission bits are kept.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };

  // The first download creates the updates folder, with mode 0700.
  Json fresh = download();
  EXPECT_EQ(detail(fresh), "none");
  EXPECT_EQ(mode_of(updates()), 0700u);

  // Opened up by someone, with a link planted under the partial file's name.
  ::chmod(updates().c_str(), 0755);
  const fs::path victim = dir_ / "victim.txt";
  write_all(victim, "not to be written");
  // The planted .part name points at a file outside the updates folder.
  fs::create_symlink(victim, updates() / (pkg.name + ".part"));
  Json planted = download();
  EXPECT_EQ(detail(planted), "none");
  EXPECT_EQ(mode_of(updates()), 0700u);
  // The download went through, and the victim file was left untouched.
  EXPECT_EQ(read_all(victim), "not to be written");
  EXPECT_EQ(sha256_file(updates() / pkg.name).value(), pkg.sha256);
  EXPECT_EQ(update_files(), std::vector<std::string>{pkg.name});

  struct Row {
    const char* why;
    std::function<void(const fs::path& elsewhere)> place;
    std::string detail;
  };
  // Each row puts something in place of the updates folder, built from the prepared `elsewhere`
  // folder, and gives the failure the download must report.
  const std::vector<Row> rows = {
      {"a link to another folder",
       [&](const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, updates()); },
       "cannot_write (mkdir:filesystem loop or indirection limit (e.g. symlink loop))"},
      {"another user's folder", [&](const fs::path& elsewhere) {
         fs::rename(elsewhere, updates());
         // This row needs the chown to another user's id to succeed, so it needs the privilege to
         // give files away.
         ASSERT_EQ(::chown(updates().c_str(), 4242, 4242), 0);
       }, "cannot_write (mkdir:permission denied)"},
  };
  for (const auto& row : rows) {
    fs::remove_all(updates());
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    write_all(elsewhere / "theirs.txt", "theirs");
    ::chmod(elsewhere.c_str(), 0755);
    row.place(elsewhere);
    // The folder to inspect afterwards: the link's target when a link was planted, otherwise the
    // folder itself.
    const fs::path folder = fs::is_symlink(updates()) ? elsewhere : updates();
    Json s = download();
    EXPECT_EQ(detail(s), row.detail) << row.why;
    EXPECT_TRUE(s["verified_sha256"].is_null()) << row.why;
    // Nothing swept, nothing written, and its mode as it was.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"theirs.txt"}) << row.why;
    // The mode is still the 0755 set before placing, so the download did not change it.
    EXPECT_EQ(mode_of(folder), 0755u) << row.why;
  }
  fs::remove_all(updates());
}

TEST_F(UpdatePeer, RedirectedPackageAndThePlanGate) {
  // Not "available": nothing is fetched, written or told.
  Json s = download();
  // No check has planned an update yet, so the plan is null and the download does nothing.
  EXPECT_TRUE(s["plan"].is_null());
  EXPECT_TRUE(app_->page_events("main").empty());
  EXPECT_FALSE(fs::exists(updates()));

  auto pkg = make_package("sorvane.zip", 4096);
  serve(pkg);
  // The package is fetched through a route other than /pkg/ and is still verified.
  plan_package(pkg, "/moved/sorvane.zip");
  s = download();
  EXPECT_EQ(detail(s), "none");
  EXPECT_EQ(s["verified_size"], 4096);

  // A redirect off TLS is not followed: the failure names the status it got, and nothing is kept.
  plan_package(pkg, "/to-http/pkg/sorvane.zip");
  s = download();
  EXPECT_EQ(detail(s), "download_failed (http 302)");
  EXPECT_TRUE(s["verified_size"].is_null());
  EXPECT_EQ(update_files(), std::vector<std::string>{"sorvane.zip"});  // the earlier verified file, kept by the sweep
}

// A server that trickles forever is ended by the request's time limit.
class UpdatePeerShortLimit : public UpdatePeer {
  // The short limit makes the trickling server of the test below run out of time.
  void customise(UpdateEnv& env) override { env.download_timeout = 1500ms; }
};

TEST_F(UpdatePeerShortLimit, TricklingServerIsEndedByTheLimitAndASecondDownloadAnswersTheState) {
  auto pkg = make_package("slow.zip", 1 << 20);
  // 1000 bytes every 50 ms would need about 1049 pieces, about 52 s, for 1 MiB, far past the 1.5 s
  // limit.
  serve(pkg, {{"trickle_bytes", 1000}, {"trickle_ms", 50}});
  plan_package(pkg);
  // The first download runs on another thread, so this thread can issue the second call while the
  // first is still running.
  auto first = std::async(std::launch::async, [this] { return call("update_download"); });
  // The second call meets the first one running.
  server_->wait_for([](const Json& r) { return r.value("path", "") == "/pkg/slow.zip"; }, 30s);
  // Like every update command it answers the snapshot, here with the running download in it.
  auto second = call("update_download");
  // The second call succeeds at once with the snapshot, showing the first download active with its
  // full total.
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.value["download"]["active"].get<bool>());
  EXPECT_EQ(second.value["download"]["total"], 1 << 20);
  // Waits for the first download, which ends when the time limit runs out.
  auto done = first.get();
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(detail(done.value), "download_failed (read:timed out)");
  // The timed-out download leaves nothing behind.
  EXPECT_TRUE(update_files().empty());

  // Once it ended, a download is accepted again.
  serve(pkg);
  // Served without trickling, the same 1 MiB finishes within the 1.5 s limit.
  EXPECT_EQ(detail(download()), "none");
}

}  // namespace
}  // namespace sorvane::update
