// Children started by fork and exec from one launcher thread that lives as long as the process:
// the parent-death signal belongs to the thread that forked, so a short-lived caller thread
// would take its children down when it ends. The child gets its own process group, default
// signal handling, /dev/null as standard input, its pipes, and no other descriptor of ours.
// Handles are pidfds, so a signal never reaches a process that got a reused id. Dropped
// children go to a reaper thread that waits for them.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace sorvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
int sys_close_range(unsigned first, unsigned last) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, 0));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until the deadline for poll(): at least 0, rounded up.
int poll_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000));
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

class LinuxPipe final : public PipeReader {
 public:
  explicit LinuxPipe(int fd) : fd_(fd) {}
  ~LinuxPipe() override { close_fd(fd_); }

  Read read(char* buf, std::size_t n, std::optional<Clock::time_point> deadline) override {
    for (;;) {
      if (deadline) {
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, poll_ms(*deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return {Status::Failed, 0, os_error_text(errno)};
        if (rc == 0) return {Status::TimedOut, 0, {}};
      }
      ssize_t got = ::read(fd_, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {Status::Failed, 0, os_error_text(errno)};
      if (got == 0) return {Status::End, 0, {}};
      return {Status::Data, static_cast<std::size_t>(got), {}};
    }
  }

 private:
  int fd_;
};

// The group of one child, and the one place its leader is reaped: reaping and signalling the
// group take the same lock, so the group is signalled only while the leader's id (which names
// the group) cannot have been given to another process.
class LinuxGroup final : public ProcessGroup {
 public:
  LinuxGroup(pid_t leader, bool end_with_leader) : leader_(leader), end_with_leader_(end_with_leader) {}

  std::uint32_t id() const override { return static_cast<std::uint32_t>(leader_); }

  util::Status<std::string> kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return util::Err(os_error_text(ESRCH));
    if (::killpg(leader_, SIGKILL) == 0) return util::ok();
    return util::Err(os_error_text(errno));
  }

  bool leader_reaped() const override {
    std::lock_guard lock(mu_);
    return reaped_;
  }

  // A signal to the leader alone, by its id (for a child without a pidfd).
  util::Status<std::string> signal_leader(int sig) {
    std::lock_guard lock(mu_);
    if (reaped_) return util::Err(os_error_text(ESRCH));
    if (::kill(leader_, sig) == 0) return util::ok();
    return util::Err(os_error_text(errno));
  }

  // Reaps the leader when it has ended, without waiting: its status, or none while it runs. A
  // leader that was reaped elsewhere reads as ended, how unknown.
  std::optional<ExitStatus> reap() {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0) {
      if (errno != ECHILD) return std::nullopt;
    } else if (info.si_pid == 0) {
      return std::nullopt;
    } else if (end_with_leader_) {
      ::killpg(leader_, SIGKILL);  // the zombie still holds the group's id
    }
    int st = 0;
    pid_t r = rc < 0 ? -1 : ::waitpid(leader_, &st, WNOHANG);
    status_ = r == leader_ ? decode_status(st) : ExitStatus{};
    reaped_ = true;
    return status_;
  }

