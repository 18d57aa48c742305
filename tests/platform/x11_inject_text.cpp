// Text injection through its real entry (`inject_text` on the installed X11 desktop) into real
// programs: a default xterm running `cat` (no key pastes the clipboard there, so everything is
// typed), a GTK entry (the clipboard route with the XTest Ctrl+V), and st, a terminal that pastes
// on Ctrl+Shift+V. Each case checks the bytes that arrived, the outcome, and that the user's
// clipboard is back afterwards, also with a clipboard manager running that re-owns an empty
// clipboard at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "focus/window_info.hpp"
#include "inject/inject_text.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"
#include "support/x11_peers.hpp"
#include "x11_peers.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::ScopedEnv;
using sorvane::testing::TempDir;
using sorvane::testing::wait_until;
using sorvane::testing::write_all;
using sorvane::testing::XtermCat;
using sorvane::testing::x11::Child;
using sorvane::testing::x11::hex;
using sorvane::testing::x11::run;
using sorvane::testing::x11::xclip_read;

const std::string kCjk = "你好，世界。日本語のテキスト、한국어 문장도 있다";

class X11InjectText : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<sorvane::testing::ScopedDesktop>(make_x11_desktop());
  }

  // The user's earlier clipboard: two targets served by a client of its own.
  void own_clipboard(const std::string& text, const std::string& note) {
    write_all(dir_ / "text", text);
    write_all(dir_ / "note", note);
    owner_ = std::make_unique<Child>(std::vector<std::string>{
        SORVANE_CLIP_PEER, "own", "UTF8_STRING", (dir_ / "text").string(),
        "application/x-sorvane-note", (dir_ / "note").string()});
    ASSERT_EQ(owner_->line(30s), "owned");
  }

  // One dictation into the window as the program runs it: described, brought forward, judged,
  // then delivered by the route the application calls for.
  inject::InjectOutcome dictate(WindowId window, const std::string& text) {
    auto target = focus::describe_window(window);
    EXPECT_TRUE(target);
    return inject::inject_text(text, target, inject::set_foreground_window);
  }

  TempDir dir_;
  ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  std::unique_ptr<sorvane::testing::ScopedDesktop> desktop_;
  std::unique_ptr<Child> owner_;
};

// The entry's text once it equals `expected` (the peer prints it after every change).
bool entry_shows(Child& entry, const std::string& expected) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = entry.line_starting("text ", 1s);
    if (got && *got == hex(expected)) return true;
  }
  return false;
}

TEST_F(X11InjectText, ADefaultXtermRunningCatGetsEveryTextTypedExactly) {
  own_clipboard("the user's text", "note");
  XtermCat xterm("Sorvane inject xterm");
  ASSERT_EQ(focus::describe_window(xterm.window())->app, "xterm");
  struct Case {
    const char* name;
    std::string text;
    std::string arrives;
    std::optional<std::string> detail_has;
  } cases[] = {
      {"ascii", "echo 'hello' | tr a-z A-Z; ls -l ~/\n", "echo 'hello' | tr a-z A-Z; ls -l ~/\n",
       std::nullopt},
      {"cjk", kCjk + "\n", kCjk + "\n", std::nullopt},
      {"lines and astral", "one\ntwo 😀 é\u0301\nthree\n", "one\ntwo 😀 é\u0301\nthree\n",
       std::nullopt},
      {"control characters", "a\x1b[2Jb\x7f\x08" "c\t\n", "a[2Jbc\t\n",
       "3 control character(s) dropped"},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = dictate(xterm.window(), c.text);
    EXPECT_TRUE(out.ok) << out.detail.value_or("");
    EXPECT_EQ(out.mode, inject::InjectMode::SendInput) << "a terminal without a paste key is typed";
    if (c.detail_has) {
      ASSERT_TRUE(out.detail);
      EXPECT_NE(out.detail->find(*c.detail_has), std::string::npos) << *out.detail;
    } else {
      EXPECT_FALSE(out.detail) << *out.detail;
    }
    expected += c.arrives;
    EXPECT_TRUE(wait_until([&] { return xterm.output() == expected; }, 60s));
    EXPECT_EQ(xterm.output(), expected);
  }
  EXPECT_EQ(owner_->line(300ms), std::nullopt) << "no offer took the user's clipboard";
}

// An application the route takes for an editor but that pastes nothing on Ctrl+V: nobody fetches
// the offer, so the text is typed instead of being reported as pasted.
TEST_F(X11InjectText, AnOfferNobodyFetchedFallsBackToTyping) {
  own_clipboard("the user's text", "note");
  XtermCat xterm("Sorvane unfetched xterm");
  auto target = focus::describe_window(xterm.window());
  ASSERT_TRUE(target);
  target->app = "unknown-terminal";
  sorvane::testing::ForensicCapture log;
  auto out = inject::inject_text("dictated words\n", target, inject::set_foreground_window);
  EXPECT_TRUE(out.ok) << out.detail.value_or("");
  EXPECT_EQ(out.mode, inject::InjectMode::SendInput);
  ASSERT_TRUE(out.detail);
  EXPECT_NE(out.detail->find("clipboard route failed (INJECT_CLIPBOARD_FAIL), fell back to "
                             "SendInput typing"),
            std::string::npos)
      << *out.detail;
  EXPECT_TRUE(log.contains("hold-expired (nobody ever fetched our format)"));
  EXPECT_TRUE(wait_until([&] { return xterm.output() == "dictated words\n"; }, 60s))
      << xterm.output();
  EXPECT_EQ(xclip_read("UTF8_STRING"), "the user's text");
  EXPECT_EQ(xclip_read("application/x-sorvane-note"), "note");
}

