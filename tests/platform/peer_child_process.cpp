// Child processes for real: outputs and exit, what the child inherits (environment, /dev/null
// input, no stray descriptors), its own process group, the parent-death signal surviving the
// starting thread, bounded waits, and dropped children reaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.hpp"

namespace sorvane::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> start_sh(const std::string& script, ChildSpec spec = {}) {
  spec.program = "sh";
  spec.args = {"-c", script};
  auto r = start_child(spec);
  if (r.is_err()) ADD_FAILURE() << r.error();
  return r.is_ok() ? std::move(r).value() : nullptr;
}

std::string read_all(PipeReader& pipe) {
  std::string out;
  char buf[512];
  for (;;) {
    auto r = pipe.read(buf, sizeof buf, std::chrono::steady_clock::now() + 10s);
    if (r.status != PipeReader::Status::Data) break;
    out.append(buf, r.bytes);
  }
  return out;
}

TEST(ChildProcessTest, OutputsAndHowItEnded) {
  auto child = start_sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(*child->take_stdout()), "out\n");
  EXPECT_EQ(read_all(*child->take_stderr()), "err\n");
  EXPECT_EQ(child->take_stdout(), nullptr);  // taken once
  EXPECT_EQ(child->wait(), (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(child->try_wait(), (ExitStatus{3, std::nullopt}));  // kept once known

  auto killed = start_sh("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait(), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST(ChildProcessTest, EnvironmentInputAndNoStrayDescriptors) {
  ::setenv("SORVANE_CP_KEPT", "kept", 1);
  ::setenv("SORVANE_CP_REPLACED", "old", 1);
  int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(stray, 3);
  ChildSpec spec;
  spec.env = {{"SORVANE_CP_REPLACED", "first"}, {"SORVANE_CP_NEW", "new"}, {"SORVANE_CP_REPLACED", "new"}};
  auto child = start_sh(
      "echo \"$SORVANE_CP_KEPT $SORVANE_CP_REPLACED $SORVANE_CP_NEW\"; readlink /proc/self/fd/0; "
      "exec ls /proc/self/fd",
      spec);
  ::close(stray);
  ASSERT_TRUE(child);
  std::istringstream out(read_all(*child->take_stdout()));
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "kept new new");
  std::getline(out, line);
  EXPECT_EQ(line, "/dev/null");
  // ls sees 0, 1, 2 and the folder it reads (3), nothing of ours.
  while (std::getline(out, line)) EXPECT_LE(std::stoi(line), 3) << "descriptor " << line << " leaked";
  EXPECT_EQ(child->wait().code, 0);
  ::unsetenv("SORVANE_CP_KEPT");
  ::unsetenv("SORVANE_CP_REPLACED");
}

TEST(ChildProcessTest, AMissingProgramIsAnError) {
  ChildSpec spec;
  spec.program = "sorvane-no-such-program";
  auto r = start_child(spec);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  char plain[] = "/tmp/sorvane-not-executable-XXXXXX";  // a file that is not executable
  int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  spec.program = plain;
  r = start_child(spec);
  ::unlink(plain);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

TEST(ChildProcessTest, OwnGroupAndGroupKill) {
  auto child = start_sh("sleep 600 & echo $!; wait");
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid())), static_cast<pid_t>(child->pid()));
  EXPECT_EQ(child->pgid(), child->pid());
  auto pipe = child->take_stdout();
  char buf[64];
  auto r = pipe->read(buf, sizeof buf, std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(r.status, PipeReader::Status::Data);
  pid_t grandchild = std::stoi(std::string(buf, r.bytes));
  EXPECT_EQ(::getpgid(grandchild), static_cast<pid_t>(child->pid()));
  ASSERT_TRUE(child->kill_group().is_ok());
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // The grandchild is not ours to reap: it is gone once only a zombie (or nothing) is left.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::getline(stat, state);
    gone = state.empty() || state.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// Once its leader has been reaped, a group's id may be given to another process: the group is
// no longer signalled, by the child or by its group handle. A child asked to take its group with
// it ends what is left of the group when it is reaped.
TEST(ChildProcessTest, AGroupIsSignalledOnlyWhileItsLeaderIsUnreaped) {
  for (bool end_group : {false, true}) {
    SCOPED_TRACE(end_group);
    ChildSpec spec;
    spec.end_group_with_leader = end_group;
    spec.stderr_to = ChildOutput::Null;
    auto child = start_sh("sleep 600 & echo $!", spec);
    ASSERT_TRUE(child);
    std::shared_ptr<ProcessGroup> group = child->group();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->id(), child->pid());
    auto pipe = child->take_stdout();
    char buf[64];
    auto r = pipe->read(buf, sizeof buf, std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(r.status, PipeReader::Status::Data);
    pid_t grandchild = std::stoi(std::string(buf, r.bytes));
    EXPECT_FALSE(group->leader_reaped());
    EXPECT_EQ(child->wait().code, 0);
    EXPECT_TRUE(group->leader_reaped());
    EXPECT_TRUE(child->kill_group().is_err());
    EXPECT_TRUE(group->kill().is_err());
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::string state;
      std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
      std::getline(stat, state);
      gone = state.empty() || state.find(") Z") != std::string::npos;
      if (!gone && end_group) std::this_thread::sleep_for(10ms);
      if (!end_group) break;
    }
    EXPECT_EQ(gone, end_group);
    if (!gone) ::kill(grandchild, SIGKILL);
  }
}

TEST(ChildProcessTest, OutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread([&] { child = start_sh("sleep 30"); }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(child->try_wait(), std::nullopt) << "the child ended with its starting thread";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_for(100ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_TRUE(child->kill().is_ok());
  EXPECT_EQ(child->wait_for(5s), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(child->kill().is_err());  // ended: the handle never reaches another process
}

TEST(ChildProcessTest, ADroppedChildIsReaped) {
  pid_t pid = 0;
  {
    auto child = start_sh("sleep 0.2");
    ASSERT_TRUE(child);
    pid = static_cast<pid_t>(child->pid());
  }
  bool reaped = false;
  for (int i = 0; i < 300 && !reaped; ++i) {
    reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped) << "pid " << pid << " left a zombie";
}

}  // namespace
}  // namespace sorvane::platform
