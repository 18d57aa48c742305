// The text entry on the simulated desktop: the checks and their refusals, the route choice, the
// fallbacks between the routes, a whole paste with read-back and the user's clipboard put back,
// and the inject lock after every kind of outcome.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include "inject/app_learning.hpp"
#include "inject/inject_text.hpp"
#include "inject/text_route.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::inject {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardEntry;
using platform::DesktopError;
using platform::KeyEvent;
using platform::WindowId;

constexpr WindowId kEditor = 0x3a00007;
// Registered under the simulation's own pid, so this is the window that counts as the program's
// own.
constexpr WindowId kOwn = 0x4200003;
constexpr platform::ProcessId kEditorPid = 71;

// Turns a chord's key steps into the events a sent batch holds, so recorded batches can be
// compared with it.
std::vector<KeyEvent> chord(std::span<const KeyStep> steps) {
  return key_step_events(steps);
}

// True when some recorded batch equals want, event for event.
bool has_batch(const std::vector<std::vector<KeyEvent>>& batches,
               const std::vector<KeyEvent>& want) {
  return std::find(batches.begin(), batches.end(), want) != batches.end();
}

// True when any batch carries a UnicodeDown event, the sign of typed text rather than a paste
// chord.
bool has_unicode(const std::vector<std::vector<KeyEvent>>& batches) {
  for (const auto& b : batches) {
    for (const KeyEvent& e : b) {
      if (e.kind == KeyEvent::Kind::UnicodeDown) return true;
    }
  }
  return false;
}

// An outcome without focus evidence, as the routes answer it.
InjectOutcome routed(std::optional<std::string> detail, std::optional<std::string_view> error,
                     bool ok, InjectMode mode) {
  // Sets the fields one by one and leaves focus_evidence at its default.
  InjectOutcome out;
  out.detail = std::move(detail);
  out.error = error;
  out.ok = ok;
  out.mode = mode;
  return out;
}

// A spelling of a terminal's name that the learning has not pinned yet: the terminal list folds
// ASCII case, the learning does not, so each case variant starts unpinned (tests that pin stay
// correct when repeated in one process).
std::string unpinned_variant(std::string name) {
  // Each bit of mask upper-cases one character, so the 2^n spellings are tried starting with the
  // name as given (mask 0); "tilix" has 32. If every spelling is pinned, the name is returned as
  // given.
  for (unsigned mask = 0; mask < (1u << name.size()); ++mask) {
    std::string v = name;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if ((mask >> i) & 1u)
        v[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
    }
    if (!is_clipboard_pinned(v)) return v;
  }
  return name;
}

bool inject_lock_free() {
  // If try_lock_into takes the lock into lk, lk's destructor releases it on return, so the check
  // leaves the lock as it found it.
  std::unique_lock<std::mutex> lk;
  return inject_lock().try_lock_into(lk);
}

// The editor window pastes plain text, and its accessible element answers as an editable text
// field one hop down, so the accessibility probe decides Editable. A second window, under our own
// pid, is named Sorvane.
struct InjectText : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped{sim->desktop()};
  // An extra "text/html" format, so a user's clipboard can hold more than one kind.
  platform::ClipFormat html = sim->add_format("text/html");

  InjectText() {
    sim->add_process(kEditorPid, "/usr/bin/gedit");
    auto& w = sim->add_window(kEditor, kEditorPid, "notes — gedit");
    w.paste_formats = {sim->formats.text};
    w.a11y.answered = true;
    w.a11y.depth = 1;
    w.a11y.role = platform::a11y::role_text;
    w.a11y.state = 0;
    w.a11y.name = "body";
    sim->add_window(kOwn, sim->self_pid, "Sorvane");
  }

  // Only the application name varies. The title and id always point at the editor window.
  focus::WindowInfo target(std::string app) { return {std::move(app), "notes — gedit", kEditor}; }
  std::string editor_text() { return sim->window(kEditor).text; }
};

// ---------------------------------------------------------------- checks

TEST_F(InjectText, EmptyTextAnswersAtOnceEvenWhileTheLockIsHeld) {
  // The lock is held for the whole test. An empty text must answer before taking it, or this call
  // would block forever.
  auto held = take_inject_lock();
  InjectOutcome out = inject_text("", std::nullopt, set_foreground_window);
  EXPECT_EQ(out,
            (InjectOutcome{std::nullopt, std::nullopt, true, InjectMode::SendInput, std::nullopt}));
  EXPECT_TRUE(sim->batches().empty());
}

