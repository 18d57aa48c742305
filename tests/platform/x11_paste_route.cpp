// The injection code's clipboard text route on the X11 clipboard and AT-SPI facets: a GTK entry
// receives the paste, the read-back confirms it, and the user's earlier clipboard is back
// afterwards byte for byte; a clipboard that another client takes during the hold is left alone.
// The paste chord goes out through xdotool, an independent X client.
#include <gtest/gtest.h>

#include <thread>

#include "inject/clipboard_paste.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_clipboard_facet.hpp"
#include "support/test_env.hpp"
#include "x11_peers.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::TempDir;
using sorvane::testing::write_all;
using sorvane::testing::x11::Child;
using sorvane::testing::x11::EnvChanges;
using sorvane::testing::x11::hex;
using sorvane::testing::x11::run;
using sorvane::testing::x11::xclip_read;

// Presses the route's key batches (the paste chords) with xdotool.
class XdotoolKeyboard final : public Keyboard {
 public:
  KeyBatchResult send(std::span<const KeyEvent> batch) override {
    std::vector<std::string> argv{"xdotool"};
    for (const auto& e : batch) {
      const char* name = e.code == vk::control ? "ctrl"
                         : e.code == vk::shift ? "shift"
                         : e.code == vk::key_v ? "v"
                                               : nullptr;
      if (name == nullptr || e.kind == KeyEvent::Kind::UnicodeDown ||
          e.kind == KeyEvent::Kind::UnicodeUp) {
        return KeyBatchResult{0, DesktopError{DesktopError::Kind::System, 0, "unexpected key"}};
      }
      argv.push_back(e.kind == KeyEvent::Kind::KeyDown ? "keydown" : "keyup");
      argv.push_back(name);
    }
    if (run(argv).first != 0) {
      return KeyBatchResult{0, DesktopError{DesktopError::Kind::System, 0, "xdotool"}};
    }
    return KeyBatchResult{batch.size(), std::nullopt};
  }
};

struct Scene {
  TempDir dir;
  std::unique_ptr<Child> owner;
  std::unique_ptr<Child> entry;
  WindowId xid = 0;
  Desktop desktop;
};

// The user's earlier clipboard (two targets, owned by a client of its own) and a focused GTK
// entry; the desktop has the X11 clipboard, AT-SPI and an xdotool keyboard.
void set_up(Scene& s, const std::string& earlier_text, const std::string& earlier_note,
            const EnvChanges& entry_env) {
  write_all(s.dir / "text", earlier_text);
  write_all(s.dir / "note", earlier_note);
  s.owner = std::make_unique<Child>(std::vector<std::string>{
      SORVANE_CLIP_PEER, "own", "UTF8_STRING", (s.dir / "text").string(),
      "application/x-sorvane-note", (s.dir / "note").string()});
  ASSERT_EQ(s.owner->line(30s), "owned");
  s.entry = std::make_unique<Child>(std::vector<std::string>{SORVANE_ENTRY_PEER}, entry_env);
  auto xid = s.entry->line_starting("window ", 60s);
  ASSERT_TRUE(xid);
  ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", *xid}).first, 0);
  s.xid = std::stoul(*xid);
  s.desktop = unsupported_desktop();
  auto clipboard = make_x11_clipboard();
  ASSERT_TRUE(clipboard.is_ok());
  s.desktop.clipboard = clipboard.value();
  const WindowId window = s.xid;
  const auto pid = static_cast<ProcessId>(s.entry->pid());
  s.desktop.accessibility =
      make_atspi_accessibility([window, pid](WindowId w) { return w == window ? pid : 0; });
  s.desktop.keyboard = std::make_shared<XdotoolKeyboard>();
}

// The system's clipboard record with the text offered for `hold`: long enough that a loaded
// machine's paste and read-back fit in it, so what is checked is how the hold ends.
inject::ClipboardOps ops_holding(const Desktop& desktop, std::chrono::milliseconds hold) {
  auto ops = inject::system_clipboard_ops(desktop);
  ops.offer_text = [&desktop, hold](std::string_view text, inject::PasteChord chord) {
    return inject::offer_text_on_clipboard(desktop, text, hold, chord);
  };
  return ops;
}

TEST(X11PasteRoute, EntryReceivesThePasteAndTheEarlierClipboardComesBack) {
  const std::string note = std::string("\x01note\0\xfe", 7);
  Scene s;
  set_up(s, "the user's text", note, {{"NO_AT_BRIDGE", std::nullopt}});
  // The read-back needs the entry on the accessibility bus before the paste.
  ASSERT_TRUE(sorvane::testing::x11::eventually(
      [&] { return s.desktop.accessibility->focus_probe(s.xid).answered; }, 60s));

  const std::string text = "你好，world";
  auto landed = inject::paste_text_via_clipboard(ops_holding(s.desktop, 60s), text);
  ASSERT_TRUE(landed) << landed.error().display();
  EXPECT_TRUE(landed.value().served);
  EXPECT_EQ(landed.value().read_back, inject::ReadBackVerdict::Confirmed);
  EXPECT_LT(landed.value().held_ms, 60000u) << "a confirmed landing ends the hold early";
  EXPECT_FALSE(landed.value().clipboard_changed_hands);
  EXPECT_EQ(s.entry->line_starting("text ", 30s), hex(text));

  EXPECT_EQ(s.owner->line(30s), "lost");
  EXPECT_EQ(xclip_read("UTF8_STRING"), "the user's text");
  EXPECT_EQ(xclip_read("application/x-sorvane-note"), note);
  auto targets = xclip_read("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->find("x-kde-passwordManagerHint"), std::string::npos)
      << "the restored clipboard carries no history mark";
}

TEST(X11PasteRoute, AClipboardTakenDuringTheHoldIsNotOverwritten) {
  Scene s;
  // Without the accessibility bridge nothing confirms the landing: the offer is held all along.
  set_up(s, "the user's text", "note", {});
  write_all(s.dir / "newer", "copied during the hold");
  std::unique_ptr<Child> taker;
  std::optional<std::string> pasted;
  // The paste reaching the entry shows the hold has begun; the other client copies then.
  std::thread take_over([&] {
    pasted = s.entry->line_starting("text ", 30s);
    taker = std::make_unique<Child>(std::vector<std::string>{
        SORVANE_CLIP_PEER, "own", "UTF8_STRING", (s.dir / "newer").string()});
  });
  auto landed = inject::paste_text_via_clipboard(ops_holding(s.desktop, 15s), "dictated");
  take_over.join();
  ASSERT_TRUE(landed) << landed.error().display();
  EXPECT_TRUE(landed.value().clipboard_changed_hands);
  EXPECT_EQ(pasted, hex("dictated"));
  EXPECT_EQ(taker->line(30s), "owned");
  EXPECT_EQ(xclip_read("UTF8_STRING"), "copied during the hold");
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