 private:
  const pid_t leader_;
  const bool end_with_leader_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

// Waits for dropped children so that none stays a zombie.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = new Reaper();  // lives as long as the process, like its thread
    return *r;
  }

  void adopt(std::shared_ptr<LinuxGroup> group, int pidfd) {
    std::lock_guard lock(mu_);
    if (thread_pid_ != ::getpid()) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      thread_pid_ = ::getpid();
      std::thread([this] { loop(); }).detach();
    }
    items_.push_back({std::move(group), pidfd});
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct Item {
    std::shared_ptr<LinuxGroup> group;
    int pidfd;
  };

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      bool blind = false;  // a child without a pidfd: look again from time to time
      {
        std::lock_guard lock(mu_);
        fds.push_back({wake_, POLLIN, 0});
        for (const auto& it : items_) {
          if (it.pidfd >= 0) {
            fds.push_back({it.pidfd, POLLIN, 0});
          } else {
            blind = true;
          }
        }
      }
      ::poll(fds.data(), fds.size(), blind ? 500 : -1);
      std::uint64_t drained = 0;
      if (wake_ >= 0) (void)!::read(wake_, &drained, sizeof drained);
      std::lock_guard lock(mu_);
      std::erase_if(items_, [](Item& it) {
        if (!it.group->reap()) return false;
        close_fd(it.pidfd);
        return true;
      });
    }
  }

  std::mutex mu_;
  std::vector<Item> items_;
  int wake_ = -1;
  pid_t thread_pid_ = 0;
};

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int pidfd, int out_fd, int err_fd, bool end_group_with_leader)
      : pid_(pid), pidfd_(pidfd), group_(std::make_shared<LinuxGroup>(pid, end_group_with_leader)) {
    if (out_fd >= 0) out_ = std::make_unique<LinuxPipe>(out_fd);
    if (err_fd >= 0) err_ = std::make_unique<LinuxPipe>(err_fd);
  }
  ~LinuxChild() override {
    std::lock_guard lock(mu_);
    if (status_ || group_->leader_reaped()) {
      close_fd(pidfd_);
    } else {
      Reaper::instance().adopt(group_, pidfd_);
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  std::uint32_t pgid() const override { return static_cast<std::uint32_t>(pid_); }
  std::unique_ptr<PipeReader> take_stdout() override {
    std::lock_guard lock(mu_);
    return std::move(out_);
  }
  std::unique_ptr<PipeReader> take_stderr() override {
    std::lock_guard lock(mu_);
    return std::move(err_);
  }

  util::Status<std::string> signal(int sig) override {
    if (pidfd_ >= 0) {
      if (sys_pidfd_send_signal(pidfd_, sig) == 0) return util::ok();
      return util::Err(os_error_text(errno));
    }
    // Without a pidfd the id is safe only while the child is not reaped.
    return group_->signal_leader(sig);
  }
  util::Status<std::string> kill() override { return signal(SIGKILL); }
  util::Status<std::string> kill_group() override { return group_->kill(); }
  std::shared_ptr<ProcessGroup> group() override { return group_; }

  std::optional<ExitStatus> try_wait() override {
    std::lock_guard lock(mu_);
    if (!status_) status_ = group_->reap();
    return status_;
  }

  std::optional<ExitStatus> wait_for(std::chrono::nanoseconds limit) override {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto s = try_wait()) return s;
      if (Clock::now() >= deadline) return std::nullopt;
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, poll_ms(deadline));
      } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5),
                                                               deadline - Clock::now()));
      }
    }
  }

  ExitStatus wait() override {
    for (;;) {
      if (auto s = wait_for(std::chrono::hours(1))) return *s;
    }
  }

 private:
  pid_t pid_;
  int pidfd_;
  std::shared_ptr<LinuxGroup> group_;
  std::mutex mu_;
  std::unique_ptr<PipeReader> out_;
  std::unique_ptr<PipeReader> err_;
  std::optional<ExitStatus> status_;
};

// Everything the forked child needs, built before the fork (the child may only make system
// calls: no allocation, no locks).
struct Plan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  ChildOutput out = ChildOutput::Pipe;
  ChildOutput err = ChildOutput::Pipe;
  bool die_with_parent = true;
};