TEST_F(InjectText, CodePointCap) {
  // 99999 ASCII characters plus one four-byte emoji make exactly 100000 code points in 100003
  // bytes. The cap counts code points, not bytes.
  std::string at_cap(99999, 'a');
  at_cap += "\xF0\x9F\x98\x80";  // one emoji outside the BMP: one code point
  InjectOutcome ok = inject_text(at_cap, target("gedit"), set_foreground_window);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(editor_text(), at_cap);

  // One more character makes 100001 code points, refused with target_invalid. The activation count
  // stays 1, so the refusal comes before any activation.
  InjectOutcome refused = inject_text(at_cap + "b", target("gedit"), set_foreground_window);
  EXPECT_EQ(refused,
            (InjectOutcome{"inject text 100001 chars exceeds cap 100000; rejected",
                           codes::target_invalid, false, InjectMode::SendInput, std::nullopt}));
  EXPECT_EQ(sim->activations(kEditor), 1u);
}

TEST_F(InjectText, StageOneRefusals) {
  sim->set_foreground(kEditor);
  InjectOutcome none = inject_text("hi", std::nullopt, set_foreground_window);
  EXPECT_EQ(none, (InjectOutcome{"Stage-1: no locked/live target XID", codes::focus_lost, false,
                                 InjectMode::Cached, std::nullopt}));
  // A target whose window id is 0 counts as none.
  EXPECT_EQ(inject_text("hi", focus::WindowInfo{"gedit", "t", 0}, set_foreground_window), none);

  // Activation that does not take is refused as focus_lost in Cached mode.
  sim->window(kEditor).activation_takes = false;
  InjectOutcome refused = inject_text("hi", target("gedit"), set_foreground_window);
  EXPECT_EQ(refused.error, codes::focus_lost);
  // The id is printed in decimal: 0x3a00007 becomes 60817415.
  EXPECT_EQ(refused.detail,
            fmt::format("Stage-1: SetForegroundWindow(hwnd={}) returned FALSE", kEditor));
  EXPECT_EQ(refused.mode, InjectMode::Cached);
  // Neither refusal typed anything or sent a key batch.
  EXPECT_EQ(editor_text(), "");
  EXPECT_TRUE(sim->batches().empty());
}

TEST_F(InjectText, FocusStage) {
  auto not_input = [] { return focus::GuiFocusState::NotInput; };
  // The self-window judgement is only for the no-target case. With a target, calling it fails the
  // test.
  auto never = []() -> focus::SelfFocusFinding {
    ADD_FAILURE() << "the self-window judgement runs only without a target";
    return focus::ForegroundNotOwn{};
  };
  InjectOutcome refused =
      inject_text_with_focus_probe("hi", target("gedit"), set_foreground_window, not_input, never);
  EXPECT_EQ(refused.error, codes::no_text_target);
  EXPECT_EQ(refused.mode, InjectMode::SendInput);
  EXPECT_EQ(refused.focus_evidence, FocusEvidence::NotEditable);
  EXPECT_EQ(editor_text(), "");

  // Unknown hands over to the accessibility probe; an inconclusive probe still types.
  sim->window(kEditor).a11y.answered = false;
  // inject_text uses its own focus stage, so the fixture's accessible element decides. Unanswered
  // means Inconclusive, which still delivers with Unknown evidence.
  InjectOutcome unknown = inject_text("hi", target("gedit"), set_foreground_window);
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.focus_evidence, FocusEvidence::Unknown);
  sim->window(kEditor).a11y.answered = true;
  InjectOutcome editable = inject_text("hi", target("gedit"), set_foreground_window);
  EXPECT_EQ(editable.focus_evidence, FocusEvidence::Editable);
  // Both calls delivered, so "hi" landed twice.
  EXPECT_EQ(editor_text(), "hihi");
}

