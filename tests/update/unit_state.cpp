// The breadcrumb and the verdict at start, the install form (path rules and dpkg's files in
// fixture admin folders), and the UpdateSession with its command bodies and snapshot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"
#include "update/breadcrumb.hpp"
#include "update/install_form.hpp"
#include "update/prefs.hpp"
#include "update/state.hpp"
#include "util/text.hpp"

namespace sorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ForensicCapture;
using testing::read_all;
using testing::TempDir;
using testing::write_all;
using K = InstallForm::Kind;

// ---- breadcrumb

TEST(Breadcrumb, WrittenFormHasFourKeysWithoutDetail) {
  TempDir dir;
  // A breadcrumb with no detail is written as exactly four keys in the order from, to, kind,
  // started_at. The expected text has two-space indentation and no final newline. Reading the
  // folder back must give a struct equal to the one written, so nothing is lost either way.
  Breadcrumb b{"0.3.119", "0.3.120", PackageKind::portable, "2025-03-01T09:05:07Z", std::nullopt};
  ASSERT_TRUE(write_breadcrumb(dir / "new", b).is_ok());
  EXPECT_EQ(read_all(dir / "new" / "update-pending.json"),
            "{\n  \"from\": \"0.3.119\",\n  \"to\": \"0.3.120\",\n  \"kind\": \"portable\",\n"
            "  \"started_at\": \"2025-03-01T09:05:07Z\"\n}");
  EXPECT_EQ(read_breadcrumb(dir / "new"), b);
}

