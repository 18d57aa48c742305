// The X11 clipboard thread against real X clients under Xvfb: xclip reads what we offer or write,
// a small owner of our own plays the user's earlier clipboard, a GTK entry receives a paste, and a
// small clipboard manager takes our content at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <tuple>

#include "platform/linux/x11_clipboard.hpp"
#include "support/test_env.hpp"
#include "x11_peers.hpp"

namespace sorvane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::TempDir;
using sorvane::testing::write_all;
using sorvane::testing::x11::Child;
using sorvane::testing::x11::eventually;
using sorvane::testing::x11::hex;
using sorvane::testing::x11::xclip_read;

// Capture limits that a loaded machine keeps to: what is checked is what gets copied.
XCaptureLimits patient() {
  XCaptureLimits limits;
  limits.per_target = 10s;
  limits.overall = 60s;
  return limits;
}

// Both conversions copy byte for byte, so NUL and 0xFF bytes survive the round trip.
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::string string_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The same seed always gives the same bytes; the picture test seeds with the size, so each size
// gets its own content.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Collects (format, target, delivered) triples from an offer's notice callback; the mutex is there
// because notices arrive from the clipboard thread while the test reads them.
struct Notices {
  std::mutex mu;
  std::vector<std::tuple<XFormat, XFormat, bool>> seen;
  XOfferNotice callback() {
    return [this](XFormat f, XFormat t, bool delivered) {
      std::lock_guard lock(mu);
      seen.emplace_back(f, t, delivered);
    };
  }
  // Counts delivered notices for one format across all targets, so four text targets read once
  // each give 4.
  std::size_t delivered_for(XFormat f) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& [format, target, delivered] : seen) n += (format == f && delivered) ? 1 : 0;
    return n;
  }
};

// Starts a clipboard owner of our own serving `targets` (name, bytes) and waits until it owns.
std::unique_ptr<Child> own_clipboard(const TempDir& dir,
                                     const std::vector<std::pair<std::string, std::string>>& targets) {
  // Each target's bytes go to their own file, target0, target1 and so on, and the peer gets name
  // and path pairs after "own"; the peer prints "owned" once it holds the clipboard.
  std::vector<std::string> argv{SORVANE_CLIP_PEER, "own"};
  int i = 0;
  for (const auto& [name, bytes] : targets) {
    auto path = dir / ("target" + std::to_string(i++));
    write_all(path, bytes);
    argv.push_back(name);
    argv.push_back(path.string());
  }
  auto owner = std::make_unique<Child>(argv);
  EXPECT_EQ(owner->line(30s), "owned");
  return owner;
}

// Starts `xclip -i` owning the clipboard with `bytes` under `target`; waits until it owns it.
std::unique_ptr<Child> xclip_owns(X11Clipboard& clip, const TempDir& dir, const std::string& target,
                                  const std::string& bytes) {
  auto path = dir / "xclip-in";
  write_all(path, bytes);
  // The count of foreign owner changes is taken before xclip starts; a rise shows xclip has taken
  // the clipboard, so reads that follow see its content.
  auto before = clip.foreign_owner_changes();
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"xclip", "-i", "-quiet", "-selection", "clipboard", "-t", target},
      sorvane::testing::x11::EnvChanges{}, path.string());
  EXPECT_TRUE(eventually([&] { return clip.foreign_owner_changes() > before; }));
  return child;
}

TEST(X11Clipboard, OfferedTextIsRenderedOnRequestUnderEveryTextTarget) {
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  const std::string text = "你好，world";
  std::atomic<int> renders{0};
  Notices notices;
  ASSERT_TRUE(clip->offer(
      {clip->text_format()},
      [&](XFormat) -> std::optional<std::vector<std::uint8_t>> {
        ++renders;
        return bytes_of(text);
      },
      notices.callback()));
  EXPECT_EQ(renders.load(), 0) << "nothing is rendered before a reader asks";
  EXPECT_TRUE(clip->owns_clipboard());

  struct Case {
    const char* target;
    std::string expected;
  } cases[] = {
      {"UTF8_STRING", text},
      {"text/plain;charset=utf-8", text},
      {"TEXT", text},
      {"STRING", "???world"},  // Latin-1: the three CJK characters have no place in it
      {"x-kde-passwordManagerHint", "secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xclip_read(c.target), c.expected) << c.target;
  }
  EXPECT_EQ(renders.load(), 4) << "one render per text request; the mark is not a render";
  // The notice follows the answer that xclip already printed.
  EXPECT_TRUE(eventually([&] { return notices.delivered_for(clip->text_format()) == 4u; }));

  auto targets = xclip_read("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* name : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8",
                           "STRING", "TEXT", "x-kde-passwordManagerHint"}) {
    EXPECT_NE(targets->find(name), std::string::npos) << name << " missing from " << *targets;
  }
  EXPECT_EQ(xclip_read("image/png"), std::nullopt) << "an unannounced format is refused";
  EXPECT_EQ(xclip_read("MULTIPLE"), std::nullopt);

  // Withdrawing keeps ownership but serves only TARGETS and TIMESTAMP; a second withdrawal finds
  // no offer, so it reports neither took nor taken_by_other.
  EXPECT_TRUE(clip->withdraw_offer().took);
  EXPECT_TRUE(clip->owns_clipboard()) << "the selection is kept (serving nothing) until a write";
  EXPECT_EQ(clip->served_formats().size(), 2u) << "TARGETS and TIMESTAMP only";
  EXPECT_EQ(xclip_read("UTF8_STRING"), std::nullopt) << "the withdrawn offer left nothing behind";
  auto again = clip->withdraw_offer();
  EXPECT_FALSE(again.took);
  EXPECT_FALSE(again.taken_by_other);
}

