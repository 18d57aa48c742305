/*
 * Runs real processes against an X server for desktop tests. ChildProcess spawns a program found
 * on PATH, optionally writing to its standard input through a pipe, and stops it with SIGTERM,
 * then SIGKILL. wait_until is the shared polling loop with a deadline. Window queries open a
 * short-lived Xlib connection with errors silenced, or shell out to xdotool and xwininfo.
 * TargetApp and XtermCat each pair a ChildProcess with a private folder in which the program
 * leaves its output as files.
 */
#include "support/x11_peers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

// posix_spawnp receives this process's current environment, so variables set by ScopedEnv reach
// the child.
extern char** environ;

namespace sorvane::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool stdin_pipe) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (stdin_pipe) {
    // Both ends are close-on-exec; the dup2 onto descriptor 0 makes a copy without that flag, so
    // the child inherits only its standard input.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  }
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (stdin_pipe) {
    // The parent drops the read end so the child sees end-of-file once stdin_fd_ is closed.
    close(fds[0]);
    stdin_fd_ = fds[1];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  // Closing input first lets a child that reads standard input see end-of-file and exit on its
  // own.
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
  }
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  int status = 0;
  // Polls up to 200 times at 10 ms, about two seconds, before falling back to SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_now();
}

void ChildProcess::send_line(const std::string& line) {
  std::string bytes = line + "\n";
  if (stdin_fd_ < 0 ||
      write(stdin_fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot write to the child's input");
  }
}

void ChildProcess::kill_now() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // The blocking waitpid reaps the child; setting pid_ to -1 turns later kill_now, wait_exit and
  // destructor calls into no-ops.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return true;
  }
  int status = 0;
  bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (ended) {
    pid_ = -1;
  }
  return ended;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so one that is already true succeeds even with
    // a zero limit.
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  // The exit status is discarded; only standard output is captured.
  pclose(p);
  return out;
}

std::string run_capture_line(const std::string& command) {
  std::string out = run_capture(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::uint64_t find_window_by_title(const std::string& title, std::chrono::milliseconds limit) {
  std::uint64_t id = 0;
  wait_until(
      [&] {
        // The title must match the whole window name, and any regex characters in it keep their
        // meaning.
        std::string out =
            run_capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
        if (out.empty()) {
          return false;
        }
        // strtoull stops at the first newline, so with several matches the first id is taken; 0
        // means nothing was found in time.
        id = std::strtoull(out.c_str(), nullptr, 10);
        return id != 0;
      },
      limit);
  return id;
}

namespace {

std::optional<bool> input_shape_empty(Display* d, std::uint64_t window) {
  int event_base = 0, error_base = 0;
  // Without the SHAPE extension, the answer is unknown.
  if (!XShapeQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, static_cast<::Window>(window), ShapeInput, &count, &ordering);
  if (rects != nullptr) XFree(rects);
  XSync(d, False);
  // No input rectangles means the window takes no pointer input, so clicks fall through to
  // whatever lies below.
  return count == 0;
}

// A connection of our own whose errors (a window gone meanwhile) are not fatal.
struct QuietDisplay {
  Display* d = XOpenDisplay(nullptr);
  // Members initialise in order: the display opens, then a no-op handler replaces the process-wide
  // one; the destructor reinstates the previous handler.
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  ~QuietDisplay() {
    if (d != nullptr) XCloseDisplay(d);
    XSetErrorHandler(before);
  }
};

}  // namespace

std::optional<bool> passes_clicks(std::uint64_t window) {
  QuietDisplay x;
  if (x.d == nullptr) return std::nullopt;
  XWindowAttributes attrs{};
  // A failed attribute query means the window no longer exists.
  if (XGetWindowAttributes(x.d, static_cast<::Window>(window), &attrs) == 0) return std::nullopt;
  return input_shape_empty(x.d, window);
}

bool viewable(const std::string& window) {
  return run_capture("xwininfo -id " + window + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos;
}

std::optional<int> stacking_rank(std::uint64_t window) {
  QuietDisplay x;
  if (x.d == nullptr) return std::nullopt;
  ::Window top = static_cast<::Window>(window);
  ::Window root = 0;
  // Climbs parents until reaching a direct child of the root, which is the window manager's frame
  // when the window was reparented.
  for (;;) {
    ::Window parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.d, top, &root, &parent, &children, &count)) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root) break;
    top = parent;
  }
  ::Window r = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.d, root, &r, &parent, &children, &count)) return std::nullopt;
  std::optional<int> rank;
  // XQueryTree lists the root's children from bottom to top, so a larger rank is higher in the
  // stack; for example, children [a, frame, b] give rank 1.
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == top) rank = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return rank;
}