TEST(Breadcrumb, VerdictAtStart) {
  struct Row {
    const char* why;
    std::string file;
    std::optional<UpdatePending> want;
    std::string log;  // empty: no line
  };
  // The verdict is "completed" only when the breadcrumb's "to" equals the running version
  // "0.3.119" byte for byte; "0.3.119 " with a trailing blank is not_completed. A completed
  // verdict drops the detail, though the log line still shows it. An unknown key such as "x" is
  // tolerated and a null detail counts as none. A kind outside msi and portable, a missing
  // started_at, a non-string to or detail, a repeated key or truncated JSON gives no verdict at
  // all.
  const std::vector<Row> rows = {
      {"landed, detail dropped",
       R"({"from":"0.3.118","to":"0.3.119","kind":"msi","started_at":"S","detail":"installer_refused:1602"})",
       UpdatePending{"completed", "0.3.118", "0.3.119", std::nullopt},
       "[update] breadcrumb found: 0.3.118 → 0.3.119 (installer_refused:1602), verdict completed"},
      {"not landed, no detail", R"({"kind":"portable","to":"0.3.120","from":"0.3.119","started_at":"S"})",
       UpdatePending{"not_completed", "0.3.119", "0.3.120", std::nullopt},
       "[update] breadcrumb found: 0.3.119 → 0.3.120 (no mover detail), verdict not_completed"},
      {"not landed, detail kept",
       R"({"from":"a","to":"0.3.120","kind":"portable","started_at":"S","detail":"swap:busy","x":[1]})",
       UpdatePending{"not_completed", "a", "0.3.120", "swap:busy"},
       "[update] breadcrumb found: a → 0.3.120 (swap:busy), verdict not_completed"},
      {"trailing blank", R"({"from":"a","to":"0.3.119 ","kind":"msi","started_at":"S","detail":null})",
       UpdatePending{"not_completed", "a", "0.3.119 ", std::nullopt}, "verdict not_completed"},
      {"kind zip", R"({"from":"a","to":"0.3.119","kind":"zip","started_at":"S"})", std::nullopt, ""},
      {"no started_at", R"({"from":"a","to":"0.3.119","kind":"msi"})", std::nullopt, ""},
      {"to is a number", R"({"from":"a","to":0,"kind":"msi","started_at":"S"})", std::nullopt, ""},
      {"detail a number", R"({"from":"a","to":"b","kind":"msi","started_at":"S","detail":1})", std::nullopt, ""},
      {"duplicate key", R"({"from":"a","to":"b","to":"0.3.119","kind":"msi","started_at":"S"})", std::nullopt, ""},
      {"corrupt", "{\"from\":\"a\",\"to", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    TempDir dir;
    write_all(dir / "update-pending.json", row.file);
    ForensicCapture log;
    EXPECT_EQ(breadcrumb_verdict(dir.path(), "0.3.119"), row.want) << row.why;
    // A verdict consumes the breadcrumb: the file is removed and exactly one "breadcrumb found"
    // line holds row.log. The trailing-blank row only checks its tail, "verdict not_completed".
    if (row.want) {
      EXPECT_FALSE(fs::exists(dir / "update-pending.json")) << row.why;
      ASSERT_EQ(log.matching("breadcrumb found").size(), 1u) << row.why;
      EXPECT_NE(log.matching("breadcrumb found")[0].find(row.log), std::string::npos) << row.why;
    } else {
      // When no verdict is given, the file must keep its exact bytes and nothing may be logged.
      EXPECT_EQ(read_all(dir / "update-pending.json"), row.file) << "left alone: " << row.why;
      EXPECT_TRUE(log.lines().empty()) << row.why;
    }
  }
  // A folder with no breadcrumb gives no verdict.
  TempDir empty;
  EXPECT_EQ(breadcrumb_verdict(empty.path(), "0.3.119"), std::nullopt);
}

TEST(Breadcrumb, ALinkInItsPlaceIsIgnored) {
  TempDir dir;
  const std::string other = R"({"from":"a","to":"0.3.119","kind":"msi","started_at":"S"})";
  write_all(dir / "other.json", other);
  // The breadcrumb's name is a symbolic link to a file whose content would parse.
  fs::create_symlink(dir / "other.json", dir / "update-pending.json");
  // Reading through the link gives nothing. Writing fails rather than following the link, so the
  // link's target keeps its bytes.
  EXPECT_EQ(read_breadcrumb(dir.path()), std::nullopt);
  EXPECT_TRUE(write_breadcrumb(dir.path(), Breadcrumb{"x", "y", PackageKind::msi, "S", {}}).is_err());
  EXPECT_EQ(read_all(dir / "other.json"), other);
}

TEST(Breadcrumb, Annotate) {
  TempDir dir;
  Breadcrumb b{"0.3.119", "0.3.120", PackageKind::msi, "S", "first"};
  ASSERT_TRUE(write_breadcrumb(dir.path(), b).is_ok());
  const std::string before = read_all(dir / "update-pending.json");
  // Annotation only applies when the given version matches the breadcrumb's "to". "0.3.121"
  // against "0.3.120" must leave the file byte-identical.
  annotate_breadcrumb("0.3.121", dir.path(), "other version");
  EXPECT_EQ(read_all(dir / "update-pending.json"), before);
  annotate_breadcrumb("0.3.120", dir.path(), "installer_refused:1602");
  EXPECT_EQ(read_breadcrumb(dir.path())->detail, "installer_refused:1602");

  TempDir none;
  ForensicCapture log;
  // With no breadcrumb, annotating logs one line naming the detail and must not create a file.
  annotate_breadcrumb("0.3.120", none.path(), "not_relaunched:missing_exe:0");
  EXPECT_TRUE(log.contains(
      "[update] helper has no breadcrumb to annotate (detail was: not_relaunched:missing_exe:0)"));
  EXPECT_FALSE(fs::exists(none / "update-pending.json"));
}

// ---- install form

TEST(InstallForm, ClassifyTable) {
  const std::vector<fs::path> opt = {"/opt/sorvane"};
  struct Row {
    const char* exe;
    std::vector<fs::path> locations;
    InstallForm want;
  };
  // Classification takes the first matching rule. "target/release", "build/Target/Debug" and
  // "Publish" mark a development run, but "debug/target" does not. The dev rule holds even when a
  // location is listed. The msi kind needs the executable sorvane-desktop directly inside a listed
  // location, matched case-insensitively, and reports the listed spelling. A location with a
  // trailing blank, the executable's own path or an empty path matches nothing. The portable kind
  // needs a file named sorvane, in any case, inside Sorvane-portable.
  const std::vector<Row> rows = {
      {"/home/u/src/build/Target/Debug/anything", {}, {K::dev, {}}},
      {"/home/u/src/target/release/sorvane", opt, {K::dev, {}}},
      {"/home/u/src/debug/target/sorvane", {}, {K::portable, {}}},
      {"/home/u/Publish/sorvane-desktop", opt, {K::dev, {}}},
      {"/opt/sorvane/sorvane-desktop", opt, {K::msi, "/opt/sorvane"}},
      {"/opt/Sorvane/Sorvane-Desktop", opt, {K::msi, "/opt/sorvane"}},
      {"/opt/sorvane/sorvane-desktop", {}, {K::unknown, {}}},
      {"/opt/sorvane/sorvane-desktop", {"/srv", "/opt/sorvane"}, {K::msi, "/opt/sorvane"}},
      {"/opt/sorvane/sorvane-desktop", {"/opt/sorvane "}, {K::unknown, {}}},
      {"/opt/sorvane/sorvane-desktop", {"/opt/sorvane/sorvane-desktop"}, {K::unknown, {}}},
      {"/opt/sorvane/sorvane-desktop", {""}, {K::unknown, {}}},
      {"/home/u/Sorvane-portable/sorvane", opt, {K::portable, {}}},
      {"/home/u/Sorvane-portable/SORVANE", {}, {K::portable, {}}},
      {"/opt/sorvane/bin/sorvane", opt, {K::unknown, {}}},
      {"/home/u/Sorvane-portable/my-sorvane", {}, {K::unknown, {}}},
      {"/home/u/dir/", {}, {K::unknown, {}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify_install_form(row.exe, row.locations), row.want) << row.exe;
  }
  // path_within is strict and compares whole components. A path is not within itself, and
  // "/opt/sorv" does not contain "/opt/sorvane/a" despite the string prefix.
  EXPECT_FALSE(path_within("/opt/sorvane", "/opt/sorvane"));
  EXPECT_TRUE(path_within("/opt/sorvane", "/opt/sorvane/a/b"));
  EXPECT_FALSE(path_within("/opt/sorv", "/opt/sorvane/a"));
}

struct AdminDir {
  TempDir dir;
  explicit AdminDir(const std::string& status, std::optional<std::string> list,
                    const std::string& list_name = "sorvane.list") {
    fs::create_directories(dir / "info");
    write_all(dir / "status", status);
    if (list) write_all(dir.path() / "info" / list_name, *list);
  }
};

const std::string kOther = "Package: libfoo\nStatus: install ok installed\nVersion: 1\n\n";
// kOurs ends without a blank line, so rows that put another stanza after it add the separating
// "\n" themselves.
const std::string kOurs = "Package: sorvane\nStatus: install ok installed\nArchitecture: amd64\nVersion: 0.3.119\n";
// The list names the executable /opt/sorvane/sorvane-desktop, whose parent folder is the location
// expected back.
const std::string kList = "/.\n/opt\n/opt/sorvane\n/opt/sorvane/sorvane-desktop\n/opt/sorvane/ui/index.html\n";

TEST(InstallForm, DpkgAdminFolders) {
  struct Row {
    const char* why;
    std::string status;
    std::optional<std::string> list;
    std::string list_name;
    std::vector<fs::path> want;
  };
  // A location is the parent of a listed path ending in /sorvane-desktop. It is only reported when
  // the status stanza for exactly "sorvane" reads "install ok installed". "sorvane-extras",
  // config-files-only and a missing stanza give nothing. The list may carry an architecture
  // suffix, and a doubled slash before the file name collapses, giving "/srv/s".
  const std::vector<Row> rows = {
      {"installed", kOther + kOurs, kList, "sorvane.list", {"/opt/sorvane"}},
      {"multiarch list", kOurs + "\n" + kOther, kList, "sorvane:amd64.list", {"/opt/sorvane"}},
      {"not installed (no list)", kOther + kOurs, std::nullopt, "sorvane.list", {}},
      {"config files only",
       "Package: sorvane\nStatus: deinstall ok config-files\n\n" + kOther, kList, "sorvane.list", {}},
      {"another package's status", "Package: sorvane-extras\nStatus: install ok installed\n\n", kList,
       "sorvane.list", {}},
      {"no status stanza", kOther, kList, "sorvane.list", {}},
      {"list without the executable", kOurs, std::string("/opt/sorvane\n/opt/sorvane/sorvane\n"),
       "sorvane.list", {}},
      {"trailing slashes", kOurs, std::string("/srv/s//sorvane-desktop\n"), "sorvane.list", {"/srv/s"}},
  };
  for (const auto& row : rows) {
    AdminDir admin(row.status, row.list, row.list_name);
    EXPECT_EQ(installed_locations(admin.dir.path()), row.want) << row.why;
  }
  TempDir missing;
  // A missing admin folder yields an empty list rather than an error.
  EXPECT_TRUE(installed_locations(missing / "nope").empty());
}

TEST(InstallForm, StatusIsReadOnlyForAListedPackage) {
  // The status file is a FIFO nobody writes: opening it would block, so an answer at all proves
  // that it was not opened.
  TempDir dir;
  fs::create_directories(dir / "info");
  ASSERT_EQ(::mkfifo((dir / "status").c_str(), 0600), 0);
  // The call runs on its own thread so a blocked open can be detected with a timeout instead of
  // hanging the test.
  auto answer = std::async(std::launch::async, [&] { return installed_locations(dir.path()); });
  bool answered = answer.wait_for(5s) == std::future_status::ready;
  if (!answered) {
    // Opening the write end releases a reader stuck in open. That lets the future finish, since
    // the future returned by std::async waits for its task when destroyed.
    int fd = ::open((dir / "status").c_str(), O_WRONLY);  // unblock the reader
    ::close(fd);
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(answer.get().empty());

  // A status file of many megabytes with our stanza last is read once it is needed.
  std::string big;
  // 20u << 20 is 20,971,520 bytes. Each stanza is about 257 bytes, so roughly 81,600 stanzas come
  // before ours and no size cap below that may cut it off.
  for (int i = 0; big.size() < 20u << 20; ++i) {
    big += "Package: pkg" + std::to_string(i) + "\nStatus: install ok installed\nDescription: " +
           std::string(200, 'd') + "\n\n";
  }
  AdminDir admin(big + kOurs, kList);
  EXPECT_EQ(installed_locations(admin.dir.path()), std::vector<fs::path>{"/opt/sorvane"});
}

TEST(InstallForm, DetectionOfARunningCopy) {
  AdminDir admin(kOurs, kList);
  EXPECT_EQ(install_form(fs::path("/opt/sorvane/sorvane-desktop"), admin.dir.path()),
            (InstallForm{K::msi, "/opt/sorvane"}));
  // With no executable path known, the form is unknown even though the admin folder lists a
  // location.
  EXPECT_EQ(install_form(std::nullopt, admin.dir.path()).kind, K::unknown);
  // A copy run from a CMake build folder is a development run.
  TempDir build;
  // An empty CMakeCache.txt beside the executable is enough to mark a development run.
  write_all(build / "CMakeCache.txt", "");
  EXPECT_EQ(install_form(build / "sorvane", admin.dir.path()).kind, K::dev);
  EXPECT_EQ(install_form(fs::path("/home/u/Sorvane-portable/sorvane"), admin.dir.path()).kind,
            K::portable);
  // This test binary lives in a build folder too.
  EXPECT_FALSE(current_exe_dir().empty());
  // The test binary itself is named update_unit.
  EXPECT_EQ(current_exe_path()->filename(), "update_unit");
}

// ---- session and commands

struct Fixture {
  TempDir app;
  InstallForm form{K::portable, {}};
  std::optional<fs::path> exe = fs::path("/home/u/Sorvane-portable/sorvane");
  std::shared_ptr<UpdateSession> session;
  // The environment hooks read the fixture's members through this on each call. Later changes to
  // form or exe are therefore seen by the session, and the fixture must outlive it.
  explicit Fixture(std::optional<UpdatePending> pending = std::nullopt) {
    UpdateEnv env;
    // The data folder is "<temp>/Sorvane", which does not exist until something writes there.
    env.app_dir = [this] { return app.path() / "Sorvane"; };
    env.form = [this] { return form; };
    env.exe_path = [this] { return exe; };
    session = new_update_session(std::move(pending), std::move(env));
  }
};

TEST(UpdateSessionState, FreshSnapshot) {
  Fixture f;
  // The key order is fixed. A fresh session has auto_check on, no plan, failure, download or
  // verified package, and an inactive download at 0 of 0.
  EXPECT_EQ(update_snapshot(*f.session).to_json().dump(),
            R"({"current_version":"0.3.119","form":"portable","auto_check":true,)"
            R"("last_success_check":null,"checking":false,"plan":null,"latest":null,)"
            R"("notes_url":null,"manual_reason":null,"failure":null,)"
            R"("download":{"active":false,"received":0,"total":0},"verified_filename":null,)"
            R"("verified_sha256":null,"verified_size":null,"can_swap_in_place":null,"pending":null})");
}

TEST(UpdateSessionState, PlansFailuresAndThePackage) {
  Fixture f(UpdatePending{"not_completed", "0.3.118", "0.3.119", "swap:busy"});
  {
    // The braces end the lock guard before the snapshot is read below.
    auto s = f.session->lock();
    PlanManualOnly manual;
    manual.notes_url = "https://example.org/n";
    // The offered kinds are set here, but the snapshot shows only the kind tag as manual_reason.
    manual.reason = PlanError{PlanError::Kind::no_fetchable_kind, {"deb", "portable-zip"}};
    manual.latest = AppVersion{0, 3, 120};
    s->plan = manual;
    s->can_swap_in_place = false;
    s->failure = UpdateError::with_text(UpdateErrorCode::unreachable, "timeout");
    s->verified = VerifiedPackage{fs::path("/tmp/dl") / std::string("pkg\xed\xa0\x80.zip"), "portable-zip",
                                  std::string(64, 'a'), 77};
  }
  auto j = update_snapshot(*f.session).to_json();
  EXPECT_EQ(j["plan"], "manual_only");
  EXPECT_EQ(j["latest"], "0.3.120");
  EXPECT_EQ(j["notes_url"], "https://example.org/n");
  EXPECT_EQ(j["manual_reason"], "no_fetchable_kind");
  // The failure's detail joins the code's text with the given text in parentheses, and unreachable
  // is not blocking.
  EXPECT_EQ(j["failure"].dump(), R"j({"tag":"unreachable","detail":"unreachable (timeout)","blocking":false})j");
  // An encoded surrogate is no valid name text: it shows as U+FFFD.
  const std::string shown = j["verified_filename"].get<std::string>();
  EXPECT_EQ(shown.rfind("pkg\xEF\xBF\xBD", 0), 0u) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), ".zip");
  EXPECT_TRUE(util::is_valid_utf8(shown));
  EXPECT_EQ(j["verified_size"], 77);
  EXPECT_EQ(j["can_swap_in_place"], false);
  EXPECT_EQ(j["pending"].dump(),
            R"({"outcome":"not_completed","from":"0.3.118","to":"0.3.119","detail":"swap:busy"})");
  EXPECT_EQ(PlanError({PlanError::Kind::no_fetchable_kind, {"portable-zip"}}).debug(),
            R"(NoFetchableKind { offered: ["portable-zip"] })");

  // Once the plan is up to date, latest and manual_reason both go null; they come from the manual
  // plan only.
  f.session->lock()->plan = PlanUpToDate{AppVersion{0, 3, 119}};
  j = update_snapshot(*f.session).to_json();
  EXPECT_EQ(j["plan"], "up_to_date");
  EXPECT_TRUE(j["latest"].is_null());
  EXPECT_TRUE(j["manual_reason"].is_null());

  // Dismissing clears the verdict; a second dismissal answers the same snapshot.
  auto once = update_dismiss_pending(*f.session).to_json();
  EXPECT_TRUE(once["pending"].is_null());
  EXPECT_EQ(update_dismiss_pending(*f.session).to_json(), once);
}

TEST(UpdateSessionState, AutoCheckSwitch) {
  Fixture f;
  EXPECT_EQ(update_set_auto_check(*f.session, false).auto_check, false);
  // The switch is persisted to the prefs file in the data folder, not only held in the session.
  EXPECT_EQ(read_update_prefs(f.app / "Sorvane").auto_check, false);
  EXPECT_EQ(update_set_auto_check(*f.session, true).auto_check, true);

  // A regular file where the folder should be: the write fails, one line, the stored value shows.
  Fixture blocked;
  // A regular file where the data folder should be makes the prefs write fail.
  write_all(blocked.app / "Sorvane", "not a folder");
  ForensicCapture log;
  // On a failed write the returned state keeps the stored value, true, not the requested one.
  EXPECT_EQ(update_set_auto_check(*blocked.session, false).auto_check, true);
  auto lines = log.matching("could not persist auto_check");
  ASSERT_EQ(lines.size(), 1u);
  // The error text depends on which call fails first, so both messages are accepted.
  EXPECT_TRUE(lines[0] == "[update] could not persist auto_check: entity already exists" ||
              lines[0] == "[update] could not persist auto_check: not a directory")
      << lines[0];
}

TEST(UpdateSessionState, StateCommandLogsFormAndExe) {
  Fixture f;
  ForensicCapture log;
  (void)update_state(*f.session);
  EXPECT_TRUE(log.contains("[update] state → form=portable exe=/home/u/Sorvane-portable/sorvane"));
  // Changing the fixture's members changes what the session's hooks return on the next call.
  f.exe.reset();
  f.form = InstallForm{K::unknown, {}};
  (void)update_state(*f.session);
  // A missing executable path is logged as "(unreadable)".
  EXPECT_TRUE(log.contains("[update] state → form=unknown exe=(unreadable)"));
}

TEST(UpdateSessionState, ProgressIsThrottledTo120ms) {
  testing::SimClock clock;
  // last starts at clock time 0, so emissions are measured from there.
  auto last = clock.now();
  std::vector<std::uint64_t> emitted;
  EmitToPages emit = [&](const std::string& event, const util::OrderedJson& payload) {
    EXPECT_EQ(event, "update:state");
    EXPECT_FALSE(payload.contains("current_version"));
    emitted.push_back(payload["progress"]["received"].get<std::uint64_t>());
  };
  // Traced: 50 and 100 are under 120 ms from time 0 and are skipped. At 130, 130 ms have passed,
  // so it is sent and last becomes 130. At 200 only 70 ms have passed. At 250 exactly 120 have
  // passed, so the bound is inclusive.
  for (int at : {50, 100, 130, 200, 250}) {
    // Each sleep reaches the listed absolute time, not a step of that size.
    clock.sleep_for(std::chrono::milliseconds(at) - clock.elapsed());
    emit_download_progress(last, clock, emit, static_cast<std::uint64_t>(at), 1000);
  }
  EXPECT_EQ(emitted, (std::vector<std::uint64_t>{130, 250}));
  // An emitter that throws is ignored.
  clock.sleep_for(200ms);
  // At 450 ms, 200 ms after the last send, the emitter is really called. Its exception must not
  // escape emit_download_progress.
  emit_download_progress(last, clock, [](const std::string&, const util::OrderedJson&) { throw 1; }, 1, 1);
}

}  // namespace
}  // namespace sorvane::update