TEST(X11Clipboard, PicturesGoOutByteForByteIncludingThroughIncr) {
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  // Each size is offered and read back, then written and read back; per the test's name, the
  // larger sizes go through INCR.
  for (std::size_t size : {std::size_t{579}, std::size_t{256 * 1024 + 1}, std::size_t{3 << 20}}) {
    const std::string picture = random_bytes(size, static_cast<unsigned>(size));
    Notices notices;
    ASSERT_TRUE(clip->offer(
        {clip->png_format()},
        [&](XFormat) -> std::optional<std::vector<std::uint8_t>> { return bytes_of(picture); },
        notices.callback()));
    auto got = xclip_read("image/png");
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), picture.size());
    EXPECT_TRUE(*got == picture) << "offered picture of " << size << " bytes differs";
    EXPECT_TRUE(eventually([&] { return notices.delivered_for(clip->png_format()) == 1u; }));
    EXPECT_TRUE(clip->withdraw_offer().took);

    // The write serves the same bytes directly, without a render callback, and replaces the
    // withdrawn offer.
    ASSERT_TRUE(clip->write({XClipItem{clip->png_format(), bytes_of(picture)}}));
    got = xclip_read("image/png");
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == picture) << "written picture of " << size << " bytes differs";
  }
  // An empty write gives up the clipboard.
  ASSERT_TRUE(clip->write({}));
  EXPECT_FALSE(clip->owns_clipboard());
}

// The owner serves text and a note holding NUL and 0xFF bytes; capture copies both in that order
// and skips nothing. Writing them back takes the clipboard from the owner, which prints "lost".
TEST(X11Clipboard, CaptureCopiesEveryByteTargetAndWriteServesThemBack) {
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  TempDir dir;
  const std::string text = "earlier text ✓";
  const std::string note = std::string("binary\0note\xff", 12);
  auto owner = own_clipboard(dir, {{"UTF8_STRING", text}, {"application/x-sorvane-note", note}});

  auto captured = clip->capture(patient());
  ASSERT_TRUE(captured);
  const auto& snap = captured.value();
  ASSERT_EQ(snap.items.size(), 2u) << "TARGETS itself is not copied";
  EXPECT_EQ(snap.items[0].format, clip->text_format());
  EXPECT_EQ(string_of(snap.items[0].bytes), text);
  EXPECT_EQ(clip->format_name(snap.items[1].format), "application/x-sorvane-note");
  EXPECT_EQ(string_of(snap.items[1].bytes), note);
  EXPECT_TRUE(snap.skipped.empty());

  ASSERT_TRUE(clip->write(snap.items));
  EXPECT_EQ(owner->line(30s), "lost");
  EXPECT_EQ(xclip_read("UTF8_STRING"), text);
  EXPECT_EQ(xclip_read("application/x-sorvane-note"), note);

  // While we own it, a capture copies our own content without converting from ourselves.
  auto again = clip->capture(patient());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().items, snap.items);

  // An empty write empties the clipboard, and an empty clipboard captures as nothing.
  ASSERT_TRUE(clip->write({}));
  // After the empty write the capture finds no items and xclip reads nothing.
  auto empty = clip->capture(patient());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().items.empty());
  EXPECT_EQ(xclip_read("UTF8_STRING"), std::nullopt);
}

// 3 MiB from xclip arrives through INCR and is captured intact; with a 1 MiB per-target limit the
// same picture is left out of items and listed in skipped.
TEST(X11Clipboard, CaptureFollowsIncrAndKeepsToItsLimits) {
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  TempDir dir;
  const std::string big = random_bytes(3 << 20, 7);  // xclip sends this much through INCR
  auto xclip = xclip_owns(*clip, dir, "image/png", big);

  auto captured = clip->capture(patient());
  ASSERT_TRUE(captured);
  ASSERT_EQ(captured.value().items.size(), 1u);
  EXPECT_EQ(captured.value().items[0].format, clip->png_format());
  EXPECT_TRUE(string_of(captured.value().items[0].bytes) == big);

  XCaptureLimits small = patient();
  small.per_target_bytes = 1 << 20;
  auto limited = clip->capture(small);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited.value().items.empty());
  EXPECT_EQ(limited.value().skipped, std::vector<XFormat>{clip->png_format()});
}

