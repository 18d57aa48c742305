// The GTK3 + WebKitGTK window shell: the program's windows (the main window and the capsule)
// hosting web views that show the pages of our own "sorvane://app/" scheme, the page bridge
// (commands with one reply each, events into every page, page-to-page events), window requests
// and queries, the main-thread job queue, the event loop with its signal handling, and the
// yes/no message box. No GTK or WebKit type appears here: callers see plain data.
//
// Threads: `create` and `run` belong to the main thread (the one that calls `create`). Every
// other method may be called from any thread: requests and queries made on the main thread run
// at once; from another thread a request is queued to the main thread and a query waits for
// its answer (at most 5 s, else the error "main thread busy"). Callbacks (commands, page events,
// window events) are called on the main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

// A window as the generated context declares it. Sizes are logical pixels.
struct WindowDecl {
  std::string label;  // "main", "capsule"
  std::string page;   // file under the pages folder, e.g. "index.html"
  std::string title;
  int width = 900;
  int height = 640;
  int min_width = 0;  // 0: no minimum of our own
  int min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool focusable = true;
  // An override-redirect window: the window manager never frames, focuses or stacks it, which is
  // what keeps a click-through strip click-through and out of the focus chain.
  bool popup = false;
};

struct ShellConfig {
  // Names the web-data folder; also the application's identifier.
  std::string identifier;
  // The folder the "sorvane://app/" scheme serves.
  std::filesystem::path pages_dir;
  // WebKit's website-data base folder (local storage lives below it) and its cache folder.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Sent with every page as its Content-Security-Policy header.
  std::string csp;
  // The first window owns the web process; every later one shares it.
  std::vector<WindowDecl> windows;
};

// The single answer of one page command. Copyable handle; the first resolve or reject wins and
// later ones do nothing. Any thread: the answer is handed to the page on the main thread.
class PageReply {
 public:
  struct State;
  explicit PageReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(util::Json value) const;
  // Resolves with JSON text the caller wrote (a record keeps its key order).
  void resolve_json(const std::string& json_text) const;
  void reject(std::string error_text) const;
  // True once an answer was given.
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

struct ShellCallbacks {
  // A page's command other than the shell's own "plugin:" ones. `window` is the calling window's
  // label. Must answer through `reply` exactly once (now or later, from any thread); a command
  // nobody handles should be rejected with "Command <name> not found".
  std::function<void(const std::string& window, const std::string& command, const util::Json& args,
                     const RepeatedFields& repeated_fields, PageReply reply)>
      on_command;
  // An event a page emitted; it has already been delivered to every page.
  std::function<void(const std::string& window, const std::string& event, const util::Json& payload)>
      on_page_event;
  std::function<void(const std::string& window, WindowEvent& event)> on_window_event;
};

// Why the loop ended.
struct LoopEnd {
  int code = 0;
  std::optional<int> signal;  // SIGTERM, SIGINT or SIGHUP when a signal ended it
};

class GtkShell {
 public:
  // Initialises GTK on the calling thread (which becomes the main thread), installs the signal
  // handlers and builds every window of `config`, hidden and realized. Fails with
  // "cannot open display" when there is no X display.
  static ShellResult<std::unique_ptr<GtkShell>> create(ShellConfig config, ShellCallbacks callbacks);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the event loop until `exit` or SIGTERM / SIGINT / SIGHUP. Main thread only.
  LoopEnd run();
  // Ends the loop with `code`. Any thread.
  void exit(int code);

  // Queues `job` to run on the main thread, after every job queued before it. Jobs queued before
  // the loop runs are kept and run once it does.
  void post(std::function<void()> job);
  bool on_main_thread() const;

  // Events into the pages: evaluated in every window's page as the bridge's dispatch.
  void emit_to_pages(const std::string& event, const util::Json& payload);
  // The same with the payload as JSON text, passed on as it is (a record keeps its key order).
  void emit_text_to_pages(const std::string& event, const std::string& payload_json);

  std::vector<std::string> window_labels() const;
  bool has_window(const std::string& label) const;