TEST_F(InjectText, OwnWindowInFront) {
  sim->set_foreground(kOwn);
  int foregrounds = 0;
  // Counts calls that bring a window forward. It stays 0 because the own window is already in
  // front and nothing is activated.
  auto count_fg = [&](WindowId) {
    ++foregrounds;
    return true;
  };
  auto gui = []() -> focus::GuiFocusState {
    ADD_FAILURE() << "no focus stage for our own editable window";
    return focus::GuiFocusState::Input;
  };
  testing::ForensicCapture log;
  // With no target and our own editable window in front, the text is typed there with Editable
  // evidence, and the GUI focus stage is never consulted.
  InjectOutcome typed = inject_text_with_focus_probe("hi", std::nullopt, count_fg, gui,
                                                     [] { return focus::OwnEditable{kOwn}; });
  EXPECT_TRUE(typed.ok);
  EXPECT_EQ(typed.focus_evidence, FocusEvidence::Editable);
  EXPECT_EQ(foregrounds, 0);
  EXPECT_TRUE(
      log.contains(fmt::format("[self-focus] own window hwnd={} is foreground WITH an "
                               "editable focus",
                               kOwn)));

  // A stale report counts as no editable focus: the answer is self_window_no_input in Cached mode,
  // with nothing typed and nothing activated.
  InjectOutcome refused = inject_text_with_focus_probe("hi", std::nullopt, count_fg, gui, [] {
    return focus::OwnNotEditable{focus::SelfFocusRefusal::Stale};
  });
  EXPECT_EQ(refused.error, codes::self_window_no_input);
  EXPECT_EQ(refused.mode, InjectMode::Cached);
  EXPECT_EQ(refused.focus_evidence, FocusEvidence::NotEditable);
  EXPECT_EQ(*refused.detail,
            "the foreground window belongs to Sorvane and no editable element holds focus in it "
            "(stale(report older than TTL — renderer not answering)) — nothing was typed. owner "
            "2026-08-02: 自家窗口的判定是精确的（同进程），不适用跨进程的「判不了就打」默认值.");
  EXPECT_TRUE(
      log.contains("own window is foreground with NO editable focus (stale(report older "
                   "than TTL — renderer not answering)) → ok=false mode=cached "
                   "err=INJECT_SELF_WINDOW_NO_INPUT; nothing typed"));
  EXPECT_EQ(foregrounds, 0);
}

// ---------------------------------------------------------------- the route choice

TEST(TerminalList, NamesAndTheLengthGuard) {
  // Matching folds ASCII case, so "xterm" and "XTerm" both match. It does not ignore spaces or
  // partial names.
  for (const char* name : {"cmd", "PowerShell", "WT", "xterm", "XTerm", "gnome-terminal-server",
                           "konsole", "xfce4-terminal", "st", "urxvt", "wezterm-gui"}) {
    EXPECT_TRUE(is_terminal_app(name)) << name;
  }
  // Near misses are refused: a different suffix, a bare prefix, surrounding spaces, the empty
  // name, and a longer name.
  for (const char* name : {"powershell_ise", "windowsterminal-preview", "gnome-terminal", " xterm",
                           "xterm ", "gedit", "", "gnome-terminal-server2"}) {
    EXPECT_FALSE(is_terminal_app(name)) << name;
  }
  // The longest listed name sets kTerminalNameMax to 21 characters. "gnome-terminal-server2" has
  // 22, which the length guard refuses.
  EXPECT_EQ(kTerminalNameMax, std::string_view("gnome-terminal-server").size());
}

TEST(CjkOrFullwidth, Ranges) {
  EXPECT_TRUE(has_cjk_or_fullwidth("abc\xEF\xBC\x8C"));  // U+FF0C full-width comma
  EXPECT_TRUE(has_cjk_or_fullwidth("한"));
  EXPECT_TRUE(has_cjk_or_fullwidth("カ"));
  EXPECT_TRUE(has_cjk_or_fullwidth("\xF0\xA0\x80\x80"));  // U+20000
  EXPECT_FALSE(has_cjk_or_fullwidth("héllo — “quoted” …"));
  EXPECT_FALSE(has_cjk_or_fullwidth("\xEF\xBF\xB0"));  // U+FFF0, just past the forms block
}