// The mark is taken after our offer, so the xclip that takes the clipboard afterwards moves the
// count past it: the withdrawal reports taken_by_other, and the write given the mark refuses with
// ChangedHands and leaves xclip's text in place.
TEST(X11Clipboard, AClipboardTakenDuringTheHoldIsLeftAlone) {
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  TempDir dir;
  auto owner = own_clipboard(dir, {{"UTF8_STRING", "before"}});
  auto snap = clip->capture(patient());
  ASSERT_TRUE(snap);
  ASSERT_TRUE(clip->offer(
      {clip->text_format()},
      [](XFormat) -> std::optional<std::vector<std::uint8_t>> { return bytes_of("dictated"); },
      nullptr));
  auto mark = clip->foreign_owner_changes();

  auto other = xclip_owns(*clip, dir, "UTF8_STRING", "copied meanwhile");
  auto withdrawal = clip->withdraw_offer();
  EXPECT_FALSE(withdrawal.took);
  EXPECT_TRUE(withdrawal.taken_by_other);
  auto restored = clip->write(snap.value().items, mark);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, XClipError::Kind::ChangedHands);
  EXPECT_EQ(xclip_read("UTF8_STRING"), "copied meanwhile");
}

// The earlier clipboard, text plus a binary note, is captured before the offer; after the entry
// prints the pasted text in hex and the delivery is noticed, the offer is withdrawn and the write
// given the mark restores both items, since no one else took the clipboard.
TEST(X11Clipboard, GtkEntryReceivesThePasteAndTheEarlierClipboardComesBack) {
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  TempDir dir;
  const std::string earlier_text = "the user's text";
  const std::string earlier_note = std::string("\x01\x02\0\x03", 4);
  auto owner = own_clipboard(dir, {{"UTF8_STRING", earlier_text},
                                   {"application/x-sorvane-note", earlier_note}});
  Child entry({SORVANE_ENTRY_PEER});
  auto xid = entry.line_starting("window ", 60s);
  ASSERT_TRUE(xid);
  ASSERT_EQ(sorvane::testing::x11::run({"xdotool", "windowactivate", "--sync", *xid}).first, 0);

  auto snap = clip->capture(patient());
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap.value().items.size(), 2u);

  const std::string text = "你好，world";
  Notices notices;
  ASSERT_TRUE(clip->offer(
      {clip->text_format()},
      [&](XFormat) -> std::optional<std::vector<std::uint8_t>> { return bytes_of(text); },
      notices.callback()));
  auto mark = clip->foreign_owner_changes();
  ASSERT_EQ(sorvane::testing::x11::run({"xdotool", "key", "--clearmodifiers", "ctrl+v"}).first, 0);
  EXPECT_EQ(entry.line_starting("text ", 30s), hex(text));
  EXPECT_TRUE(eventually([&] { return notices.delivered_for(clip->text_format()) >= 1; }));

  // The offer is withdrawn first, and the write then puts the captured content in its place.
  EXPECT_TRUE(clip->withdraw_offer().took);
  ASSERT_TRUE(clip->write(snap.value().items, mark));
  EXPECT_EQ(xclip_read("UTF8_STRING"), earlier_text);
  EXPECT_EQ(xclip_read("application/x-sorvane-note"), earlier_note);
}

// Hand-over fails when nothing is owned and when only an offer is held; after a write, the call
// returns true once the manager confirms, and the manager prints the saved target with the content
// in hex.
TEST(X11Clipboard, WrittenContentIsHandedToTheClipboardManager) {
  auto clip = X11Clipboard::start();
  ASSERT_TRUE(clip);
  EXPECT_FALSE(clip->hand_over_to_manager(200ms)) << "nothing owned, nothing handed over";
  Child manager({SORVANE_CLIP_PEER, "manager"});
  ASSERT_EQ(manager.line(30s), "managing");

  ASSERT_TRUE(clip->offer(
      {clip->text_format()},
      [](XFormat) -> std::optional<std::vector<std::uint8_t>> { return bytes_of("secret"); },
      nullptr));
  EXPECT_FALSE(clip->hand_over_to_manager(200ms)) << "an offer is never handed over";
  EXPECT_TRUE(clip->withdraw_offer().took);

  ASSERT_TRUE(clip->write({XClipItem{clip->text_format(), bytes_of("kept")}}));
  // The manager fetches while we wait; the call returns once it confirms.
  EXPECT_TRUE(clip->hand_over_to_manager(30s));
  EXPECT_EQ(manager.line(30s), "saved UTF8_STRING " + hex("kept"));
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
