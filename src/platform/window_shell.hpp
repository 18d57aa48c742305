// The window shell: the application object that owns the windows ("main" and the capsule), the
// managed state, the event bus to the pages and to core listeners, the command bridge from the
// pages, the tray, message boxes and the event loop. This header is plain C++ (no toolkit
// headers); a backend (the GTK one in platform/linux, the headless one, the simulated one in the
// tests) derives from `App` and `Window` and is built through a `Builder`.
//
// Threads: every public member of `App`, `Window`, `MenuItem` and `TrayIcon` may be called from
// any thread; a backend marshals toolkit work to its main thread. A query made on another thread
// waits for the main thread; a job posted with `run_on_main_thread` never runs inline and jobs run
// in the order they were posted, also those posted before the loop starts. Core listeners run on
// the emitting thread. `setup`, window events, menu and icon events and the run-event handler run
// on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/file_dialog.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::platform {

// Errors of the shell are its own error texts.
template <class T>
using ShellResult = util::Result<T, std::string>;
using ShellStatus = util::Status<std::string>;

// A picture in straight (not premultiplied) RGBA, rows from top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Image&, const Image&) = default;
};

// ---- The generated context: plain data, built off the main thread, before any toolkit runs.

struct WindowConfig {
  std::string label;  // "main", "capsule"
  std::string page;   // the page inside the app's own scheme, e.g. "index.html"
  std::string title;
  double width = 800;   // logical pixels
  double height = 600;
  // The smallest size the user can shrink the window to; 0 leaves it to the toolkit.
  double min_width = 0;
  double min_height = 0;
  bool visible = false;  // both windows are created hidden
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool focusable = true;
};

struct Context {
  std::string identifier;    // names the web-view storage folder
  std::string product_name;  // "Sorvane"
  std::string version;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // The program's icon in its sizes (largest first); nullopt when the build carries none.
  std::optional<std::vector<Image>> default_window_icon;
};

// ---- Windows

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the display system itself says of a window (the X server and the window manager), as
// opposed to what the toolkit believes. Each value is nullopt when it could not be read.
struct NativeView {
  std::optional<bool> visible;
  std::optional<bool> iconic;
  std::optional<bool> foreground;
  std::optional<std::array<std::int32_t, 4>> rect;  // left, top, right, bottom
};

// What the display system holds of a window that keeps it from taking the focus and out of the
// task bar (X11: override-redirect, the WM_HINTS input flag, _NET_WM_STATE_SKIP_TASKBAR).
struct NativeStyle {
  bool override_redirect = false;  // the window manager neither frames, focuses nor lists it
  bool input_hint = true;          // false: the window manager is asked never to focus it
  bool skip_taskbar = false;
  // Never activated by a click or a map.
  bool no_activate() const { return override_redirect || !input_hint; }
  // Kept out of the task bar and the window switcher.
  bool tool_window() const { return override_redirect || skip_taskbar; }
  friend bool operator==(const NativeStyle&, const NativeStyle&) = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual ShellStatus show() = 0;
  virtual ShellStatus hide() = 0;
  virtual ShellStatus unminimize() = 0;  // "restore"
  virtual ShellStatus set_focus() = 0;
  virtual ShellStatus minimize() = 0;
  virtual ShellStatus maximize() = 0;
  virtual ShellStatus unmaximize() = 0;
  // Asks the window to close; goes through the window-event handler like a close from the
  // window manager.
  virtual ShellStatus close() = 0;
  virtual ShellStatus set_icon(const Image& icon) = 0;
  // Sets the window's icon list (big and small sizes); answers how many sizes were taken.
  virtual ShellResult<std::size_t> set_icons(const std::vector<Image>& icons) = 0;
  virtual ShellStatus set_position(double x, double y) = 0;  // logical pixels
  virtual ShellStatus set_size(double width, double height) = 0;
  virtual ShellStatus set_focusable(bool focusable) = 0;
  virtual ShellStatus set_always_on_top(bool on_top) = 0;
  // Click-through: pointer events pass to whatever lies below.
  virtual ShellStatus set_ignore_cursor_events(bool ignore) = 0;
  // Hands the window to the system's move loop.
  virtual ShellStatus start_dragging() = 0;

  virtual ShellResult<bool> is_visible() const = 0;
  virtual ShellResult<bool> is_minimized() const = 0;
  virtual ShellResult<bool> is_focused() const = 0;
  virtual ShellResult<bool> is_maximized() const = 0;
  virtual ShellResult<PhysicalPosition> outer_position() const = 0;
  virtual ShellResult<PhysicalSize> outer_size() const = 0;
  virtual ShellResult<double> scale_factor() const = 0;
  // The X11 window id of the toplevel; an error before the window is realized.
  virtual ShellResult<std::uint64_t> native_handle() const = 0;
  // nullopt when the window has no native handle.
  virtual std::optional<NativeView> native_view() const = 0;
  // The live style of the native window; an error before the window is realized or where the
  // shell cannot read it.
  virtual ShellResult<NativeStyle> native_style() const {
    return util::Err(std::string("this shell has no native style"));
  }
  // Adds the style that keeps the window from ever taking the focus and out of the task bar.
  virtual ShellStatus apply_unactivatable_style() {
    return util::Err(std::string("this shell has no native style"));
  }
};
using WindowPtr = std::shared_ptr<Window>;