TEST_F(X11InjectText, AGtkEntryGetsThePasteAndTheClipboardComesBack) {
  const std::string note = std::string("\x01note\0\xfe", 7);
  own_clipboard("the user's text", note);
  Child entry({SORVANE_ENTRY_PEER});
  auto xid = entry.line_starting("window ", 60s);
  ASSERT_TRUE(xid);
  const WindowId window = std::stoul(*xid);
  std::string expected;
  for (const std::string& text : {kCjk, std::string(" and plain words")}) {
    SCOPED_TRACE(text);
    sorvane::testing::ForensicCapture log;
    auto out = dictate(window, text);
    EXPECT_TRUE(out.ok) << out.detail.value_or("");
    EXPECT_EQ(out.mode, inject::InjectMode::Clipboard);
    expected += text;
    EXPECT_TRUE(entry_shows(entry, expected));
    EXPECT_TRUE(log.contains("render-receipt=served"));
    EXPECT_FALSE(log.contains("could not be restored"));
    EXPECT_EQ(xclip_read("UTF8_STRING"), "the user's text");
    EXPECT_EQ(xclip_read("application/x-sorvane-note"), note);
  }
}

// A clipboard history that fills an ownerless clipboard at once: the restore leaves no such
// moment, so the user's content comes back and the history never refills it.
TEST_F(X11InjectText, TheClipboardComesBackWithAClipboardManagerRunning) {
  Child keeper({SORVANE_CLIP_PEER, "keeper"});
  ASSERT_EQ(keeper.line(30s), "keeping");
  own_clipboard("the user's text", "note");
  ASSERT_EQ(keeper.line(30s), "kept " + hex("the user's text"));
  Child entry({SORVANE_ENTRY_PEER});
  auto xid = entry.line_starting("window ", 60s);
  ASSERT_TRUE(xid);
  const WindowId window = std::stoul(*xid);

  sorvane::testing::ForensicCapture log;
  auto out = dictate(window, kCjk);
  EXPECT_TRUE(out.ok) << out.detail.value_or("");
  EXPECT_EQ(out.mode, inject::InjectMode::Clipboard);
  EXPECT_TRUE(entry_shows(entry, kCjk));
  EXPECT_FALSE(log.contains("could not be restored"));
  EXPECT_FALSE(log.contains("changed hands"));
  EXPECT_EQ(keeper.line(30s), "skipped secret") << "the offer carries the history mark";
  EXPECT_EQ(keeper.line(30s), "kept " + hex("the user's text")) << "the restored content";
  EXPECT_EQ(keeper.line(500ms), std::nullopt) << "the clipboard was never left without owner";
  EXPECT_EQ(xclip_read("UTF8_STRING"), "the user's text");
  EXPECT_EQ(xclip_read("application/x-sorvane-note"), "note");
}

// st binds Ctrl+Shift+V to paste the clipboard: CJK goes by the clipboard with that chord,
// plain text is typed first.
TEST_F(X11InjectText, ATerminalThatPastesOnCtrlShiftVGetsThatChord) {
  if (run({"sh", "-c", "command -v stterm"}).first != 0) {
    GTEST_SKIP() << "stterm is not installed (scripts/install-deps.sh installs it)";
  }
  own_clipboard("the user's text", "note");
  const auto out_file = dir_ / "st.out";
  Child st({"stterm", "-t", "Sorvane st", "-e", "sh", "-c", "exec cat > '" + out_file.string() + "'"});
  WindowId window = sorvane::testing::find_window_by_title("Sorvane st", 60s);
  ASSERT_NE(window, 0u);
  ASSERT_EQ(focus::describe_window(window)->app, "st");
  auto output = [&] { return sorvane::testing::read_all(out_file); };

  sorvane::testing::ForensicCapture log;
  auto cjk = dictate(window, kCjk + "\n");
  EXPECT_TRUE(cjk.ok) << cjk.detail.value_or("");
  EXPECT_EQ(cjk.mode, inject::InjectMode::Clipboard);
  EXPECT_TRUE(log.contains("render-receipt=served"));
  EXPECT_TRUE(wait_until([&] { return output() == kCjk + "\n"; }, 60s)) << output();

  auto plain = dictate(window, "ls -l\n");
  EXPECT_TRUE(plain.ok) << plain.detail.value_or("");
  EXPECT_EQ(plain.mode, inject::InjectMode::SendInput);
  EXPECT_TRUE(wait_until([&] { return output() == kCjk + "\nls -l\n"; }, 60s)) << output();
  EXPECT_EQ(xclip_read("UTF8_STRING"), "the user's text");
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
