// The inject target on the simulated desktop: the locked window over the live one, the fallback
// for a click into this program's own window, and the smoke allowlist.
#include <gtest/gtest.h>

#include "socket/inject_target.hpp"
#include "support/forensic_capture.hpp"
#include "support/sim_desktop.hpp"

namespace sorvane::socket {
namespace {

// In the diagnostic lines these ids are printed in decimal: 0x1a00005 appears as 27262981 and
// 0x2c00003 as 46137347.
constexpr platform::WindowId kEditor = 0x1a00005;
constexpr platform::WindowId kBrowser = 0x2c00003;
constexpr platform::WindowId kOwn = 0x3e00001;

// A simulated desktop holding gedit, firefox and this program, each owning one window; this
// program's window is tied to the sim's self_pid. The lock cell starts Idle with nothing observed.
struct TargetFixture : ::testing::Test {
  std::shared_ptr<testing::SimDesktop> sim = testing::SimDesktop::create();
  testing::ScopedDesktop scoped{sim->desktop()};
  FocusLockCell lock;
  const LockWindow editor{kEditor, "gedit", "notes.txt"};

  TargetFixture() {
    sim->add_process(70, "/usr/bin/gedit");
    sim->add_process(71, "/usr/lib/firefox/firefox");
    sim->add_process(sim->self_pid, "/usr/bin/sorvane");
    sim->add_window(kEditor, 70, "notes.txt");
    sim->add_window(kBrowser, 71, "Docs");
    sim->add_window(kOwn, sim->self_pid, "Sorvane");
  }
};

TEST_F(TargetFixture, LockedWindowWinsOverTheLiveOne) {
  arm_speaking_lock(*lock.lock(), editor.hwnd, editor.app, editor.title);
  sim->set_foreground(kBrowser);
  testing::ForensicCapture log;
  ::testing::internal::CaptureStderr();
  // With the lock armed on the editor and firefox in front, the locked window wins. The
  // disagreement is reported twice: on stderr with a "[SORVANE-RCA]" prefix and a suffix, and in
  // the forensic log with an "[rca]" prefix.
  auto target = resolve_inject_target(lock, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (InjectTarget{"gedit", "notes.txt", kEditor}));
  const std::string line =
      "inject target: locked hwnd=27262981 app=\"gedit\"; live hwnd=46137347 "
      "app=\"firefox\" — lock holds";
  EXPECT_EQ(err, "[SORVANE-RCA] " + line + " (F-203/ruling-2)\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[rca] " + line});

  // The locked window itself in front: no diagnostic.
  sim->set_foreground(kEditor);
  testing::ForensicCapture quiet;
  // The diagnostic appears only when the locked and live windows differ. With the locked window
  // itself in front, the call is silent.
  EXPECT_EQ(resolve_inject_target(lock, false)->hwnd, kEditor);
  EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(TargetFixture, WithoutLockTheLiveForegroundOrTheClickFallback) {
  testing::ForensicCapture log;
  sim->set_foreground(kBrowser);
  // With no lock armed, the live foreground is the target.
  EXPECT_EQ(resolve_inject_target(lock, false), (InjectTarget{"firefox", "Docs", kBrowser}));
  EXPECT_TRUE(log.lines().empty());

  // This program in front: a server's request has no target, silently.
  sim->set_foreground(kOwn);
  EXPECT_FALSE(resolve_inject_target(lock, false));
  EXPECT_TRUE(log.lines().empty());

  // A re-inject from our own window with nothing ever observed: none, with its line.
  EXPECT_FALSE(resolve_inject_target(lock, true));
  EXPECT_TRUE(log.contains(
      "[inject] target: Sorvane is in front because the user just clicked it, and the FSM has "
      "never recorded an external foreground to fall back to — nothing was typed"));

  // ... and with a window observed before: that window.
  foreground_lock_step(*lock.lock(), FocusObserved{editor}, 0);
  EXPECT_EQ(resolve_inject_target(lock, true), (InjectTarget{"gedit", "notes.txt", kEditor}));
  EXPECT_TRUE(log.contains(
      "[inject] target: Sorvane is in front BECAUSE the user just clicked it — aiming at the "
      "window they were in before (gedit: \"notes.txt\", hwnd=27262981)"));
}

TEST(SmokeAllowlist, Guard) {
  const InjectTarget notepad{"NOTEPAD", "a", 1};
  const InjectTarget notepad2{"notepad2", "b", 2};
  const SmokeAllowlist two = std::vector<std::string>{"notepad", "Code"};
  const SmokeAllowlist nothing = std::vector<std::string>{};

  // A nullopt allowlist lets any target through. The check is a whole-name match that ignores
  // case: "NOTEPAD" and "code" pass against "notepad" and "Code", while "notepad2" does not pass
  // against "notepad".
  EXPECT_EQ(smoke_allowlist_guard(notepad2, std::nullopt, "inject"), notepad2);
  EXPECT_EQ(smoke_allowlist_guard(notepad, two, "inject"), notepad);
  EXPECT_EQ(smoke_allowlist_guard(InjectTarget{"code", "", 3}, two, "inject")->app, "code");
  // A missing target stays missing without a decline line, even with an empty allowlist.
  EXPECT_EQ(smoke_allowlist_guard(std::nullopt, nothing, "inject"), std::nullopt);

  ::testing::internal::CaptureStderr();
  // Each decline prints one stderr line naming the caller's label and the app as written in the
  // target. An empty allowlist declines everything.
  EXPECT_EQ(smoke_allowlist_guard(notepad2, two, "inject(deferred)"), std::nullopt);
  EXPECT_EQ(smoke_allowlist_guard(notepad, nothing, "control:key"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sorvane] inject(deferred) declined: foreground 'notepad2' not in allowlist (smoke "
            "guard)\n[sorvane] control:key declined: foreground 'NOTEPAD' not in allowlist (smoke "
            "guard)\n");
}

TEST(InjectTargetHelpers, LabelAndPicturePayload) {
  EXPECT_EQ(target_label(InjectTarget{"gedit", "", 1}), "gedit:");
  // The label is app, a colon, then the title verbatim. A colon inside the title is kept, and an
  // empty title leaves a trailing colon.
  EXPECT_EQ(target_label(InjectTarget{"gedit", "a:b", 1}), "gedit:a:b");

  InjectRequest picture;
  picture.source = "image";
  picture.image_b64 = "iVBORw0KGgo=";
  // A payload needs both the source exactly "image" and a MIME type. Without the MIME type, or
  // with "Image" in another case, there is no payload.
  EXPECT_FALSE(image_payload(picture));
  picture.image_mime = "image/png";
  EXPECT_EQ(image_payload(picture),
            std::make_pair(std::string("iVBORw0KGgo="), std::string("image/png")));
  picture.source = "Image";
  EXPECT_FALSE(image_payload(picture));
}

}  // namespace
}  // namespace sorvane::socket