  // Requests.
  ShellStatus show(const std::string& label);
  ShellStatus hide(const std::string& label);
  ShellStatus unminimize(const std::string& label);
  ShellStatus set_focus(const std::string& label);
  ShellStatus minimize(const std::string& label);
  ShellStatus maximize(const std::string& label);
  ShellStatus unmaximize(const std::string& label);
  ShellStatus set_position(const std::string& label, double x, double y);  // logical
  ShellStatus set_size(const std::string& label, double width, double height);  // logical
  ShellStatus set_focusable(const std::string& label, bool focusable);
  ShellStatus set_ignore_cursor_events(const std::string& label, bool ignore);
  ShellStatus start_dragging(const std::string& label);
  ShellStatus set_icon(const std::string& label, const Image& icon);
  ShellStatus set_always_on_top(const std::string& label, bool on_top);
  // Sets the icon list (big and small sizes); answers how many sizes were taken. Waits for the
  // main thread.
  ShellResult<std::size_t> set_icons(const std::string& label, const std::vector<Image>& icons);
  // Asks the window to close as the window manager's close button does: the window-event
  // callback may keep it.
  ShellStatus close(const std::string& label);
  ShellStatus navigate_page(const std::string& label, const std::string& page);

  // Queries.
  ShellResult<bool> is_visible(const std::string& label);
  ShellResult<bool> is_minimized(const std::string& label);
  ShellResult<bool> is_maximized(const std::string& label);
  ShellResult<bool> is_focused(const std::string& label);
  ShellResult<PhysicalPosition> outer_position(const std::string& label);
  ShellResult<PhysicalSize> outer_size(const std::string& label);
  ShellResult<double> scale_factor(const std::string& label);
  ShellResult<std::uint64_t> native_handle(const std::string& label);  // the toplevel's XID
  ShellResult<NativeView> native_view(const std::string& label);
  ShellResult<NativeStyle> native_style(const std::string& label);
  // Makes the window override-redirect (while unmapped) and asks never to focus it.
  ShellStatus apply_unactivatable_style(const std::string& label);
  // The page address the window's view shows now.
  ShellResult<std::string> current_uri(const std::string& label);

  // A yes/no question with a warning icon and the given button labels, kept above other windows
  // (the capsule too), with no parent. Blocks the caller until answered (a nested loop on the
  // main thread, which keeps serving the other windows); true for Yes.
  bool message_box_yes_no(const std::string& caption, const std::string& text, const std::string& yes_label,
                          const std::string& no_label);
  // The file chooser for ZIP archives, modal and transient for the "main" window (no owner when
  // it is gone). Runs on the main thread, in a nested loop when called there; blocks the caller
  // until the user has answered.
  FileDialogAnswer show_file_dialog(const FileDialogRequest& request);

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The MIME type the pages' scheme sends for a file name ("application/octet-stream" when unknown).
std::string mime_type_for(const std::filesystem::path& file);

// The file a "sorvane://app/<path>" request names inside `pages_dir`, or nothing when the address
// is not ours, names a ".." segment, or is otherwise unusable. "/" names "index.html".
std::optional<std::filesystem::path> resolve_page_path(const std::filesystem::path& pages_dir,
                                                       const std::string& uri);

// True for an address of our own pages ("sorvane://app/…").
bool is_app_uri(const std::string& uri);

// The event a window's own page gets when the window moved (payload {x, y}, physical pixels).
inline constexpr char kWindowMovedEvent[] = "sorvane://window-moved";

// The JSON text of one event as a page receives it: {"event": name, "payload": value}. The page's
// bridge parses it; it is handed over as a string argument, never evaluated.
std::string page_event_message(const std::string& event, const util::Json& payload);
// The JSON text of one command answer as the page's bridge parses it: {"ok":true,"value":<json>}
// (the value is the caller's JSON text, inserted unchanged) or {"ok":false,"error":text}.
std::string page_answer_text(bool ok, const std::string& json_or_error);

// Limits on one message a page sends: bigger or deeper ones are refused unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 64u << 20;
inline constexpr std::size_t kMaxBridgeMessageDepth = 200;

// One page message: {"cmd": name, "args": value}; a missing `args` is an empty object.
struct BridgeMessage {
  std::string cmd;
  util::Json args;
  // Per argument whose object holds fields twice: those fields, in order.
  RepeatedFields repeated_fields;
};
// Reads a page's message; the error is the text the call is rejected with.
util::Result<BridgeMessage, std::string> parse_bridge_message(std::string_view raw);

// Where the built pages are: SORVANE_UI_DIR when set, else <executable folder>/ui when it holds
// index.html (the build puts them there), else <source tree>/ui/dist.
std::filesystem::path default_pages_dir();

}  // namespace sorvane::platform::linux_backend