// nullopt marks a terminal where no key chord pastes. The route table shows such a terminal typing
// even CJK text and even when pinned.
TEST(TerminalList, EachTerminalPastesWithItsOwnChordOrNone) {
  const std::pair<const char*, std::optional<PasteChord>> rows[] = {
      {"xterm", std::nullopt},    {"UXTerm", std::nullopt},
      {"rxvt", std::nullopt},     {"urxvt", std::nullopt},
      {"konsole", PasteChord::CtrlShiftV}, {"gnome-terminal-server", PasteChord::CtrlShiftV},
      {"stterm", PasteChord::CtrlShiftV},  {"terminator", PasteChord::CtrlShiftV},
      {"guake", PasteChord::CtrlShiftV},   {"kitty", PasteChord::CtrlShiftV},
  };
  for (const auto& [name, chord] : rows) {
    const TerminalApp* t = find_terminal_app(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->paste, chord) << name;
  }
  EXPECT_EQ(find_terminal_app("gedit"), nullptr);
}

// Every row delivers into the editor window whatever application name it gives, so the chosen
// route shows only in the mode, the log and the key batches.
TEST_F(InjectText, RouteTable) {
  learn_app_outcome("alacritty", false);  // a terminal pinned to the clipboard
  learn_app_outcome("urxvt", false);      // pinned, but no key pastes there
  // As on X11: a paste has to fetch the offer, so a chord the window ignores is caught.
  sim->unfetched_offer_pastes_nothing = true;
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> app;
    InjectMode mode;
    std::optional<RouteReason> reason;  // clipboard first with this reason
    PasteChord chord;
  };
  // For example, a full-width comma sent to konsole goes clipboard first with ImeSafeContent and
  // pastes with Ctrl+Shift+V, while CJK sent to xterm is typed because xterm has no paste key.
  const Row rows[] = {
      {"plain text, an editor", "hello", "gedit", InjectMode::Clipboard, RouteReason::Default,
       PasteChord::CtrlV},
      {"plain text, a terminal", "ls -l", "xterm", InjectMode::SendInput, std::nullopt,
       PasteChord::CtrlV},
      {"terminal name folded", "ls", "Konsole", InjectMode::SendInput, std::nullopt,
       PasteChord::CtrlV},
      {"the longest terminal name", "ls", "gnome-terminal-server", InjectMode::SendInput,
       std::nullopt, PasteChord::CtrlV},
      {"a Windows console name", "dir", "PowerShell", InjectMode::SendInput, std::nullopt,
       PasteChord::CtrlV},
      {"not a terminal", "dir", "powershell_ise", InjectMode::Clipboard, RouteReason::Default,
       PasteChord::CtrlV},
      {"CJK in an editor", "你好", "gedit", InjectMode::Clipboard, RouteReason::ImeSafeContent,
       PasteChord::CtrlV},
      {"full-width comma in a terminal", "a\xEF\xBC\x8C b", "konsole", InjectMode::Clipboard,
       RouteReason::ImeSafeContent, PasteChord::CtrlShiftV},
      {"CJK in a terminal without a paste key", "你好，世界", "xterm", InjectMode::SendInput,
       std::nullopt, PasteChord::CtrlV},
      {"a pinned terminal", "ls", "alacritty", InjectMode::Clipboard, RouteReason::Learned,
       PasteChord::CtrlShiftV},
      {"a pinned terminal without a paste key", "ls", "urxvt", InjectMode::SendInput,
       std::nullopt, PasteChord::CtrlV},
      {"no application name", "hello", std::nullopt, InjectMode::Clipboard, RouteReason::Default,
       PasteChord::CtrlV},
      {"no application name, CJK", "ありがとう", std::nullopt, InjectMode::Clipboard,
       RouteReason::ImeSafeContent, PasteChord::CtrlV},
  };
  sim->set_foreground(kEditor);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared for each row, so editor_text shows only this row's delivery.
    sim->window(kEditor).text.clear();
    // The window pastes on the chord the row expects, and on no other.
    sim->window(kEditor).pastes_on_ctrl_shift_v = r.chord == PasteChord::CtrlShiftV;
    std::size_t before = sim->batches().size();
    testing::ForensicCapture log;
    // On these paths submit_text gives no detail and no focus evidence.
    InjectOutcome out = submit_text(r.text, r.app);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.mode, r.mode);
    EXPECT_FALSE(out.detail.has_value());
    EXPECT_FALSE(out.focus_evidence.has_value());
    EXPECT_EQ(editor_text(), r.text);
    auto batches = sim->batches();
    batches.erase(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(before));
    if (r.reason) {
      // Clipboard-first rows log once why SendInput was not attempted. They send no typed
      // characters and do send the expected chord's batch.
      EXPECT_EQ(
          log.matching(fmt::format("sendinput=not-attempted({})", route_reason_text(*r.reason)))
              .size(),
          1u);
      EXPECT_FALSE(has_unicode(batches));
      EXPECT_TRUE(has_batch(batches, chord(r.chord == PasteChord::CtrlShiftV
                                               ? std::span<const KeyStep>(kCtrlShiftVSteps)
                                               : std::span<const KeyStep>(kCtrlVSteps))));
    } else {
      // Typing rows send Unicode events and never log a completed text paste.
      EXPECT_TRUE(has_unicode(batches));
      EXPECT_FALSE(log.contains("text paste DONE"));
    }
  }
}

