// The private state of GtkShell, shared by the files that implement it: the queue of jobs for the
// main thread, one record per window, GtkShell::Impl, and the helpers more than one of those files
// uses. GTK and WebKit are touched on the main thread only; `request` and `query` carry a call
// from any other thread there.
#pragma once

#include "platform/linux/gtk_shell.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "util/files.hpp"
#include "util/numeric.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

// The system headers come last: Xlib defines macros (Status, None, Bool) that would otherwise
// rewrite names in the project's own headers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

namespace sorvane::platform::linux_backend {

namespace fs = std::filesystem;
using util::Json;

inline constexpr char kAppPrefix[] = "sorvane://app/";
inline constexpr auto kQueryWait = std::chrono::seconds(5);

inline std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The page side of the bridge, put into every page before its own scripts run.
std::string bridge_script(const std::string& label);

// Evaluated in a page with the event message as its one string argument `m`.
inline constexpr char kDispatchBody[] = "if (window.__SORVANE__) window.__SORVANE__.__dispatch(m);";

struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  std::thread::id main_thread;
};

// Queues `job` for the main thread (any thread may call it).
void post_job(const std::shared_ptr<MainQueue>& queue, std::function<void()> job);

// A popup changes what the screen shows of it only once its page has painted the new state: a
// shown popup is mapped with nothing of it on the screen, a resized one keeps its old look on the
// screen, until the page has rendered a frame at the window's new size or the wait runs out
// (gtk_shell_paint_wait.cpp).
struct PaintWait {
  unsigned generation = 0;         // of the page question now in flight
  gint64 deadline_us = 0;          // monotonic; the wait never outlasts it
  guint timer = 0;                 // the GLib source that ends the wait at the deadline
  GCancellable* asking = nullptr;  // the page question in flight
  int width = 0, height = 0;       // the size, in logical pixels, the page must have painted at
  ::Window old_look = 0;           // a resize: the window that shows the look from before it
};

struct WindowRec {
  GtkShell::Impl* impl = nullptr;
  WindowDecl decl;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  bool ignore_cursor = false;
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
  // A move loop of our own (an override-redirect window has no window manager to run one): the
  // pointer's and the window's root positions when it began.
  bool dragging = false;
  int drag_pointer_x = 0, drag_pointer_y = 0, drag_window_x = 0, drag_window_y = 0;
  std::optional<PaintWait> paint_wait;
  unsigned paint_generation = 0;
};

struct GtkShell::Impl {
  ShellConfig config;
  ShellCallbacks callbacks;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WindowRec>> windows;
  std::atomic<int> exit_code{0};
  std::optional<int> end_signal;
  std::vector<guint> signal_sources;
  // File choosers and the yes/no box now running their nested loop (main thread only). Ending
  // the program cancels them: the outer loop cannot end while one of them still runs.
  std::vector<GtkWidget*> open_choosers;

  void end_loop() {
    for (GtkWidget* chooser : std::vector<GtkWidget*>(open_choosers)) {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    if (loop) g_main_loop_quit(loop);
  }

  WindowRec* find(const std::string& label) {
    for (auto& w : windows) {
      if (w->decl.label == label) return w.get();
    }
    return nullptr;
  }

  bool on_main() const { return std::this_thread::get_id() == queue->main_thread; }

  // Runs `fn` on the main thread with the live window; a request from another thread is queued
  // and its failure is not waited for.
  ShellStatus request(const std::string& label, std::function<ShellStatus(WindowRec&)> fn) {
    auto run = [this, label, fn]() -> ShellStatus {
      WindowRec* w = find(label);
      if (!w) return util::Err(fmt::format("window '{}' not found", label));
      if (!w->window) return util::Err(fmt::format("window '{}' was destroyed", label));
      return fn(*w);
    };
    if (on_main()) return run();
    post_job(queue, [run]() { (void)run(); });
    return util::ok();
  }

  template <class T>
  ShellResult<T> query(const std::string& label, std::function<ShellResult<T>(WindowRec&)> fn) {
    auto run = [this, label, fn]() -> ShellResult<T> {
      WindowRec* w = find(label);
      if (!w) return util::Err(fmt::format("window '{}' not found", label));
      if (!w->window) return util::Err(fmt::format("window '{}' was destroyed", label));
      return fn(*w);
    };
    if (on_main()) return run();
    auto promise = std::make_shared<std::promise<ShellResult<T>>>();
    auto future = promise->get_future();
    post_job(queue, [promise, run]() { promise->set_value(run()); });
    if (future.wait_for(kQueryWait) != std::future_status::ready) {
      return util::Err(std::string("main thread busy"));
    }
    return future.get();
  }

  void deliver_to_pages(const std::string& event, const Json& payload) {
    deliver_message_to_pages(page_event_message(event, payload));
  }

  // An event for one window's own page only.
  static void deliver_to_window(WindowRec& w, const std::string& event, const Json& payload) {
    if (!w.view) return;
    std::string message = page_event_message(event, payload);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "m", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(w.view, kDispatchBody, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // The message goes in as the function's string argument, never as script text.
  void deliver_message_to_pages(const std::string& message) {
    for (auto& w : windows) {
      if (!w->view) continue;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "m", g_variant_new_string(message.c_str()));
      webkit_web_view_call_async_javascript_function(w->view, kDispatchBody, -1, g_variant_dict_end(&args),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  void window_event(WindowRec& w, WindowEvent& ev) {
    if (!callbacks.on_window_event) return;
    util::run_catching_panic([&] { callbacks.on_window_event(w.decl.label, ev); });
  }

  void handle_plugin(WindowRec& w, const std::string& command, const Json& args, const PageReply& reply);
  void handle_message(WindowRec& w, JSCValue* value, WebKitScriptMessageReply* raw_reply);
};

// --- Shared by the files of the shell (main thread only) -----------------------------------------

// The bridge: a page's message, its reply, and the pages' own scheme.
PageReply make_reply(GtkShell::Impl* impl, JSCValue* value, WebKitScriptMessageReply* raw);
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

// Window operations: the native window, the server's time, the input shape and our own drag.
GdkWindow* gdk_of(WindowRec& w);
guint32 server_time(WindowRec& w);
void apply_input_shape(WindowRec& w);
gboolean on_drag_motion(GtkWidget*, GdkEventMotion* e, gpointer data);
gboolean on_drag_release(GtkWidget*, GdkEventButton*, gpointer data);
gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data);
// Moves a window (logical pixels), and with it the old look a popup's resize keeps on the screen.
void move_window(WindowRec& w, int x, int y);

// A popup shown or resized once its page has painted (gtk_shell_paint_wait.cpp).
// Maps a hidden popup with nothing of it on the screen until its page has painted.
void show_when_painted(WindowRec& w);
// Resizes a popup (logical pixels); a shown one keeps its old look on the screen until its page
// has painted at the new size.
void resize_when_painted(WindowRec& w, int width, int height);
// Ends a wait without showing anything new (the window is being hidden or destroyed).
void drop_paint_wait(WindowRec& w);
// Whether the window's bounding shape leaves nothing of it on the screen.
bool shape_hides_all(Display* display, ::Window xid);

}  // namespace sorvane::platform::linux_backend