struct Launched {
  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

[[noreturn]] void child_fail(int report_fd) {
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const Plan& plan, char* const* argv, char* const* envp, pid_t parent,
                             int report_w, int out_w, int err_w) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_fail(report_w);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_w);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  // Lift every source above the standard descriptors before they are replaced.
  int report = ::fcntl(report_w, F_DUPFD_CLOEXEC, 3);
  if (report < 0) child_fail(report_w);
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul < 0) child_fail(report);
  int nul_hi = ::fcntl(nul, F_DUPFD_CLOEXEC, 3);
  int out_hi = plan.out == ChildOutput::Pipe ? ::fcntl(out_w, F_DUPFD_CLOEXEC, 3)
               : plan.out == ChildOutput::Null ? nul_hi
                                               : -1;
  int err_hi = plan.err == ChildOutput::Pipe ? ::fcntl(err_w, F_DUPFD_CLOEXEC, 3)
               : plan.err == ChildOutput::Null ? nul_hi
                                               : -1;
  if (nul_hi < 0 || (plan.out != ChildOutput::Inherit && out_hi < 0) ||
      (plan.err != ChildOutput::Inherit && err_hi < 0)) {
    child_fail(report);
  }
  if (::dup2(nul_hi, 0) < 0) child_fail(report);
  if (out_hi >= 0 && ::dup2(out_hi, 1) < 0) child_fail(report);
  if (err_hi >= 0 && ::dup2(err_hi, 2) < 0) child_fail(report);
  // Every other descriptor of ours stays behind (sockets, X connections, listeners).
  bool closed = report == 3 || sys_close_range(3, static_cast<unsigned>(report) - 1) == 0;
  closed = closed && sys_close_range(static_cast<unsigned>(report) + 1, ~0U) == 0;
  if (!closed) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 65536); ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  ::execve(plan.path.c_str(), argv, envp);
  child_fail(report);
}

util::Result<Launched, int> fork_exec(const Plan& plan) {
  std::vector<char*> argv;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : plan.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {report, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(report, O_CLOEXEC) != 0 ||
      (plan.out == ChildOutput::Pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (plan.err == ChildOutput::Pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return util::Err(e);
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, argv.data(), envp.data(), parent, report[1], out[1], err[1]);
  int fork_errno = errno;
  close_fd(report[1]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (pid < 0) {
    close_all();
    return util::Err(fork_errno);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  // The child cannot be reaped by anyone but us, so its id is still its own here.
  int pidfd = sys_pidfd_open(pid);

  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    close_all();
    return util::Err(child_errno == 0 ? EIO : child_errno);
  }
  return util::Ok(Launched{pid, pidfd, out[0], err[0]});
}

// The one thread that forks. It never ends, so the parent-death signal of its children fires
// only when the process itself ends.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* l = new Launcher();
    return *l;
  }

  util::Result<Launched, int> launch(const Plan& plan) {
    Job job;
    job.plan = &plan;
    std::unique_lock lock(mu_);
    if (thread_pid_ != ::getpid()) {  // first use, or a forked copy of this process
      thread_pid_ = ::getpid();
      std::thread([this] { loop(); }).detach();
    }
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const Plan* plan = nullptr;
    std::optional<util::Result<Launched, int>> result;
    bool done = false;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto r = fork_exec(*job->plan);
      lock.lock();
      job->result.emplace(std::move(r));
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  pid_t thread_pid_ = 0;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first executable file of that
// name on the search path.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string search = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> child_environment(const ChildSpec& spec) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(spec.env.begin(), spec.env.end(),
                                [&](const auto& kv) { return kv.first == name_of(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) {
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return name_of(e) == name; });
    if (same != env.end()) {
      *same = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

}  // namespace

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

util::Result<std::unique_ptr<ChildProcess>, std::string> start_child(const ChildSpec& spec) {
  Plan plan;
  auto path = resolve_program(spec.program);
  if (!path) return util::Err(os_error_text(ENOENT));
  plan.path = *path;
  plan.argv.push_back(spec.program);
  plan.argv.insert(plan.argv.end(), spec.args.begin(), spec.args.end());
  plan.envp = child_environment(spec);
  plan.out = spec.stdout_to;
  plan.err = spec.stderr_to;
  plan.die_with_parent = spec.die_with_parent;
  auto launched = Launcher::instance().launch(plan);
  if (launched.is_err()) return util::Err(os_error_text(launched.error()));
  const Launched& l = launched.value();
  return util::Ok<std::unique_ptr<ChildProcess>>{
      std::make_unique<LinuxChild>(l.pid, l.pidfd, l.out_fd, l.err_fd, spec.end_group_with_leader)};
}

}  // namespace sorvane::platform
