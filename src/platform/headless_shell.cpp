/*
 * Runs a display-less App whose main-thread loop executes jobs posted from any thread, waking
 * through a non-blocking pipe that posted jobs, exit and the termination-signal handler all write
 * into. run makes its calling thread the main thread, reports Ready, loops until an exit code is
 * set, then reports Exit with that code. The builder installs the signal handlers before setup, so
 * a signal arriving during setup ends the loop on its first pass. Menu items and the tray only
 * hold their values in memory.
 */
#include "platform/headless_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>

#include "util/panic.hpp"

namespace sorvane::platform {
namespace {

// The termination signals write into the loop's wake pipe; a handler may only touch these.
volatile sig_atomic_t g_terminate_signal = 0;
std::atomic<int> g_signal_wake_fd{-1};

// errno is saved and restored because write may change it under the interrupted code. A failed
// write is ignored: a full pipe already holds bytes that will wake the loop.
extern "C" void on_termination_signal(int signo) {
  int saved = errno;
  g_terminate_signal = signo;
  int fd = g_signal_wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    char b = 's';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

class HeadlessMenuItem final : public MenuItem {
 public:
  HeadlessMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  ShellStatus set_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    text_ = text;
    return util::ok();
  }
  ShellStatus set_enabled(bool enabled) override {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
    return util::ok();
  }

 private:
  std::mutex mu_;
  std::string id_;
  std::string text_;
  bool enabled_;
};

class HeadlessTray final : public TrayIcon {
 public:
  ShellStatus set_icon(const Image&) override { return util::ok(); }
  ShellStatus set_tooltip(const std::string&) override { return util::ok(); }
};

class HeadlessApp final : public App {
 public:
  HeadlessApp(Context context, std::vector<std::string> args)
      : App(std::move(context), std::move(args)), main_thread_(std::this_thread::get_id()) {
    int fds[2];
    // Non-blocking, so that a wake never blocks a poster or the signal handler, and the drain loop
    // stops once the pipe is empty. If pipe2 fails, both ends stay -1 and the loop polls on a 50
    // ms timeout instead.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    }
  }

  ~HeadlessApp() override {
    int mine = wake_write_;
    // The signal descriptor is cleared only while it is still this app's own, so a registration
    // made by another app is left in place.
    g_signal_wake_fd.compare_exchange_strong(mine, -1);
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }

  std::string_view shell_name() const override { return "headless"; }
  WindowPtr get_window(std::string_view) const override { return nullptr; }
  std::vector<WindowPtr> windows() const override { return {}; }

  bool run_on_main_thread(std::function<void()> job) override {
    {
      std::lock_guard lock(mu_);
      // Once the loop has returned, jobs are refused with false, since nothing would run them.
      if (ended_) return false;
      jobs_.push_back(std::move(job));
    }
    wake();
    return true;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void exit(int code) override {
    {
      std::lock_guard lock(mu_);
      // The first exit code wins; later calls only wake the loop.
      if (!exit_code_) exit_code_ = code;
    }
    wake();
  }

  ShellResult<MenuItemPtr> create_menu_item(const std::string& id, const std::string& text,
                                            bool enabled) override {
    return util::Ok(MenuItemPtr(std::make_shared<HeadlessMenuItem>(id, text, enabled)));
  }
  ShellResult<TrayIconPtr> create_tray(TrayConfig) override {
    return util::Ok(TrayIconPtr(std::make_shared<HeadlessTray>()));
  }
  // Nobody can see the question, so the answer is No: the program never quits on an unseen box.
  bool message_box_yes_no(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  Autostart* autostart() override { return nullptr; }
  ShellOpen* shell_open() override { return nullptr; }

  int run(RunEventHandler on_run_event) override {
    // The thread that runs the loop becomes the main thread, even when the App was built on
    // another thread.
    main_thread_ = std::this_thread::get_id();
    auto self = handle();
    if (on_run_event) util::run_catching_panic([&] { on_run_event(self, RunEvent{RunEventKind::Ready, 0}); });
    int code = loop();
    if (on_run_event) {
      util::run_catching_panic([&] { on_run_event(self, RunEvent{RunEventKind::Exit, code}); });
    }
    return code;
  }

  void watch_signals() {
    g_terminate_signal = 0;
    g_signal_wake_fd.store(wake_write_, std::memory_order_relaxed);
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  }

 protected:
  ShellStatus deliver_to_pages(std::string_view, const std::string&) override { return util::ok(); }

 private:
  void wake() {
    if (wake_write_ < 0) return;
    char b = 'j';
    [[maybe_unused]] auto n = ::write(wake_write_, &b, 1);
  }

  int loop() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu_);
        // A termination signal ends the loop with code 0, unless exit already chose a code.
        if (g_terminate_signal != 0 && !exit_code_) exit_code_ = 0;
        if (exit_code_) {
          ended_ = true;
          return *exit_code_;
        }
        // Swapping takes every queued job under the lock and runs them outside it, so a job can
        // post more jobs or call exit without deadlocking.
        batch.swap(jobs_);
      }
      for (auto& job : batch) util::run_catching_panic(job);
      // After running a batch, the queue and the exit code are checked again before polling,
      // because those jobs may have posted or exited. Their wake bytes are drained on a later
      // pass.
      if (!batch.empty()) continue;
      pollfd p{wake_read_, POLLIN, 0};
      int rc = ::poll(&p, 1, wake_read_ < 0 ? 50 : -1);
      if (rc > 0) {
        char buf[64];
        // All pending wake bytes are drained at once, so several posts lead to one pass.
        while (::read(wake_read_, buf, sizeof buf) > 0) {
        }
      }
    }
  }

  std::thread::id main_thread_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
  bool ended_ = false;
};

}  // namespace

Builder headless_shell_builder() {
  return Builder([](ShellParts parts, Context context) -> ShellResult<AppHandle> {
    auto app = std::make_shared<HeadlessApp>(std::move(context), std::move(parts.args));
    app->watch_signals();
    AppHandle handle = app;
    if (parts.setup) {
      // The status starts as an error so that a setup which panics, and so never assigns it, makes
      // the build fail with "setup panicked".
      ShellStatus status = util::Err(std::string("setup panicked"));
      util::run_catching_panic([&] { status = parts.setup(handle); });
      if (status.is_err()) return util::Err(std::move(status).error());
    }
    return util::Ok(handle);
  });
}

}  // namespace sorvane::platform
