// Autostart, external links and the web-view storage carry-over, on temporary folders: the XDG
// entry and its Exec quoting, the autostart commands' step tables, the URL gate as a table, and
// the carry's outcomes including links and FIFOs that must not be followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge/args.hpp"
#include "forensic/app_dirs.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "shell/external_open.hpp"
#include "shell/ui_text.hpp"
#include "shell/webview_profile.hpp"
#include "support/test_env.hpp"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// ---- autostart

struct XdgFixture {
  TempDir dir;
  // The members are initialised in declaration order, so XDG_CONFIG_HOME is already set when the
  // facility below works out its entry path.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  // The folder name with a blank forces the Exec value to quote the executable path.
  fs::path exe = dir.path() / "bin dir" / "sorvane";
  platform::XdgAutostart facility{platform::autostart_entry_path(std::nullopt), "Sorvane",
                                  platform::desktop_exec_value(exe.string(), {"--sorvane-autostart"})};
  // The store reads and writes the Exec value through the same facility, so the read-back after a
  // write sees what was just written.
  shell::RunValueStore store{[this] { return facility.read_exec(); }, [this] { return facility.open_for_write(); },
                             [this](const std::string& v) { return facility.write_exec(v); }};
  shell::ExeText exe_text = [this]() -> util::Result<std::string, std::string> { return util::Ok(exe.string()); };
  XdgFixture() {
    // The executable has to exist so that registered_exe_exists comes out true.
    fs::create_directories(exe.parent_path());
    testing::write_all(exe, "#!/bin/sh\n");
  }
};

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  XdgFixture f;
  EXPECT_EQ(platform::autostart_entry_path(std::nullopt), f.dir.path() / "config" / "autostart" / "sorvane.desktop");
  // A tag is appended to the entry's file name after a '-'.
  EXPECT_EQ(platform::autostart_entry_path(std::string("red")).filename(), "sorvane-red.desktop");

  auto on = shell::autostart_set(true, f.facility, f.store, f.exe_text);
  ASSERT_TRUE(on.is_ok()) << on.error();
  EXPECT_TRUE(on.value().enabled);
  EXPECT_EQ(on.value().exe_path, f.exe.string());
  // The executable path is wrapped in double quotes because it contains a blank, and the flag
  // follows unquoted.
  std::string want = "\"" + f.exe.string() + "\" --sorvane-autostart";
  EXPECT_EQ(on.value().registered_cmd, want);
  EXPECT_EQ(on.value().registered_exe_exists, true);
  std::string entry = testing::read_all(f.facility.entry());
  EXPECT_NE(entry.find("Exec=" + want + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  // The status JSON has exactly these four keys, and dumping uses util::Json's own escaping of the
  // two paths.
  EXPECT_EQ(shell::autostart_status_json(on.value()).dump(),
            "{\"enabled\":true,\"exe_path\":" + util::Json(f.exe.string()).dump() +
                ",\"registered_cmd\":" + util::Json(want).dump() + ",\"registered_exe_exists\":true}");

  // Disabling removes the entry file, and the status then has no registered command and no
  // executable check.
  auto off = shell::autostart_set(false, f.facility, f.store, f.exe_text);
  ASSERT_TRUE(off.is_ok()) << off.error();
  EXPECT_FALSE(off.value().enabled);
  EXPECT_FALSE(off.value().registered_cmd);
  EXPECT_FALSE(off.value().registered_exe_exists);
  EXPECT_FALSE(fs::exists(f.facility.entry()));
}

TEST(Autostart, ExecQuotingKeepsEveryPathCharacterInert) {
  // Characters a session would otherwise read as field codes, variables or quote ends.
  std::string exe = "/opt/we\"ird $HOME `x` 100% \\dir/sorvane";
  std::string value = platform::desktop_exec_value(exe, {"--sorvane-autostart"});
  // A double quote, '$', '`' and '\' each get a backslash in front, and '%' is doubled. The result
  // also reads back to the original path.
  EXPECT_EQ(value, "\"/opt/we\\\"ird \\$HOME \\`x\\` 100%% \\\\dir/sorvane\" --sorvane-autostart");
  EXPECT_EQ(shell::registered_exe_of(value), exe);
  // The key file's own escaping round-trips.
  EXPECT_EQ(platform::desktop_string_unescape(platform::desktop_string_escape(value)), value);
  EXPECT_EQ(platform::desktop_string_unescape("a\\"), std::nullopt);
}

TEST(Autostart, RegisteredExecutableIsReadFromTheCommand) {
  struct Case {
    // The executable is what remains after trimming the outer blanks and removing a trailing
    // --sorvane-autostart and the surrounding quotes. An unterminated quote only loses its opening
    // quote, a different flag is kept, and the flag alone leaves nothing.
    std::string cmd, exe;
  } cases[] = {
      {"/usr/bin/my app --sorvane-autostart", "/usr/bin/my app"},
      {"  \"/opt/s s/sorvane\" --sorvane-autostart  ", "/opt/s s/sorvane"},
      {"\"/opt/unterminated --sorvane-autostart", "/opt/unterminated --sorvane-autostart"},
      {"/usr/bin/sorvane --other", "/usr/bin/sorvane --other"},
      {"--sorvane-autostart", ""},
      {"x --sorvane-autostart", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::registered_exe_of(c.cmd), c.exe) << c.cmd;
}

TEST(Autostart, SessionSwitchOffAndRewritesAreReported) {
  XdgFixture f;
  // The session's startup manager switched the entry off: the re-check reports it.
  struct SwitchedOff : platform::Autostart {
    platform::XdgAutostart& real;
    explicit SwitchedOff(platform::XdgAutostart& r) : real(r) {}
    platform::ShellStatus enable() override { return real.enable(); }
    platform::ShellStatus disable() override { return util::ok(); }
    platform::ShellResult<bool> is_enabled() override { return util::Ok(false); }
  } off(f.facility);
  auto r = shell::autostart_set(true, off, f.store, f.exe_text);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), shell::ui_text_current(shell::kTextAutostartReportedDisabled));
  // The failed re-check does not remove the entry that enable wrote.
  EXPECT_TRUE(fs::exists(f.facility.entry())) << "nothing is undone";

  // Another tool rewrites the command between the write and the read-back.
  shell::RunValueStore rewritten = f.store;
  // The read-back returns a command other than the one written, and the error must quote what it
  // found.
  rewritten.read = [] { return std::optional<std::string>("/elsewhere --sorvane-autostart"); };
  r = shell::autostart_set(true, f.facility, rewritten, f.exe_text);
  ASSERT_TRUE(r.is_err());
  EXPECT_NE(r.error().find("/elsewhere --sorvane-autostart"), std::string::npos) << r.error();

  // A removal the system does not take.
  struct StillOn : SwitchedOff {
    using SwitchedOff::SwitchedOff;
    // Disable does nothing while is_enabled still says true, so disabling must fail with the
    // still-enabled text.
    platform::ShellResult<bool> is_enabled() override { return util::Ok(true); }
  } still(f.facility);
  r = shell::autostart_set(false, still, f.store, f.exe_text);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), shell::ui_text_current(shell::kTextAutostartStillEnabled));

  // Hidden=true written by a session manager reads as disabled.
  ASSERT_TRUE(f.facility.enable().is_ok());
  // Appending Hidden=true to a valid entry is enough to make is_enabled read false.
  testing::write_all(f.facility.entry(), testing::read_all(f.facility.entry()) + "Hidden=true\n");
  EXPECT_EQ(f.facility.is_enabled().value(), false);
}