// ---------------------------------------------------------------- fallbacks

// Clipboard operations whose offer answers what the test says, counting the calls.
struct ScriptedOps {
  // When set, every offer fails with this error; otherwise every offer lands.
  std::optional<InjectError> offer_error;
  int offers = 0;
  int restores = 0;
  // capture returns an empty snapshot, restore always succeeds, and offer_picture always lands.
  // Only offer_text follows the script.
  ClipboardOps ops() {
    ClipboardOps o;
    o.capture = [] {
      return util::Result<ClipboardSnapshot, InjectError>(util::Ok{ClipboardSnapshot{}});
    };
    o.restore = [this](const ClipboardSnapshot&) {
      ++restores;
      return util::Status<InjectError>(util::ok());
    };
    o.offer_text = [this](std::string_view, PasteChord) -> PasteResult {
      ++offers;
      if (offer_error) return util::Err{*offer_error};
      return util::Ok{PasteLanding{}};
    };
    o.offer_picture = [](std::span<const ClipboardEntry>) -> PasteResult {
      return util::Ok{PasteLanding{}};
    };
    return o;
  }
};

TEST_F(InjectText, ClipboardFirstFallbacks) {
  sim->set_foreground(kEditor);
  // System code 3 on the key call, which shows in details as "X11 error: 3".
  const DesktopError x_error{DesktopError::Kind::System, 3, "XTestFakeKeyEvent"};
  struct Row {
    const char* name;
    InjectError offer_error;
    bool typing_fails;
    InjectOutcome want;
    std::string typed;
  };
  const std::string fell_back =
      "clipboard route failed (INJECT_CLIPBOARD_FAIL), fell back to SendInput typing — a typed "
      "delivery cannot be verified and some targets silently mangle or drop it (the corruption "
      "the route exists to avoid), but a dropped utterance would be worse";
  // Only a generic platform error falls back to typing. An uncertain submission or a changed
  // target stops with nothing typed, and a changed target also switches to Cached mode with
  // focus_lost.
  const std::vector<Row> rows = {
      {"other error: typed instead", InjectError::platform_error(5), false,
       routed(fell_back, std::nullopt, true, InjectMode::SendInput), "hello"},
      {"other error, typing fails too", InjectError::platform_error(5), true,
       routed(fell_back + "; sendinput call failed: X11 error: 3", codes::sendinput_fail, false,
              InjectMode::SendInput),
       ""},
      {"submission uncertain: never another route", InjectError::submission_uncertain("timeout"),
       false,
       routed("input submission uncertain: timeout", codes::submission_uncertain, false,
              InjectMode::Clipboard),
       ""},
      {"target changed: the focus-lost outcome, nothing typed",
       InjectError::target_changed("foreground is 0x5"), false,
       routed("clipboard route failed (INJECT_FOCUS_LOST), no SendInput fallback — the focus is "
              "no longer the target, so nothing was typed; verified target changed before "
              "input: foreground is 0x5",
              codes::focus_lost, false, InjectMode::Cached),
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim->window(kEditor).text.clear();
    std::size_t before = sim->batches().size();
    // The next key batch fails with none of its events accepted.
    if (r.typing_fails) sim->script_send({0, x_error});
    ScriptedOps scripted{r.offer_error};
    // Appending the row name gives each row its own application name, so nothing learned in one
    // row carries into the next.
    InjectOutcome out = submit_text("hello", std::string("gedit-") + r.name, scripted.ops());
    EXPECT_EQ(out, r.want);
    EXPECT_EQ(scripted.offers, 1);
    EXPECT_EQ(editor_text(), r.typed);
    // Rows that must not type may send no key batch at all.
    if (r.want.error == codes::submission_uncertain || r.want.error == codes::focus_lost) {
      EXPECT_EQ(sim->batches().size(), before) << "no keystroke may follow";
    }
  }
}

TEST_F(InjectText, SendInputFirstFallbacks) {
  sim->set_foreground(kEditor);
  // Code 0 shows in the detail as "SendInput rejected by app (returned 0)".
  const DesktopError refused{DesktopError::Kind::System, 0, "XTestFakeKeyEvent"};
  const std::string note = "the SendInput call failed, and the clipboard fallback failed too";
  struct Row {
    const char* app;  // each row pins its own terminal
    std::optional<InjectError> offer_error;
    InjectOutcome want;
  };
  // In the first row the fallback paste lands, giving ok=true in Clipboard mode. The other rows
  // carry the offer's error behind the shared note.
  const std::vector<Row> rows = {
      {"tilix",
       std::nullopt,
       {"the SendInput call failed (INJECT_SENDINPUT_FAIL), delivered by clipboard paste instead",
        std::nullopt, true, InjectMode::Clipboard, std::nullopt}},
      {"sakura",
       InjectError::submission_uncertain("no answer"),
       {"the SendInput call failed; clipboard fallback submission is uncertain; input submission "
        "uncertain: no answer",
        codes::submission_uncertain, false, InjectMode::Clipboard, std::nullopt}},
      {"guake", InjectError::target_changed("moved"),
       routed(note + "; verified target changed before input: moved", codes::focus_lost, false,
              InjectMode::Cached)},
      {"tilda",
       InjectError::call_failed("SetSelectionOwner", 0x80070005),
       {note + "; both paths failed; paste=X11 SetSelectionOwner failed: hr=0x80070005",
        codes::clipboard_fail, false, InjectMode::Clipboard, std::nullopt}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.app);
    // Starting from an unpinned spelling keeps the row on the typing-first route, even if an
    // earlier run in the same process pinned the name.
    std::string app = unpinned_variant(r.app);
    // The first key batch is refused from its first event.
    sim->script_send({0, refused});
    ScriptedOps scripted{r.offer_error};
    InjectOutcome out = submit_text("ls", app, scripted.ops());
    EXPECT_EQ(out, r.want);
    EXPECT_EQ(scripted.offers, 1);
    // A failed keystroke batch pins the terminal to the clipboard from then on.
    EXPECT_TRUE(is_clipboard_pinned(app));
  }
}

TEST_F(InjectText, TypingThatPutLinesInIsNeverFollowedByAWholePaste) {
  sim->set_foreground(kEditor);
  sim->script_send({100, std::nullopt});  // the first line, "ab", is delivered whole
  // The next batch fails from its first event. Part of the text has already landed, so the
  // clipboard is never offered and the editor keeps only "ab". The detail counts the 4 events that
  // went through.
  sim->script_send({0, DesktopError{DesktopError::Kind::System, 0, "XTestFakeKeyEvent"}});
  ScriptedOps scripted;
  InjectOutcome out = submit_text("ab\ncd", unpinned_variant("yakuake"), scripted.ops());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, codes::sendinput_fail);
  EXPECT_EQ(out.mode, InjectMode::SendInput);
  EXPECT_EQ(*out.detail,
            "the SendInput call failed after part of the text was typed (4 key events delivered); "
            "no clipboard fallback, so that no line lands twice; sendinput call failed: "
            "SendInput rejected by app (returned 0)");
  EXPECT_EQ(scripted.offers, 0);
  EXPECT_EQ(editor_text(), "ab");
}