enum class WindowEventKind : std::uint8_t {
  CloseRequested,
  Moved,
  Resized,
  Focused,
  Blurred,
  ScaleFactorChanged,
  Destroyed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::optional<PhysicalPosition> position;  // Moved
  std::optional<PhysicalSize> size;          // Resized
  // Meaningful for CloseRequested only: the backend keeps the window when this is set.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// ---- Tray and menus

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual ShellStatus set_text(const std::string& text) = 0;
  virtual ShellStatus set_enabled(bool enabled) = 0;
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual ShellStatus set_icon(const Image& icon) = 0;
  virtual ShellStatus set_tooltip(const std::string& text) = 0;
};
using TrayIconPtr = std::shared_ptr<TrayIcon>;

enum class TrayIconEvent : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };

class App;
using AppHandle = std::shared_ptr<App>;

struct TrayConfig {
  Image icon;
  std::string tooltip;
  // The menu in its order; a null entry is a separator.
  std::vector<MenuItemPtr> menu;
  std::function<void(const AppHandle&, const std::string& item_id)> on_menu;
  std::function<void(const AppHandle&, TrayIconEvent)> on_icon;
};

// ---- Plugins

// Start at sign-in, registering the program with the launch arguments given to the builder.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual ShellStatus enable() = 0;
  virtual ShellStatus disable() = 0;
  virtual ShellResult<bool> is_enabled() = 0;
};

// Opens an address or a folder with the desktop's default handler (never through a shell).
class ShellOpen {
 public:
  virtual ~ShellOpen() = default;
  virtual ShellStatus open(const std::string& path_or_url) = 0;
};

// ---- The command bridge

struct ReplyOutcome {
  bool ok = false;
  util::Json value;   // when ok
  std::string json;   // when ok: the answer exactly as the page receives it (compact JSON)
  std::string error;  // when not ok
};

// The answer handle of one page call: it answers at most once (later answers are ignored) and,
// when dropped unanswered, rejects the call with kUnansweredReplyText. Move-only; any thread.
class Reply {
 public:
  using Sink = std::function<void(ReplyOutcome)>;
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // False when the call was answered already (or the handle is empty).
  bool resolve(util::Json value);
  // Resolves with JSON text the caller wrote (and so checked): a record keeps its key order.
  bool resolve_json(std::string json_text);
  bool reject(std::string text);
  bool pending() const;

 private:
  struct Shared {
    Sink sink;
    std::atomic<bool> answered{false};
  };
  bool answer(ReplyOutcome outcome);
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::string_view kUnansweredReplyText = "the command ended without an answer";

// For each argument whose object gave fields more than once, those fields in the order their
// repetitions came: the JSON value of `args` keeps only one of each, so a reader that refuses
// repeated fields asks here.
using RepeatedFields = std::map<std::string, std::vector<std::string>>;

struct Invocation {
  std::string command;
  util::Json args;           // the arguments object
  std::string window_label;  // the calling window
  Reply reply;
  RepeatedFields repeated_fields;
};

// The command router: answers true when it took the call (the reply was sent, or will be by a
// task it started); false for a name it does not know, which the bridge then rejects with
// "Command <name> not found".
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;

// What every backend does with one page call: hands it to the router, rejects an unknown name
// with the not-found text, and turns an exception escaping the router into a panic report and a
// rejection.
void dispatch_command(const AppHandle& app, const CommandHandler& handler, Invocation invocation);
std::string command_not_found_text(std::string_view command);

// ---- The event bus

using ListenerId = std::uint64_t;
// A core listener gets the payload as JSON text.
using Listener = std::function<void(const std::string& payload_json)>;

class EventBus {
 public:
  ListenerId listen(std::string event, Listener fn);
  void unlisten(ListenerId id);
  // Calls every listener of the event on this thread, in registration order; an exception from a
  // listener is reported as a panic and the others still run. The lock is not held while they run.
  void dispatch(std::string_view event, const std::string& payload_json) const;

 private:
  mutable std::mutex mu_;
  ListenerId next_ = 1;
  std::map<ListenerId, std::pair<std::string, std::shared_ptr<Listener>>> listeners_;
};

// ---- Managed state: one value per type, looked up by type. The order of registration is kept.

class StateRegistry {
 public:
  // False when a value of this type is registered already (the first stays).
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get(std::type_index type) const;
  std::vector<std::type_index> order() const;

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::type_index> order_;
};

// ---- Run events

enum class RunEventKind : std::uint8_t {
  Ready,  // the loop is about to start
  Exit,   // the loop has ended; sent once, before the process ends
};
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;
};
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// ---- The application