std::optional<ScreenBox> screen_box() {
  QuietDisplay x;
  if (x.d == nullptr) return std::nullopt;
  return ScreenBox{0, 0, DisplayWidth(x.d, DefaultScreen(x.d)), DisplayHeight(x.d, DefaultScreen(x.d))};
}

namespace {

std::optional<ScreenBox> box_of(Display* d, ::Window window) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, window, &attrs) == 0) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  // The window's origin is translated into root coordinates, giving its absolute position; width
  // and height exclude the border.
  if (!XTranslateCoordinates(d, window, attrs.root, 0, 0, &x, &y, &child)) return std::nullopt;
  return ScreenBox{x, y, attrs.width, attrs.height};
}

// The first 32-bit item of a window's property of `type`; nothing when it has none.
std::optional<unsigned long> first_item(Display* d, ::Window window, const char* property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> item;
  if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 1, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      actual == type && format == 32 && count == 1 && data != nullptr) {
    // Xlib returns format-32 data as an array of long, hence the unsigned long read.
    item = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return item;
}

}  // namespace

std::optional<ScreenBox> box_on_screen(std::uint64_t window) {
  QuietDisplay x;
  if (x.d == nullptr) return std::nullopt;
  return box_of(x.d, static_cast<::Window>(window));
}

std::vector<ScreenBox> mapped_popup_menus(pid_t pid) {
  QuietDisplay x;
  std::vector<ScreenBox> menus;
  if (x.d == nullptr) return menus;
  const Atom popup_menu = XInternAtom(x.d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x.d, DefaultRootWindow(x.d), &root, &parent, &children, &count)) return menus;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(x.d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
    // An absent property yields nullopt, which compares unequal, so the window is skipped.
    if (first_item(x.d, children[i], "_NET_WM_PID", XA_CARDINAL) != static_cast<unsigned long>(pid)) continue;
    if (first_item(x.d, children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM) != popup_menu) continue;
    if (auto box = box_of(x.d, children[i])) menus.push_back(*box);
  }
  if (children != nullptr) XFree(children);
  return menus;
}

bool click_once_it_passes_clicks(std::uint64_t window, std::chrono::milliseconds limit) {
  QuietDisplay x;
  if (x.d == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A nullopt answer, such as a missing SHAPE extension, keeps polling until the deadline.
  while (input_shape_empty(x.d, window) != std::optional<bool>(true)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The press and release of button 1 go to wherever the pointer currently is; XSync makes sure
  // the server has both before returning.
  XTestFakeButtonEvent(x.d, 1, True, CurrentTime);
  XTestFakeButtonEvent(x.d, 1, False, CurrentTime);
  XSync(x.d, False);
  return true;
}

TargetApp::TargetApp(const std::string& title) {
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{SORVANE_TARGET_APP_PATH, dir_.path().string(), title}, true);
  std::string ready;
  if (!wait_until(
          [&] {
            // A missing file reads as empty, so polling continues until the app writes its window
            // id.
            ready = read_all(dir_ / "ready");
            return !ready.empty();
          },
          std::chrono::seconds(60))) {
    throw std::runtime_error("the target app did not come up");
  }
  window_ = std::strtoull(ready.c_str(), nullptr, 16);
}

std::string TargetApp::view_text() const {
  return read_all(dir_ / "view.txt");
}
std::string TargetApp::entry_text() const {
  return read_all(dir_ / "entry.txt");
}
std::string TargetApp::events() const {
  return read_all(dir_ / "events.log");
}

XtermCat::XtermCat(const std::string& title) {
  auto out = (dir_ / "cat.out").string();
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"xterm", "-u8", "-T", title, "-e", "sh", "-c",
                               "exec cat > '" + out + "'"},
      false);
  // The window is located by its exact title, waiting up to 60 seconds.
  window_ = find_window_by_title(title, std::chrono::seconds(60));
  if (window_ == 0) {
    throw std::runtime_error("xterm did not come up");
  }
}

std::string XtermCat::output() const {
  return read_all(dir_ / "cat.out");
}

}  // namespace sorvane::testing