// ---- external links

TEST(ExternalOpen, UrlGateTable) {
  struct Case {
    std::string url;
    bool pass;
  } cases[] = {
      {"https://example.com/path?q=1#f", true},
      {"HTTPS://Example.COM", true},
      {"https://host/a@b", true},
      {"https://host/<x>|%20", true},
      {"https://host;rm", true},
      {"https://", false},
      {"https:///x", false},
      {"https://user@host/", false},
      {"http://example.com", false},
      {"https://host/" + std::string(2049 - 13, 'a'), false},
      {"https://host/" + std::string(2048 - 13, 'a'), true},
      {"https://hóst/", false},
      {"https://host/a b", false},
      {"https://host/a\tb", false},
      {"https://host/a\\b", false},
      {"https://host/\"", false},
      {"https://host/'", false},
      {"https://host/`", false},
      {"https://host/\x7f", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_plain_https_url(c.url), c.pass) << c.url;
  EXPECT_EQ(shell::url_authority("https://a.b:8443/x?y"), "a.b:8443");
  EXPECT_EQ(shell::url_authority("https:/"), "");
}

TEST(ExternalOpen, OnlyGatedAddressesReachTheOpener) {
  std::vector<std::string> opened;
  shell::ShellOpenFn ok = [&](const std::string& t) -> util::Status<std::string> {
    opened.push_back(t);
    return util::ok();
  };
  // A refused address never reaches the opener function.
  EXPECT_EQ(shell::open_external_url("http://x", ok).error(), "refused: not a plain https:// URL");
  EXPECT_TRUE(shell::open_external_url("HTTPS://x.org/a", ok).is_ok());
  // An address that passes is handed on unchanged, with its letter case kept.
  EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://x.org/a"}));
  shell::ShellOpenFn failing = [](const std::string&) -> util::Status<std::string> {
    return util::Err(std::string("no handler"));
  };
  // An opener failure is passed back with a shell_open: prefix.
  EXPECT_EQ(shell::open_external_url("https://x.org", failing).error(), "shell_open:no handler");
}

TEST(ExternalOpen, LogFolderThatIsGoneGivesItsText) {
  TempDir dir;
  // The log file path points into a folder that does not exist yet.
  ScopedEnv log("SORVANE_FORENSIC_PATH", (dir.path() / "gone" / "window-forensics.log").string());
  shell::ShellOpenFn ok = [](const std::string&) -> util::Status<std::string> { return util::ok(); };
  // The error is a fixed text followed by the folder of the log file, not the log file itself.
  EXPECT_EQ(shell::open_log_directory(ok).error(), "日志目录不存在或无法访问：" + (dir.path() / "gone").string());
  fs::create_directories(dir.path() / "gone");
  // Once the folder exists, the opener is called and the result is true.
  EXPECT_EQ(shell::open_log_directory(ok).value(), true);
}

// ---- web-view storage carry-over

TEST(WebviewCarry, Outcomes) {
  using namespace shell;
  // Without a local app data root there is nothing to carry.
  EXPECT_TRUE(std::holds_alternative<NoLocalAppData>(carry_legacy_local_storage(std::nullopt)));
  EXPECT_EQ(carry_outcome_text(NoLocalAppData{}), "no %LOCALAPPDATA% — nothing to carry");

  TempDir dir;
  // A root without the legacy profile leaves the current storage folder uncreated.
  EXPECT_TRUE(std::holds_alternative<NoLegacyProfile>(carry_legacy_local_storage(dir.path())));
  EXPECT_FALSE(fs::exists(local_storage_dir(dir.path(), kCurrentIdentifier)));

  fs::path legacy = local_storage_dir(dir.path(), kLegacyIdentifier);
  fs::create_directories(legacy / "sub");
  testing::write_all(legacy / "sub" / "LOCK", "l");
  testing::write_all(legacy / "sub" / "LOG", "l");
  testing::write_all(legacy / "sub" / "lock", "abc");
  // Only sub/lock (3 bytes) and top.sqlite (5 bytes) should be carried. The LOCK and LOG files are
  // skipped, and the check for them is case-sensitive, so lowercase "lock" is copied.
  testing::write_all(legacy / "top.sqlite", "12345");
  // Neither a link nor a FIFO may be followed: the copy would read outside files or hang.
  testing::write_all(dir.path() / "outside", "secret");
  fs::create_symlink(dir.path() / "outside", legacy / "link");
  ASSERT_EQ(::mkfifo((legacy / "fifo").c_str(), 0600), 0);

  // 2 files and 3 + 5 = 8 bytes. symlink_status is used below so that a copied link would be seen
  // even if its target were missing.
  auto out = carry_legacy_local_storage(dir.path());
  ASSERT_TRUE(std::holds_alternative<Carried>(out)) << carry_outcome_text(out);
  EXPECT_EQ(std::get<Carried>(out).files, 2u);
  EXPECT_EQ(std::get<Carried>(out).bytes, 8u);
  fs::path current = local_storage_dir(dir.path(), kCurrentIdentifier);
  EXPECT_EQ(testing::read_all(current / "sub" / "lock"), "abc");
  EXPECT_FALSE(fs::exists(current / "sub" / "LOCK"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(current / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(current / "fifo")));
  EXPECT_TRUE(fs::exists(legacy / "sub" / "LOCK")) << "the legacy folder is left as it was";
  EXPECT_EQ(carry_outcome_text(out),
            "carried 2 file(s) / 8 byte(s) of localStorage from cloud.sorvane.desktop to app.sorvane.windows "
            "(legacy directory left intact)");

  // From now on the destination exists, even empty.
  EXPECT_TRUE(std::holds_alternative<AlreadyPresent>(carry_legacy_local_storage(dir.path())));
  fs::remove_all(current);
  fs::create_directories(current);
  EXPECT_TRUE(std::holds_alternative<AlreadyPresent>(carry_legacy_local_storage(dir.path())));
}

// The carry lands where the web views read their storage (below local_app_dir), also when
// XDG_DATA_HOME holds a relative path, which the folder rules ignore.
TEST(WebviewCarry, CarriesIntoTheFolderTheWebViewsUse) {
  using namespace shell;
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // An unset XDG_DATA_HOME and a relative one must both lead to the same root below
  // HOME/.local/share.
  for (std::optional<std::string> data : {std::optional<std::string>(), std::optional<std::string>("relative/data")}) {
    ScopedEnv x("XDG_DATA_HOME", data);
    fs::path root = forensic::local_app_dir();
    ASSERT_EQ(root, home.path() / ".local" / "share" / "Sorvane");
    // Removing the webview folder gives each pass a fresh start; otherwise the second pass would
    // find the destination present and carry nothing.
    fs::remove_all(root / "webview");
    fs::path legacy = local_storage_dir(root, kLegacyIdentifier);
    fs::create_directories(legacy);
    testing::write_all(legacy / "prefs", "theme");

    auto out = prepare_webview_profile();
    ASSERT_TRUE(std::holds_alternative<Carried>(out)) << carry_outcome_text(out);
    EXPECT_EQ(testing::read_all(root / "webview" / std::string(kCurrentIdentifier) / "prefs"), "theme");
    // A relative XDG_DATA_HOME must not create folders under the working directory.
    EXPECT_FALSE(fs::exists("relative")) << "nothing is made relative to the working folder";
  }
}

TEST(WebviewCarry, ACopyThatCannotWriteFails) {
  using namespace shell;
  TempDir dir;
  fs::path legacy = local_storage_dir(dir.path(), kLegacyIdentifier);
  fs::create_directories(legacy);
  testing::write_all(legacy / "a", "x");
  // The destination's parent is a regular file: creating the folder fails (even as root).
  fs::create_directories(dir.path() / "webview");
  // A regular file stands where the destination's parent folder would be, so creating the
  // destination fails whatever the permissions.
  testing::write_all(dir.path() / "webview" / (std::string(kCurrentIdentifier) + "-parent"), "");
  std::uint64_t files = 0, bytes = 0;
  // files and bytes are counters passed by reference, and a copy that fails at once must leave the
  // file counter at zero.
  auto r = copy_dir_recursive(legacy, dir.path() / "webview" / (std::string(kCurrentIdentifier) + "-parent") / "x",
                              files, bytes);
  EXPECT_TRUE(r.is_err());
  EXPECT_EQ(files, 0u);
}

// ---- the pages' scheme

TEST(PageScheme, AddressesMapIntoThePagesFolderOnly) {
  using platform::linux_backend::resolve_page_path;
  fs::path root = "/srv/ui";
  struct Case {
    std::string uri;
    // Only the sorvane scheme with host app maps to a file. "/" maps to index.html, and the query
    // and fragment are dropped. Percent escapes are decoded before the check, so encoded "..", a
    // raw "..", a backslash or a bad escape all give nullopt.
    std::optional<fs::path> file;
  } cases[] = {
      {"sorvane://app/", root / "index.html"},
      {"sorvane://app/index.html?x=1#y", root / "index.html"},
      {"sorvane://app/assets/app.js", root / "assets" / "app.js"},
      {"sorvane://app/a%20b.css", root / "a b.css"},
      {"sorvane://app/../etc/passwd", std::nullopt},
      {"sorvane://app/assets/%2e%2e/%2e%2e/secret", std::nullopt},
      {"sorvane://app/a\\..\\b", std::nullopt},
      {"sorvane://app/%zz", std::nullopt},
      {"sorvane://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_page_path(root, c.uri), c.file) << c.uri;
  // The extension lookup ignores letter case, and unknown extensions fall back to
  // application/octet-stream.
  EXPECT_EQ(platform::linux_backend::mime_type_for("x.JS"), "text/javascript");
  EXPECT_EQ(platform::linux_backend::mime_type_for("x.bin"), "application/octet-stream");
}

TEST(PageBridge, EventsAndAnswersAreJsonTextTheBridgeParses) {
  using platform::linux_backend::page_answer_text;
  using platform::linux_backend::page_event_message;
  // The event name and payload are escaped as JSON, and "</script>" is left as it is.
  EXPECT_EQ(page_event_message("a\"b", util::Json{{"k", "</script>\"\\"}}),
            R"({"event":"a\"b","payload":{"k":"</script>\"\\"}})");
  // A success answer embeds the value text as given, so the order z before a is kept. A failure
  // answer is built as JSON, so its keys come out as error then ok.
  EXPECT_EQ(page_answer_text(true, R"({"z":1,"a":2})"), R"({"ok":true,"value":{"z":1,"a":2}})");
  EXPECT_EQ(page_answer_text(false, "Command x\" not found"), R"({"error":"Command x\" not found","ok":false})");
}

// A page copy with one of its texts given twice is refused; the JSON value the message turns
// into keeps only one of them, so the repeated field is noted on the way in.
TEST(PageBridge, AFieldGivenTwiceInsideAnArgumentIsNotedAndAPageCopyRefusesIt) {
  using platform::linux_backend::parse_bridge_message;
  // These are the nine texts a page copy needs. Each case adds repeats after them.
  const std::string texts =
      R"("lang":"en","ok_title":"a","ok_body":"b","fail_title":"c","fail_body":"d","ok_close":"e",)"
      R"("ok_console":"f","ok_closed":"g","console_origin":"h")";
  bridge::Param page{bridge::ParamKind::PageCopy, "page"};
  struct Case {
    std::string page;
    std::vector<std::string> repeated;
    std::string error;  // empty: read
  } cases[] = {
      {"{" + texts + "}", {}, ""},
      {"{" + texts + R"(,"ok_title":"z","lang":"fr")" + "}", {"ok_title", "lang"}, "duplicate field `ok_title`"},
      // Unknown keys are skipped, twice or not.
      {"{" + texts + R"(,"extra":1,"extra":2)" + "}", {"extra"}, ""},
      {"{" + texts + R"(,"extra":1,"extra":2,"ok_body":"y")" + "}", {"extra", "ok_body"},
       "duplicate field `ok_body`"},
  };
  for (const auto& c : cases) {
    // The nested object repeats k two levels down, and a correct result must not report it.
    std::string raw = R"({"cmd":"cloud_browser_signin_begin","args":{"endpoint":"https://x.test","page":)" +
                      c.page + R"(,"nested":{"in":{"k":1,"k":2}}}})";
    auto m = parse_bridge_message(raw);
    ASSERT_TRUE(m.is_ok()) << raw;
    // Only an argument's own fields count, not those of objects nested deeper.
    platform::RepeatedFields expected;
    // Repeats are kept in the order they appear, under the name of the argument that holds them.
    if (!c.repeated.empty()) expected["page"] = c.repeated;
    EXPECT_EQ(m.value().repeated_fields, expected) << c.page;
    // Only a repeat of a field the page copy knows makes the read fail, and the error names the
    // first such repeat: ok_title ahead of lang, and ok_body after extra.
    auto read = bridge::read_keyed(page, "cloud_browser_signin_begin", m.value().args,
                                   m.value().repeated_fields["page"]);
    if (c.error.empty()) {
      EXPECT_TRUE(read.is_ok()) << c.page << ": " << read.error();
    } else {
      ASSERT_TRUE(read.is_err()) << c.page;
      EXPECT_EQ(read.error(), "invalid args `page` for command `cloud_browser_signin_begin`: " + c.error);
    }
  }
}

TEST(PageBridge, MessagesThatCannotBeReadAreRefusedWithAText) {
  using platform::linux_backend::kMaxBridgeMessageBytes;
  using platform::linux_backend::parse_bridge_message;
  auto ok = parse_bridge_message(R"({"cmd":"show_main"})");
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value().cmd, "show_main");
  // A message without args reads as having an empty object.
  EXPECT_EQ(ok.value().args, util::Json::object());
  // Ten megabytes of text are a normal message.
  std::string big = R"({"cmd":"append_forensic","args":{"line":")" + std::string(10u << 20, 'x') + R"("}})";
  auto large = parse_bridge_message(big);
  ASSERT_TRUE(large.is_ok());
  EXPECT_EQ(large.value().args["line"].get_ref<const std::string&>().size(), 10u << 20);
  // 100000 nested brackets must be refused for depth, not parsed.
  std::string deep = R"({"cmd":"settings_update","args":{"value":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  std::string brackets_in_text = R"({"cmd":"x","args":{"t":")" + std::string(5000, '[') + R"("}})";
  struct Case {
    std::string raw;
    std::string error;
  } cases[] = {
      {"{not json", "malformed bridge message"},
      {R"({"args":{}})", "malformed bridge message"},
      {R"({"cmd":7})", "malformed bridge message"},
      {R"(["cmd"])", "malformed bridge message"},
      {R"({"cmd":"x","args":{"t":"\ud800"}})", "malformed bridge message"},  // a lone surrogate
      {deep, "bridge message nested too deeply"},
      {std::string(kMaxBridgeMessageBytes + 1, ' '), "bridge message too large"},
  };
  // The over-size input is only blanks, so it would otherwise read as malformed; the size check
  // must come before parsing.
  for (const auto& c : cases) {
    auto r = parse_bridge_message(c.raw);
    ASSERT_TRUE(r.is_err()) << c.raw.substr(0, 40);
    EXPECT_EQ(r.error(), c.error) << c.raw.substr(0, 40);
  }
  // Depth counts only brackets outside strings, so 5000 '[' inside a text value pass.
  EXPECT_TRUE(parse_bridge_message(brackets_in_text).is_ok()) << "brackets inside a string are text";
}

}  // namespace
}  // namespace sorvane