class App : public std::enable_shared_from_this<App> {
 public:
  App(Context context, std::vector<std::string> args);
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() { return shared_from_this(); }
  const Context& context() const { return context_; }
  // The command line, the program's own path first.
  const std::vector<std::string>& args() const { return args_; }
  // A short lower-case word naming the backend, used in window diagnostics.
  virtual std::string_view shell_name() const = 0;

  virtual WindowPtr get_window(std::string_view label) const = 0;
  virtual std::vector<WindowPtr> windows() const = 0;

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.put(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(states_.get(std::type_index(typeid(T))));
  }
  const StateRegistry& states() const { return states_; }

  // To every page and to every core listener of the event (and, when SORVANE_PAGE_EVENT_LOG
  // names a file, one line there for the process tests).
  ShellStatus emit(std::string_view event, const util::Json& payload);
  // The same for a record whose members keep their declared order in the payload.
  ShellStatus emit_record(std::string_view event, const util::OrderedJson& payload);
  ListenerId listen(std::string event, Listener fn) { return bus_.listen(std::move(event), std::move(fn)); }
  void unlisten(ListenerId id) { bus_.unlisten(id); }

  // Queues the job for the main thread; false when it cannot be queued (the loop has ended).
  virtual bool run_on_main_thread(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;
  // Ends the loop; the Exit run event follows with this code.
  virtual void exit(int code) = 0;

  virtual ShellResult<MenuItemPtr> create_menu_item(const std::string& id, const std::string& text,
                                                    bool enabled) = 0;
  virtual ShellResult<TrayIconPtr> create_tray(TrayConfig config) = 0;
  // A warning box with a Yes and a No button under the labels given, no owner window, kept
  // above others; true only for Yes. Blocks the calling thread until it is answered.
  virtual bool message_box_yes_no(const std::string& caption, const std::string& text, const std::string& yes_label,
                                  const std::string& no_label) = 0;
  // A file chooser for ZIP archives, modal and owned by the "main" window (no owner when that
  // window is missing). Blocks the calling thread until the user has answered; on the main
  // thread it runs a nested loop, so other work keeps being served meanwhile.
  virtual FileDialogAnswer show_file_dialog(const FileDialogRequest& request) {
    (void)request;
    return {std::nullopt, std::string("this shell has no file dialog")};
  }

  // Null when the plugin was not added to the builder.
  virtual Autostart* autostart() = 0;
  virtual ShellOpen* shell_open() = 0;

  // Runs the loop on the calling thread (which becomes the main thread) until `exit` or a
  // termination signal (SIGTERM, SIGINT, SIGHUP; these declare nothing). Hands Ready before and
  // exactly one Exit after the loop to the handler, then answers the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;

 protected:
  // Delivers an event to every page (the backend's part of `emit`).
  virtual ShellStatus deliver_to_pages(std::string_view event, const std::string& payload_json) = 0;
  const EventBus& bus() const { return bus_; }

 private:
  Context context_;
  std::vector<std::string> args_;
  StateRegistry states_;
  EventBus bus_;
};

// ---- The builder

using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Runs once on the main thread after the windows exist; an error fails the build.
using SetupFn = std::function<ShellStatus(const AppHandle&)>;

struct ShellParts {
  std::vector<std::string> args;
  // The instance tag of the shell's identity, already trimmed and checked; none when untagged.
  // Names what a tagged instance keeps apart: its web profile, autostart entry and tray id.
  std::optional<std::string> instance_tag;
  bool shell_open_plugin = false;
  std::optional<std::vector<std::string>> autostart_args;  // set when the plugin was added
  CommandHandler command_handler;
  WindowEventHandler window_event_handler;
  SetupFn setup;
};

// A backend's build: creates the windows from the context (hidden), then runs setup.
using BackendBuild = std::function<ShellResult<AppHandle>(ShellParts, Context)>;

class Builder {
 public:
  explicit Builder(BackendBuild backend) : backend_(std::move(backend)) {}
  Builder& args(std::vector<std::string> argv);
  Builder& instance_tag(std::optional<std::string> tag);
  Builder& plugin_shell_open();
  Builder& plugin_autostart(std::vector<std::string> launch_args);
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupFn fn);
  const ShellParts& parts() const { return parts_; }
  ShellResult<AppHandle> build(Context context) &&;

 private:
  BackendBuild backend_;
  ShellParts parts_;
};

// How `run` obtains the builder of the window shell it runs on.
using ShellFactory = std::function<Builder()>;

}  // namespace sorvane::platform