// Where a paste has to fetch the offer (X11), an offer nobody fetched proves nothing landed: the
// text is typed. Elsewhere the unfetched offer still counts as the landing.
TEST_F(InjectText, AnUnfetchedOfferIsADeliveryOnlyWhereAPasteNeedNotFetch) {
  sim->set_foreground(kEditor);
  // With no paste formats the editor ignores the chord, so nobody ever fetches the offer.
  sim->window(kEditor).paste_formats.clear();  // ignores the chord
  for (bool must_fetch : {true, false}) {
    SCOPED_TRACE(must_fetch);
    sim->unfetched_offer_pastes_nothing = must_fetch;
    sim->window(kEditor).text.clear();
    testing::ForensicCapture log;
    InjectOutcome out = submit_text("hello", std::string("gedit"));
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(log.contains("hold-expired (nobody ever fetched our format)"));
    // When a paste must fetch, the unfetched offer is a failure and the text is typed. Otherwise
    // it counts as landed in Clipboard mode, though the editor stays empty.
    if (must_fetch) {
      EXPECT_EQ(out.mode, InjectMode::SendInput);
      ASSERT_TRUE(out.detail);
      EXPECT_EQ(out.detail->rfind("clipboard route failed (INJECT_CLIPBOARD_FAIL), fell back", 0),
                0u)
          << *out.detail;
      EXPECT_EQ(editor_text(), "hello");
    } else {
      EXPECT_EQ(out.mode, InjectMode::Clipboard);
      EXPECT_EQ(editor_text(), "");
    }
  }
}

