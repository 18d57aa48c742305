// Real X clients for the x11 suites (run inside scripts/with-x11-session.sh): the GTK target app
// of tests/fixtures, which reports what it received as files, and xterm running `cat > file`.
// Each peer is a child process ended by its process id when the object goes. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace sorvane::testing {

// A child process, optionally with a pipe to its standard input. The destructor sends SIGTERM,
// waits up to two seconds, then SIGKILL, and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, bool stdin_pipe);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_line(const std::string& line);
  // SIGKILL now and reap.
  void kill_now();
  // Waits up to `limit` for the child to end by itself and reaps it; answers whether it ended.
  bool wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// Polls `done` every 10 ms until it holds or `limit` passes; answers whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Standard output of a shell command (run with /bin/sh -c); empty on failure.
std::string run_capture(const std::string& command);
// The same without the trailing line feeds and blanks (a one-line answer such as a window id).
std::string run_capture_line(const std::string& command);

// Whether the window (an id as xdotool prints it) is mapped and shown, read from that window
// alone: a search over the whole tree (xdotool search) dies with BadWindow when another window
// goes meanwhile, and its empty answer would read as "not shown" while the window still shows.
bool viewable(const std::string& window);

// The id of the mapped window titled exactly `title`, waiting up to `limit`; 0 if none.
std::uint64_t find_window_by_title(const std::string& title, std::chrono::milliseconds limit);

// Whether clicks pass through the window: its input shape is empty. Nothing when the window
// cannot be read (it is gone, or no display).
std::optional<bool> passes_clicks(std::uint64_t window);

// Waits up to `limit` for the window to let clicks through and at once clicks the first pointer
// button where the pointer stands, from a connection of its own (no process is started between
// the two, so a short click-through phase is not missed). Answers whether it clicked.
bool click_once_it_passes_clicks(std::uint64_t window, std::chrono::milliseconds limit);

// Where the window's top-level (its window manager's frame, when it has one) stands among the
// root window's children, counted from the bottom; nothing when it cannot be read.
std::optional<int> stacking_rank(std::uint64_t window);

// A window's box in root-window pixels.
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
};

// The screen's box (the root window's); nothing without a display.
std::optional<ScreenBox> screen_box();

// Where the window stands on the screen and its size; nothing when it cannot be read.
std::optional<ScreenBox> box_on_screen(std::uint64_t window);

// The boxes of the pop-up menus of process `pid` that are mapped now: top-level windows that
// carry `pid` and the window type _NET_WM_WINDOW_TYPE_POPUP_MENU, as GTK marks its menus.
std::vector<ScreenBox> mapped_popup_menus(pid_t pid);

class TargetApp {
 public:
  // Starts tests/fixtures' sorvane_target_app and waits until its window is mapped. Throws when
  // it does not come up within a minute.
  explicit TargetApp(const std::string& title);

  std::uint64_t window() const { return window_; }
  pid_t pid() const { return child_->pid(); }
  void command(const std::string& line) { child_->send_line(line); }
  std::string view_text() const;
  std::string entry_text() const;
  std::string events() const;
  void kill_now() { child_->kill_now(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::uint64_t window_ = 0;
};

class XtermCat {
 public:
  // Starts `xterm -u8 -T title -e sh -c 'exec cat > file'` and waits for its window.
  explicit XtermCat(const std::string& title);

  std::uint64_t window() const { return window_; }
  pid_t pid() const { return child_->pid(); }
  std::string output() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::uint64_t window_ = 0;
};

}  // namespace sorvane::testing
