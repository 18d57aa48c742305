// Instance identity and its tag gate, the lock-file claim, the summon round trip over the
// runtime folder's socket, and the start-up banner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "forensic/app_dirs.hpp"
#include "lib.hpp"
#include "shell/instance.hpp"
#include "shell/context.hpp"
#include "support/sim_shell.hpp"
#include "support/test_env.hpp"

namespace sorvane::shell {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using Kind = InstanceTagError::Kind;

TEST(InstanceIdentity, TagGate) {
  std::string tag32(32, 'a');
  struct Case {
    std::optional<std::string> tag;
    std::uint16_t port;
    std::optional<Kind> error;
    std::string names_suffix;
  } cases[] = {
      {std::nullopt, 41879, std::nullopt, ""},
      {std::nullopt, 5000, std::nullopt, ""},
      {"  blue-2 \t", 5000, std::nullopt, ".blue-2"},
      {"\xC2\xA0red\xE3\x80\x80", 5000, std::nullopt, ".red"},  // Unicode blanks trimmed
      {tag32, 5000, std::nullopt, "." + tag32},
      {"Az_09-x", 5000, std::nullopt, ".Az_09-x"},
      {tag32 + "a", 5000, Kind::BadTag, ""},
      {"blue 2", 5000, Kind::BadTag, ""},
      {"blue.2", 5000, Kind::BadTag, ""},
      {"bl\xC3\xA9u", 5000, Kind::BadTag, ""},
      {"../x", 5000, Kind::BadTag, ""},
      {"   ", 5000, Kind::Empty, ""},
      {"", 5000, Kind::Empty, ""},
      {"blue", 41879, Kind::PortNotSeparate, ""},
  };
  for (const auto& c : cases) {
    // The third argument is the port the first one is compared with. Without a tag any port is
    // accepted, but a tag together with that same port is refused as PortNotSeparate.
    auto r = instance_identity(c.tag, c.port, 41879);
    std::string label = c.tag.value_or("<unset>");
    // Tags are trimmed first. Up to 32 characters from A-Z, a-z, 0-9, '-' and '_' are accepted; a
    // 33rd character, a blank, a dot or a slash is refused as BadTag, and a tag that is empty
    // after trimming is refused as Empty.
    if (c.error) {
      ASSERT_TRUE(r.is_err()) << label;
      EXPECT_EQ(r.error().kind, *c.error) << label;
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << label;
    // A tag adds "." followed by the trimmed tag to both names, and no tag leaves the base names
    // unchanged.
    EXPECT_EQ(r.value().mutex_name, "Sorvane.SingleInstance" + c.names_suffix);
    EXPECT_EQ(r.value().summon_event_name, "Sorvane.SummonMainWindow" + c.names_suffix);
    EXPECT_EQ(r.value().tag.has_value(), c.tag.has_value());
  }
  // The error keeps the trimmed tag and the port that clashed.
  auto pns = instance_identity(" blue ", 41879, 41879);
  ASSERT_TRUE(pns.is_err());
  EXPECT_EQ(pns.error(), (InstanceTagError{Kind::PortNotSeparate, "blue", 41879}));
  // A quote inside the tag is escaped with a backslash when the message quotes the tag.
  EXPECT_EQ(fmt_instance_tag_error(InstanceTagError{Kind::BadTag, "a\"b", 0}),
            "SORVANE_INSTANCE_TAG=\"a\\\"b\" contains a character that is not allowed in an "
            "instance tag (use A-Z a-z 0-9 - _ , at most 32)");
}

// XDG_RUNTIME_DIR points into the temporary folder, and the lock files and the summon socket live
// in its sorvane subfolder.
struct RuntimeFolder : ::testing::Test {
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
  std::filesystem::path folder() const { return dir / "run" / "sorvane"; }
};

TEST_F(RuntimeFolder, ClaimIsExclusiveAndPrivate) {
  // Only the runtime root is created here. The claim makes the sorvane subfolder itself, and the
  // stat below shows it is made with mode 0700.
  std::filesystem::create_directories(dir / "run");
  {
    InstanceClaim first = claim_instance("Sorvane.SingleInstance");
    ASSERT_TRUE(std::holds_alternative<LockFileClaim>(first));
    EXPECT_EQ(claim_log_words(first),
              "lock file " + (folder() / "Sorvane.SingleInstance.lock").string());
    // A second claim of the same name fails as already held even inside the same process, while
    // the first claim is still alive.
    EXPECT_TRUE(std::holds_alternative<ClaimAlreadyHeld>(claim_instance("Sorvane.SingleInstance")));
    // Another identity has its own lock.
    EXPECT_TRUE(std::holds_alternative<LockFileClaim>(claim_instance("Sorvane.SingleInstance.red")));
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder() / "Sorvane.SingleInstance.lock").c_str(), &st), 0);
    // Only the owner may read or write the lock file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Released with the claim.
  EXPECT_TRUE(std::holds_alternative<LockFileClaim>(claim_instance("Sorvane.SingleInstance")));
}