// A chord the keyboard took only in part may have pasted: typing the text as well could put it in
// twice, so the answer is "submission uncertain". A chord refused from its first key pasted
// nothing and falls back to typing.
TEST_F(InjectText, APartlyAcceptedPasteChordIsNeverFollowedByTyping) {
  sim->set_foreground(kEditor);
  sim->unfetched_offer_pastes_nothing = true;
  const DesktopError x_error{DesktopError::Kind::System, 3, "XTestFakeKeyEvent"};
  struct Row {
    std::size_t accepted;
    std::optional<std::string_view> error;
    std::string landed;
  };
  const Row rows[] = {
      {2, codes::submission_uncertain, "hello"},  // Ctrl and V went down: it pasted
      {1, codes::submission_uncertain, ""},       // only Ctrl: nothing pasted, but unknowable
      {0, std::nullopt, "hello"},                 // nothing sent: typed instead
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.accepted);
    sim->window(kEditor).text.clear();
    // The first r.accepted events of the chord go through and the next one fails with code 3.
    sim->script_send({r.accepted, x_error});
    InjectOutcome out = submit_text("hello", std::string("gedit"));
    EXPECT_EQ(out.error, r.error) << out.detail.value_or("");
    EXPECT_EQ(editor_text(), r.landed) << "never twice";
    // Keys the partial chord left down must be released, whichever row this is.
    EXPECT_TRUE(sim->held_keys().empty()) << "the keys the chord left down are released";
    if (r.error) {
      EXPECT_NE(out.detail->find("accepted only in part"), std::string::npos) << *out.detail;
    }
  }
}

// ---------------------------------------------------------------- a whole paste

TEST_F(InjectText, PasteIntoAnEditorPutsTheUsersClipboardBack) {
  // The read-back watcher polls in real time, so this paste runs on the real clock.
  platform::Desktop real = sim->desktop();
  // The desktop is swapped to the system clock for this test only.
  real.clock = platform::system_clock();
  testing::ScopedDesktop on_real_time(real);

  // The user's clipboard holds text and html. Both entries must be restored, not only the text.
  const std::vector<ClipboardEntry> user = {{sim->formats.text, {'X'}},
                                            {html, {'<', 'b', '>', 'X', '<', '/', 'b', '>'}}};
  sim->external_copy("firefox", user);
  testing::ForensicCapture log;
  auto start = std::chrono::steady_clock::now();
  // The CJK content sends this down the clipboard route, where the read-back of the focused
  // element confirms the landing.
  InjectOutcome out = inject_text("你好，world", target("gedit"), set_foreground_window);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(out, (InjectOutcome{std::nullopt, std::nullopt, true, InjectMode::Clipboard,
                                FocusEvidence::Editable}));
  EXPECT_EQ(editor_text(), "你好，world");
  ASSERT_EQ(sim->paste_requests().size(), 1u);
  EXPECT_TRUE(sim->paste_requests()[0].answered);
  EXPECT_EQ(log.matching("clipboard hold ended after").size(), 1u);
  EXPECT_TRUE(log.contains("ms: landing-confirmed"));
  EXPECT_TRUE(log.contains("read-back=confirmed(focused element now ends with it)"));
  EXPECT_LT(took, 1500ms) << "a confirmed landing ends the hold early";
  // After the restore the program owns the clipboard again, holding the user's entries.
  EXPECT_EQ(sim->clipboard_owner(), "sorvane");
  EXPECT_EQ(sim->clipboard_entries(), user);
}

TEST_F(InjectText, AClipboardTakenDuringTheHoldIsNotOverwritten) {
  sim->external_copy("firefox", {{sim->formats.text, {'X'}}});
  const std::vector<ClipboardEntry> newer = {{sim->formats.text, {'p', 'w'}}};
  // The paste lands after 100 ms. The other copy at 600 ms falls inside the hold, before the
  // restore.
  sim->window(kEditor).paste_delay = 100ms;
  sim->clock().schedule_after(600ms, [&] { sim->external_copy("keepassxc", newer); });
  testing::ForensicCapture log;
  InjectOutcome out = inject_text("hello", target("gedit"), set_foreground_window);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(editor_text(), "hello");
  EXPECT_EQ(sim->clipboard_owner(), "keepassxc");
  EXPECT_EQ(sim->clipboard_entries(), newer);
  // No writes means the restore never ran, so the newer copy survives.
  EXPECT_EQ(sim->writes(), 0u);
  EXPECT_TRUE(log.contains("restore that follows is SKIPPED"));
}

// ---------------------------------------------------------------- the inject lock

TEST_F(InjectText, TheLockIsReleasedAfterEveryOutcome) {
  // The editor takes no pastes, so the "delivered" row goes the typing route. Only the lock state
  // is checked.
  sim->window(kEditor).paste_formats.clear();
  auto input = [] { return focus::GuiFocusState::Input; };
  auto not_input = [] { return focus::GuiFocusState::NotInput; };
  auto not_own = [] { return focus::SelfFocusFinding{focus::ForegroundNotOwn{}}; };
  struct Row {
    const char* name;
    std::string text;
    std::optional<focus::WindowInfo> target;
    FocusProbeFn probe;
  };
  const Row rows[] = {
      {"over the cap", std::string(100001, 'a'), target("gedit"), input},
      {"no target", "hi", std::nullopt, input},
      {"not an input", "hi", target("gedit"), not_input},
      {"delivered", "hi", target("gedit"), input},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)inject_text_with_focus_probe(r.text, r.target, set_foreground_window, r.probe, not_own);
    EXPECT_TRUE(inject_lock_free());
  }

  // The probe throws, and the exception reaches the caller. The lock is left poisoned but free.
  auto throws = []() -> focus::GuiFocusState { throw std::runtime_error("probe panicked"); };
  EXPECT_THROW(
      inject_text_with_focus_probe("hi", target("gedit"), set_foreground_window, throws, not_own),
      std::runtime_error);
  EXPECT_TRUE(inject_lock().is_poisoned());
  EXPECT_TRUE(inject_lock_free());
  // The next injection takes the poisoned lock all the same.
  InjectOutcome next =
      inject_text_with_focus_probe("ok", target("gedit"), set_foreground_window, input, not_own);
  EXPECT_TRUE(next.ok);
  // A successful injection under the poisoned lock clears the poison.
  EXPECT_FALSE(inject_lock().is_poisoned());
}

TEST_F(InjectText, InjectionsRunOneAtATime) {
  // The guard lives on the heap so that reset can release the lock at a chosen point.
  auto held = std::make_unique<util::PoisonableMutex::Guard>(take_inject_lock());
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)inject_text("hi", target("gedit"), set_foreground_window);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  // After 50 ms the thread is still waiting for the lock and has not activated the editor.
  EXPECT_FALSE(done.load());
  EXPECT_EQ(sim->activations(kEditor), 0u);
  held.reset();
  t.join();
  EXPECT_TRUE(done.load());
  // Once the lock is released, the waiting injection runs, activating the editor exactly once.
  EXPECT_EQ(sim->activations(kEditor), 1u);
}

}  // namespace
}  // namespace sorvane::inject