TEST_F(RuntimeFolder, PlantedLinkIsNotFollowed) {
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0700);
  testing::write_all(dir / "victim", "keep");
  // A symbolic link already sits where the lock file should go. The claim must give up instead of
  // opening through the link, and the target file keeps its contents.
  std::filesystem::create_symlink(dir / "victim", folder() / "Sorvane.SingleInstance.lock");
  InstanceClaim claim = claim_instance("Sorvane.SingleInstance");
  ASSERT_TRUE(std::holds_alternative<ClaimNothing>(claim));
  EXPECT_EQ(claim_log_words(claim),
            "NOTHING (single-instance exclusion is not in force: the single-instance lock file "
            "could not be created)");
  EXPECT_EQ(testing::read_all(dir / "victim"), "keep");
}

TEST_F(RuntimeFolder, SummonSurfacesTheMainWindow) {
  // Marking the process start gives the summon a time since start, which last_summon_ms reports
  // below.
  forensic::mark_process_start();
  InstanceIdentity id{"Sorvane.SingleInstance.t", "Sorvane.SummonMainWindow.t", "t"};
  // With no listener on the socket, signalling fails and returns false.
  EXPECT_FALSE(signal_summon(id));  // no listener yet

  testing::SimShell sim;
  auto built = sim.builder().build(make_context());
  ASSERT_TRUE(built.is_ok());
  auto app = sim.app();
  // Starting the listener creates a socket at the path derived from the summon name, with
  // owner-only permissions.
  ASSERT_EQ(start_summon_listener(id, built.value()), SummonListenerOutcome::Started);
  struct stat st {};
  ASSERT_EQ(::stat(summon_socket_path(id.summon_event_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto before = summon_count();
  ASSERT_TRUE(signal_summon(id));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (app->queued() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(summon_count(), before + 1);
  ASSERT_TRUE(last_summon_ms().has_value());
  EXPECT_GE(*last_summon_ms(), 1u);
  // Shown only on the main thread, by the posted job.
  EXPECT_FALSE(app->window("main")->visible());
  // drain runs the queued jobs on this thread, which stands in for the main thread.
  app->drain();
  EXPECT_EQ(app->journal(), (std::vector<std::string>{"main.show", "main.unminimize", "main.set_focus"}));
  EXPECT_TRUE(app->window("main")->visible());
  EXPECT_TRUE(app->window("main")->focused());

  // Another identity's summon does not reach this listener.
  InstanceIdentity other{"Sorvane.SingleInstance", "Sorvane.SummonMainWindow", std::nullopt};
  // A different summon name leads to a different socket path, where nothing is listening.
  EXPECT_FALSE(signal_summon(other));
}

TEST_F(RuntimeFolder, AnotherUserCannotSummon) {
  // Switching to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  InstanceIdentity id{"Sorvane.SingleInstance", "Sorvane.SummonMainWindow", std::nullopt};
  testing::SimShell sim;
  auto built = sim.builder().build(make_context());
  ASSERT_EQ(start_summon_listener(id, built.value()), SummonListenerOutcome::Started);
  pid_t child = ::fork();
  if (child == 0) {
    // Exit code 2 means the switch of group and user failed, and 1 means the summon got through.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(signal_summon(id) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // Exit code 0 means signal_summon returned false in the child running as another user.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The short wait gives a summon that got through time to queue a job, and the queue must still
  // be empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim.app()->queued(), 0u);
}

// Only exactly 40 lowercase hex characters count as a release commit. Upper case, 39 or 41
// characters, non-hex text and the empty string all get the NOT-a-release note added to the
// banner.
TEST(Banner, ReleaseCommitTable) {
  std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_TRUE(is_release_commit(hex40));
  EXPECT_EQ(build_banner(hex40), "Sorvane 0.3.119 — sorvane-build-sha:" + hex40);
  for (std::string bad : {std::string("0123456789ABCDEF0123456789abcdef01234567"), hex40.substr(1),
                          hex40 + "8", std::string("unknown"), std::string(""),
                          std::string("0123456789abcdeg0123456789abcdef01234567")}) {
    EXPECT_FALSE(is_release_commit(bad)) << bad;
    EXPECT_EQ(build_banner(bad), "Sorvane 0.3.119 — sorvane-build-sha:" + bad +
                                     " (NOT a release build: this copy cannot name its commit)");
  }
}

}  // namespace
}  // namespace sorvane::shell
