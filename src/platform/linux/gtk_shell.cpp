#include "platform/linux/gtk_shell.hpp"

#include <atomic>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "util/files.hpp"
#include "util/numeric.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

// The system headers come last: Xlib defines macros (Status, None, Bool) that would otherwise
// rewrite names in the project's own headers.
#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace sorvane::platform::linux_backend {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr char kAppPrefix[] = "sorvane://app/";
constexpr char kHandlerName[] = "sorvane";
constexpr auto kQueryWait = std::chrono::seconds(5);

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The page side of the bridge, put into every page before its own scripts run. It offers
// invoke / emit / listen and the dispatch that evaluated events call.
std::string bridge_script(const std::string& label) {
  // Answers and events arrive as JSON text that the page parses: nothing the core sends is ever
  // evaluated as script.
  static constexpr char kBody[] = R"JS(
  if (window.__SORVANE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.sorvane) return;
  const handler = window.webkit.messageHandlers.sorvane;
  const listeners = new Map();
  async function call(message) {
    const text = await handler.postMessage(JSON.stringify(message));
    let answer = null;
    try { answer = typeof text === 'string' ? JSON.parse(text) : null; } catch (e) { answer = null; }
    if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
    throw (answer && typeof answer.error === 'string') ? answer.error : 'malformed bridge answer';
  }
  const bridge = {
    label,
    invoke(command, args) {
      return call({cmd: String(command), args: args === undefined ? {} : args});
    },
    emit(event, payload) {
      return call({cmd: 'plugin:event|emit',
                   args: {event: String(event), payload: payload === undefined ? null : payload}});
    },
    listen(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (e) => callback(e);
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    __dispatch(text) {
      let message;
      try { message = JSON.parse(text); } catch (e) { return; }
      if (!message || typeof message.event !== 'string') return;
      const set = listeners.get(message.event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry({event: message.event, payload: message.payload}); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__SORVANE__',
                        {value: Object.freeze(bridge), writable: false, configurable: false});
)JS";
  return "(function(){const label=" + dump_json(Json(label)) + ";" + kBody + "})();";
}

// Evaluated in a page with the event message as its one string argument `m`.
constexpr char kDispatchBody[] = "if (window.__SORVANE__) window.__SORVANE__.__dispatch(m);";

struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  std::thread::id main_thread;
};

// One idle source per job; each pops the oldest job, so jobs run in the order they were queued
// whatever order GLib dispatches equal-priority sources in.
gboolean run_one_job(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<MainQueue>*>(data);
  std::function<void()> job;
  {
    std::lock_guard lock((*holder)->mu);
    if ((*holder)->jobs.empty()) return G_SOURCE_REMOVE;
    job = std::move((*holder)->jobs.front());
    (*holder)->jobs.pop_front();
  }
  util::run_catching_panic(job);
  return G_SOURCE_REMOVE;
}

void post_job(const std::shared_ptr<MainQueue>& queue, std::function<void()> job) {
  {
    std::lock_guard lock(queue->mu);
    queue->jobs.push_back(std::move(job));
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT, run_one_job, new std::shared_ptr<MainQueue>(queue),
      [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

bool is_app_uri(const std::string& uri) { return util::starts_with(uri, kAppPrefix); }

std::optional<fs::path> resolve_page_path(const fs::path& pages_dir, const std::string& uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view rest(uri);
  rest.remove_prefix(sizeof(kAppPrefix) - 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = percent_decode(rest);
  if (!decoded) return std::nullopt;
  fs::path out = pages_dir;
  bool any = false;
  for (const auto& segment : util::split(*decoded, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\\') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    out /= segment;
    any = true;
  }
  if (!any) out /= "index.html";
  return out;
}

std::string mime_type_for(const fs::path& file) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".html", "text/html"},  {".htm", "text/html"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"},
      {".map", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".otf", "font/otf"},
      {".wasm", "application/wasm"},          {".txt", "text/plain"},
  };
  auto it = kTypes.find(util::ascii_lower(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string page_event_message(const std::string& event, const Json& payload) {
  return dump_json(Json{{"event", event}, {"payload", payload}});
}

std::string page_answer_text(bool ok, const std::string& json_or_error) {
  if (ok) return "{\"ok\":true,\"value\":" + json_or_error + "}";
  return dump_json(Json{{"ok", false}, {"error", json_or_error}});
}

namespace {

// The deepest nesting of arrays and objects in JSON text (strings skipped); stops counting past
// `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

util::Result<BridgeMessage, std::string> parse_bridge_message(std::string_view raw) {
  if (raw.size() > kMaxBridgeMessageBytes) return util::Err(std::string("bridge message too large"));
  if (nesting_depth(raw, kMaxBridgeMessageDepth) > kMaxBridgeMessageDepth) {
    return util::Err(std::string("bridge message nested too deeply"));
  }
  // Containers open while parsing; the third level is an argument's own object.
  struct Open {
    bool object = false;
    std::string key;  // the latest key of an object
    std::set<std::string> keys;
  };
  std::vector<Open> open;
  RepeatedFields repeated;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed_value) {
    switch (event) {
      case Json::parse_event_t::object_start: open.push_back({true, {}, {}}); break;
      case Json::parse_event_t::array_start: open.push_back({false, {}, {}}); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty() || !open.back().object) break;
        const auto& key = parsed_value.get_ref<const std::string&>();
        Open& here = open.back();
        here.key = key;
        if (!here.keys.insert(key).second && open.size() == 3 && open[0].key == "args" && open[1].object) {
          repeated[open[1].key].push_back(key);
        }
        break;
      }
      default: break;
    }
    return true;
  };
  Json parsed_json = Json::parse(raw.begin(), raw.end(), watch, /*allow_exceptions=*/false);
  if (parsed_json.is_discarded() || !parsed_json.is_object()) return util::Err(std::string("malformed bridge message"));
  Json& message = parsed_json;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return util::Err(std::string("malformed bridge message"));
  BridgeMessage out;
  out.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  out.args = args == message.end() ? Json::object() : std::move(*args);
  if (out.args.is_object()) out.repeated_fields = std::move(repeated);
  return util::Ok(std::move(out));
}

fs::path default_pages_dir() {
  if (const char* env = std::getenv("SORVANE_UI_DIR"); env && *env) return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& candidate : {exe.parent_path() / "ui", exe.parent_path() / "ui" / "dist"}) {
      if (fs::is_regular_file(candidate / "index.html", ec)) return candidate;
    }
  }
#ifdef SORVANE_SOURCE_TREE
  fs::path tree(SORVANE_SOURCE_TREE);
  if (fs::is_regular_file(tree / "ui" / "dist" / "index.html", ec)) return tree / "ui" / "dist";
  return exe.parent_path() / "ui";
#else
  return exe.parent_path() / "ui";
#endif
}

// ---------------------------------------------------------------------------------------------
// Replies

struct PageReply::State {
  std::atomic<bool> answered{false};
  WebKitScriptMessageReply* reply = nullptr;  // owned ref, released on the main thread
  JSCContext* context = nullptr;              // owned ref
  std::shared_ptr<MainQueue> queue;

  void send(std::string text) {
    if (answered.exchange(true)) return;
    auto deliver = [this, text = std::move(text)]() {
      // JSON text holds no raw NUL: control characters are always escaped.
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    };
    if (std::this_thread::get_id() == queue->main_thread) {
      deliver();
    } else {
      // The state must outlive the queued job; the job holds the last reference when needed.
      post_job(queue, [self = self_ref.lock(), deliver]() { (void)self; deliver(); });
    }
  }
  std::weak_ptr<State> self_ref;

  ~State() {
    auto* r = reply;
    auto* c = context;
    auto release = [r, c]() {
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    };
    if (std::this_thread::get_id() == queue->main_thread) {
      release();
    } else {
      post_job(queue, release);
    }
  }
};

void PageReply::resolve(Json value) const { state_->send(page_answer_text(true, dump_json(value))); }
void PageReply::resolve_json(const std::string& json_text) const {
  state_->send(page_answer_text(true, json_text));
}
void PageReply::reject(std::string error_text) const { state_->send(page_answer_text(false, error_text)); }
bool PageReply::answered() const { return state_->answered.load(); }

// ---------------------------------------------------------------------------------------------
// The shell

namespace {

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
};

}  // namespace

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

namespace {

PageReply make_reply(GtkShell::Impl* impl, JSCValue* value, WebKitScriptMessageReply* raw) {
  auto state = std::make_shared<PageReply::State>();
  state->reply = webkit_script_message_reply_ref(raw);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->queue = impl->queue;
  state->self_ref = state;
  return PageReply(state);
}

GdkWindow* gdk_of(WindowRec& w) { return gtk_widget_get_window(w.window); }

guint32 server_time(WindowRec& w) {
  GdkWindow* g = gdk_of(w);
  return g ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME;
}

void apply_input_shape(WindowRec& w) {
  if (w.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w.window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(w.window, nullptr);
  }
}

// --- GTK and WebKit signal handlers -------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  WindowEvent ev{WindowEventKind::CloseRequested};
  w->impl->window_event(*w, ev);
  return ev.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->window = nullptr;
  w->view = nullptr;
  WindowEvent ev{WindowEventKind::Destroyed};
  w->impl->window_event(*w, ev);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (e->x != w->last_x || e->y != w->last_y) {
    w->last_x = e->x;
    w->last_y = e->y;
    WindowEvent ev{WindowEventKind::Moved};
    int scale = gtk_widget_get_scale_factor(w->window);
    ev.position = PhysicalPosition{e->x * scale, e->y * scale};
    w->impl->window_event(*w, ev);
    GtkShell::Impl::deliver_to_window(*w, kWindowMovedEvent, Json{{"x", e->x * scale}, {"y", e->y * scale}});
  }
  if (e->width != w->last_w || e->height != w->last_h) {
    w->last_w = e->width;
    w->last_h = e->height;
    WindowEvent ev{WindowEventKind::Resized};
    int scale = gtk_widget_get_scale_factor(w->window);
    ev.size = PhysicalSize{static_cast<std::uint32_t>(e->width * scale), static_cast<std::uint32_t>(e->height * scale)};
    w->impl->window_event(*w, ev);
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  WindowEvent ev{WindowEventKind::Focused};
  w->impl->window_event(*w, ev);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  WindowEvent ev{WindowEventKind::Blurred};
  w->impl->window_event(*w, ev);
  return FALSE;
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  WindowEvent ev{WindowEventKind::ScaleFactorChanged};
  w->impl->window_event(*w, ev);
}

void end_own_drag(WindowRec& w) {
  if (!w.dragging) return;
  w.dragging = false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
  if (seat) gdk_seat_ungrab(seat);
}

gboolean on_drag_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (!w->dragging) return FALSE;
  // A release that came before the grab leaves no button down: the drag is over.
  if ((e->state & GDK_BUTTON1_MASK) == 0) {
    end_own_drag(*w);
    return TRUE;
  }
  gtk_window_move(GTK_WINDOW(w->window), w->drag_window_x + static_cast<int>(e->x_root) - w->drag_pointer_x,
                  w->drag_window_y + static_cast<int>(e->y_root) - w->drag_pointer_y);
  return TRUE;
}

gboolean on_drag_release(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (!w->dragging) return FALSE;
  end_own_drag(*w);
  return TRUE;
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->dragging = false;
  return FALSE;
}

void on_map(GtkWidget*, gpointer data) {
  // X forgets nothing here, but GTK re-creates the input shape on some re-maps; set it again so
  // a click-through window stays click-through after every show.
  auto* w = static_cast<WindowRec*>(data);
  if (w->ignore_cursor) apply_input_shape(*w);
}

// Only our own pages may be shown; every other navigation and every new window is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    forensic::forensic_tagged("window", fmt::format("'{}': refused a new window", w->decl.label));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !is_app_uri(uri)) {
      std::string scheme = uri ? std::string(uri).substr(0, std::string(uri).find(':')) : "";
      forensic::forensic_tagged(
          "window", fmt::format("'{}': refused navigation to a foreign address (scheme {})",
                                w->decl.label, util::quoted(scheme)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  forensic::forensic_tagged("window", fmt::format("'{}': web process ended ({})", w->decl.label,
                                                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                  : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                      ? "memory limit"
                                                      : "terminated by the program"));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->impl->handle_message(*w, value, reply);
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [&](GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  auto path = resolve_page_path(impl->config.pages_dir, uri ? uri : "");
  if (!path) return fail(G_IO_ERROR_PERMISSION_DENIED, "refused");
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return fail(G_IO_ERROR_NOT_FOUND, "not found");
  auto bytes = util::read_file(*path);
  if (bytes.is_err()) return fail(G_IO_ERROR_FAILED, "unreadable");
  const std::string& data_text = bytes.value();
  GBytes* gbytes = g_bytes_new(data_text.data(), data_text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(data_text.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, mime_type_for(*path).c_str());
  // With headers of our own WebKit takes the type from them, not from the response's field.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime_type_for(*path).c_str());
  if (!impl->config.csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", impl->config.csp.c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

gboolean on_unix_signal(gpointer data);

struct SignalCtx {
  GtkShell::Impl* impl;
  int signal;
};

gboolean on_unix_signal(gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  if (!ctx->impl->end_signal) ctx->impl->end_signal = ctx->signal;
  ctx->impl->end_loop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void GtkShell::Impl::handle_message(WindowRec& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  PageReply reply = make_reply(this, value, raw_reply);
  // The address is checked on every message: a page that is not ours never reaches a command.
  const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    forensic::forensic_tagged("window",
                              fmt::format("'{}': refused a bridge message from a foreign page", w.decl.label));
    reply.reject("refused: not an app page");
    return;
  }
  if (!jsc_value_is_string(value)) {
    reply.reject("malformed bridge message");
    return;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  auto parsed = parse_bridge_message(std::string_view(data ? data : "", data ? size : 0));
  if (bytes) g_bytes_unref(bytes);
  if (parsed.is_err()) {
    reply.reject(parsed.error());
    return;
  }
  std::string command = std::move(parsed.value().cmd);
  Json args = std::move(parsed.value().args);
  if (util::starts_with(command, "plugin:")) {
    handle_plugin(w, command, args, reply);
    return;
  }
  if (!callbacks.on_command) {
    reply.reject(fmt::format("Command {} not found", command));
    return;
  }
  std::string label = w.decl.label;
  bool ok = util::run_catching_panic(
      [&] { callbacks.on_command(label, command, args, parsed.value().repeated_fields, reply); });
  if (!ok) reply.reject(fmt::format("command {} panicked", command));
}

void GtkShell::Impl::handle_plugin(WindowRec& w, const std::string& command, const Json& args,
                                   const PageReply& reply) {
  if (command == "plugin:event|emit") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      reply.reject("plugin:event|emit needs an event name");
      return;
    }
    std::string event = args["event"].get<std::string>();
    Json payload = args.contains("payload") ? args["payload"] : Json();
    deliver_to_pages(event, payload);
    if (callbacks.on_page_event) {
      std::string label = w.decl.label;
      util::run_catching_panic([&] { callbacks.on_page_event(label, event, payload); });
    }
    reply.resolve(nullptr);
    return;
  }
  static constexpr std::string_view kWindow = "plugin:window|";
  if (util::starts_with(command, kWindow)) {
    std::string op = command.substr(kWindow.size());
    GtkWindow* win = GTK_WINDOW(w.window);
    if (op == "minimize") {
      gtk_window_iconify(win);
    } else if (op == "maximize") {
      gtk_window_maximize(win);
    } else if (op == "unmaximize") {
      gtk_window_unmaximize(win);
    } else if (op == "toggle_maximize") {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    } else if (op == "is_maximized") {
      reply.resolve(static_cast<bool>(gtk_window_is_maximized(win)));
      return;
    } else if (op == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, server_time(w));
    } else if (op == "start_resize_dragging") {
      // The main window has no frame of its own; its edge grips start the window manager's resize.
      static const std::unordered_map<std::string, GdkWindowEdge> kEdges = {
          {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
          {"e", GDK_WINDOW_EDGE_EAST},        {"w", GDK_WINDOW_EDGE_WEST},
          {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
          {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST}};
      auto edge = args.is_object() && args.contains("edge") && args["edge"].is_string()
                      ? kEdges.find(args["edge"].get<std::string>())
                      : kEdges.end();
      if (edge == kEdges.end()) {
        reply.reject("plugin:window|start_resize_dragging needs an edge");
        return;
      }
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      gint x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_resize_drag(win, edge->second, 1, x, y, server_time(w));
    } else if (op == "close") {
      WindowEvent ev{WindowEventKind::CloseRequested};
      window_event(w, ev);
      if (!ev.close_prevented && w.window) gtk_widget_destroy(w.window);
    } else if (op == "hide") {
      gtk_widget_hide(w.window);
    } else if (op == "show") {
      gtk_widget_show(w.window);
    } else {
      reply.reject(fmt::format("Command {} not found", command));
      return;
    }
    reply.resolve(nullptr);
    return;
  }
  reply.reject(fmt::format("Command {} not found", command));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  for (guint id : impl_->signal_sources) g_source_remove(id);
  for (auto& w : impl_->windows) {
    if (w->window) {
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
      gtk_widget_destroy(w->window);
    }
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

ShellResult<std::unique_ptr<GtkShell>> GtkShell::create(ShellConfig config, ShellCallbacks callbacks) {
  // Only the X11 backend offers override-redirect windows, input shapes and XIDs.
  gdk_set_allowed_backends("x11");
  // The program is itself an AT-SPI client, on a thread of its own (caret and focused-text
  // lookups). libatspi keeps one accessibility-bus connection per process, and GTK's accessibility
  // bridge would drive that same connection from this thread's loop at the same time, which
  // corrupts libatspi's state (GLib criticals on every start with an accessibility bus). So GTK
  // starts without its bridge. GTK decides that once per process, at its first initialisation;
  // the setting is put back at once, so child processes see the user's own.
  bool display = false;
  static std::once_flag first_init;
  bool first = false;
  std::call_once(first_init, [&] {
    first = true;
    const char* user_no_bridge = g_getenv("NO_AT_BRIDGE");
    std::optional<std::string> saved_no_bridge;
    if (user_no_bridge) saved_no_bridge = user_no_bridge;
    if (!saved_no_bridge) g_setenv("NO_AT_BRIDGE", "1", TRUE);
    display = gtk_init_check(nullptr, nullptr);
    if (!saved_no_bridge) g_unsetenv("NO_AT_BRIDGE");
  });
  if (!first) display = gtk_init_check(nullptr, nullptr);
  if (!display) return util::Err(std::string("cannot open display"));

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->callbacks = std::move(callbacks);
  impl->queue->main_thread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    auto* ctx = new SignalCtx{impl.get(), sig};
    impl->signal_sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig, on_unix_signal, ctx, [](gpointer p) { delete static_cast<SignalCtx*>(p); }));
  }
  std::signal(SIGPIPE, SIG_IGN);

  std::string data_dir = impl->config.data_dir.string();
  std::string cache_dir = impl->config.cache_dir.string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // A small local UI: no page cache, no prefetching, the least memory.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl->context, "sorvane", on_scheme_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "sorvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sorvane");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("SORVANE_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // The pages are a small local UI whose scripts mostly wait for events: JavaScriptCore's
  // optimising JIT tiers (DFG and FTL) would cost the web process about 8 MiB of compiler memory
  // and code for no speed anyone could see; its interpreter and baseline JIT keep the pages'
  // start as fast as before. JavaScriptCore reads the option from the environment when the web
  // process starts, which happens when the first view loads below; it is set only for that
  // launch, so programs started later (a browser opened for a link) do not inherit it, and a
  // value the user set is kept.
  const bool dfg_left_to_user = g_getenv("JSC_useDFGJIT") != nullptr;
  if (!dfg_left_to_user) g_setenv("JSC_useDFGJIT", "false", TRUE);

  WebKitWebView* first_view = nullptr;
  for (const auto& decl : impl->config.windows) {
    auto rec = std::make_unique<WindowRec>();
    rec->impl = impl.get();
    rec->decl = decl;
    WindowRec* w = rec.get();

    GtkWidget* window = gtk_window_new(decl.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), decl.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), decl.width, decl.height);
    if (decl.popup) gtk_widget_set_size_request(window, decl.width, decl.height);
    gtk_window_set_decorated(GTK_WINDOW(window), decl.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), decl.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window), decl.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), decl.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), decl.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), decl.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), decl.focusable);
    if (decl.popup || decl.skip_taskbar) {
      gtk_window_set_type_hint(GTK_WINDOW(window), decl.popup ? GDK_WINDOW_TYPE_HINT_NOTIFICATION
                                                              : GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    GdkScreen* screen = gtk_widget_get_screen(window);
    bool see_through = decl.transparent && gdk_screen_is_composited(screen);
    if (see_through) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::sorvane", G_CALLBACK(on_script_message), w);
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(decl.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    // Every later view shares the first one's web process; each keeps its own content manager,
    // so a message always names the view (and so the window) it came from.
    GtkWidget* view_widget =
        first_view ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                             "user-content-manager", ucm, "settings", settings, nullptr))
                   : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                             "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(ucm);
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
    if (!first_view) first_view = view;
    if (see_through) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);

    gtk_container_add(GTK_CONTAINER(window), view_widget);
    gtk_widget_show(view_widget);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), w);
    g_signal_connect(window, "map", G_CALLBACK(on_map), w);
    if (decl.popup) {
      gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
      g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_drag_motion), w);
      g_signal_connect(window, "button-release-event", G_CALLBACK(on_drag_release), w);
      g_signal_connect(window, "grab-broken-event", G_CALLBACK(on_grab_broken), w);
    }
    gtk_widget_realize(window);

    w->window = window;
    w->view = view;
    std::string uri = std::string(kAppPrefix) + decl.page;
    webkit_web_view_load_uri(view, uri.c_str());
    impl->windows.push_back(std::move(rec));
  }
  if (!dfg_left_to_user) g_unsetenv("JSC_useDFGJIT");
  g_object_unref(settings);
  return util::Ok(std::unique_ptr<GtkShell>(new GtkShell(std::move(impl))));
}

LoopEnd GtkShell::run() {
  if (!impl_->end_signal) g_main_loop_run(impl_->loop);
  return LoopEnd{impl_->exit_code.load(), impl_->end_signal};
}

void GtkShell::exit(int code) {
  impl_->exit_code.store(code);
  Impl* impl = impl_.get();
  post_job(impl_->queue, [impl]() { impl->end_loop(); });
}

void GtkShell::post(std::function<void()> job) { post_job(impl_->queue, std::move(job)); }
bool GtkShell::on_main_thread() const { return impl_->on_main(); }

void GtkShell::emit_to_pages(const std::string& event, const Json& payload) {
  if (impl_->on_main()) {
    impl_->deliver_to_pages(event, payload);
    return;
  }
  Impl* impl = impl_.get();
  post_job(impl_->queue, [impl, event, payload]() { impl->deliver_to_pages(event, payload); });
}

void GtkShell::emit_text_to_pages(const std::string& event, const std::string& payload_json) {
  std::string message = "{\"event\":" + dump_json(Json(event)) + ",\"payload\":" + payload_json + "}";
  if (impl_->on_main()) {
    impl_->deliver_message_to_pages(message);
    return;
  }
  Impl* impl = impl_.get();
  post_job(impl_->queue, [impl, message]() { impl->deliver_message_to_pages(message); });
}

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& w : impl_->windows) out.push_back(w->decl.label);
  return out;
}

bool GtkShell::has_window(const std::string& label) const {
  for (const auto& w : impl_->windows) {
    if (w->decl.label == label) return true;
  }
  return false;
}

ShellStatus GtkShell::show(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_widget_show(w.window);
    return util::ok();
  });
}

ShellStatus GtkShell::hide(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_widget_hide(w.window);
    return util::ok();
  });
}

ShellStatus GtkShell::unminimize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::set_focus(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    if (!gtk_window_get_accept_focus(GTK_WINDOW(w.window))) {
      return util::Err(fmt::format("window '{}' does not take the focus", w.decl.label));
    }
    gtk_window_present_with_time(GTK_WINDOW(w.window), server_time(w));
    return util::ok();
  });
}

ShellStatus GtkShell::minimize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::maximize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_maximize(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::unmaximize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_unmaximize(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::set_position(const std::string& label, double x, double y) {
  return impl_->request(label, [x, y](WindowRec& w) -> ShellStatus {
    // Page numbers are doubles: rounded and clamped, so 1e300 or NaN never reaches an int.
    constexpr int kFar = 1 << 20;
    gtk_window_move(GTK_WINDOW(w.window), util::clamp_round_to_int(x, -kFar, kFar),
                    util::clamp_round_to_int(y, -kFar, kFar));
    return util::ok();
  });
}

ShellStatus GtkShell::set_size(const std::string& label, double width, double height) {
  return impl_->request(label, [width, height](WindowRec& w) -> ShellStatus {
    constexpr int kLargest = 1 << 15;
    int wi = util::clamp_round_to_int(width, 0, kLargest), hi = util::clamp_round_to_int(height, 0, kLargest);
    if (wi <= 0 || hi <= 0) return util::Err(std::string("size must be positive"));
    if (w.decl.popup) gtk_widget_set_size_request(w.window, wi, hi);
    gtk_window_resize(GTK_WINDOW(w.window), wi, hi);
    return util::ok();
  });
}

ShellStatus GtkShell::set_focusable(const std::string& label, bool focusable) {
  return impl_->request(label, [focusable](WindowRec& w) -> ShellStatus {
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focusable);
    return util::ok();
  });
}

ShellStatus GtkShell::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return impl_->request(label, [ignore](WindowRec& w) -> ShellStatus {
    w.ignore_cursor = ignore;
    apply_input_shape(w);
    return util::ok();
  });
}

ShellStatus GtkShell::start_dragging(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return util::Err(std::string("no pointer device"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (!w.decl.popup) {
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, server_time(w));
      return util::ok();
    }
    // The window manager ignores move requests for a window it does not manage: the window
    // follows the pointer through a grab of our own until the button is released.
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    GdkModifierType mask{};
    gdk_device_get_state(pointer, g, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return util::Err(std::string("the pointer button is no longer down"));
    GdkGrabStatus grabbed =
        gdk_seat_grab(seat, g, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr);
    if (grabbed != GDK_GRAB_SUCCESS) {
      return util::Err(fmt::format("pointer grab refused ({})", static_cast<int>(grabbed)));
    }
    gtk_window_get_position(GTK_WINDOW(w.window), &w.drag_window_x, &w.drag_window_y);
    w.drag_pointer_x = x;
    w.drag_pointer_y = y;
    w.dragging = true;
    return util::ok();
  });
}

ShellStatus GtkShell::set_icon(const std::string& label, const Image& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return util::Err(std::string("icon has no usable pixels"));
  }
  return impl_->request(label, [icon](WindowRec& w) -> ShellStatus {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return util::Err(std::string("icon could not be converted"));
    gtk_window_set_icon(GTK_WINDOW(w.window), pixbuf);
    g_object_unref(pixbuf);
    return util::ok();
  });
}

ShellStatus GtkShell::set_always_on_top(const std::string& label, bool on_top) {
  return impl_->request(label, [on_top](WindowRec& w) -> ShellStatus {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top);
    return util::ok();
  });
}

ShellResult<std::size_t> GtkShell::set_icons(const std::string& label, const std::vector<Image>& icons) {
  return impl_->query<std::size_t>(label, [icons](WindowRec& w) -> ShellResult<std::size_t> {
    GList* list = nullptr;
    std::size_t taken = 0;
    for (const auto& icon : icons) {
      if (icon.width == 0 || icon.height == 0 ||
          icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        continue;
      }
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      g_bytes_unref(bytes);
      if (!pixbuf) continue;
      list = g_list_append(list, pixbuf);
      ++taken;
    }
    gtk_window_set_icon_list(GTK_WINDOW(w.window), list);
    g_list_free_full(list, g_object_unref);
    return util::Ok(taken);
  });
}

ShellStatus GtkShell::close(const std::string& label) {
  Impl* impl = impl_.get();
  return impl_->request(label, [impl](WindowRec& w) -> ShellStatus {
    WindowEvent ev{WindowEventKind::CloseRequested};
    impl->window_event(w, ev);
    if (!ev.close_prevented && w.window) gtk_widget_destroy(w.window);
    return util::ok();
  });
}

ShellStatus GtkShell::navigate_page(const std::string& label, const std::string& page) {
  return impl_->request(label, [page](WindowRec& w) -> ShellStatus {
    std::string uri = std::string(kAppPrefix) + page;
    webkit_web_view_load_uri(w.view, uri.c_str());
    return util::ok();
  });
}

ShellResult<bool> GtkShell::is_visible(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    return util::Ok(static_cast<bool>(gtk_widget_get_visible(w.window)));
  });
}

ShellResult<bool> GtkShell::is_minimized(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    GdkWindow* g = gdk_of(w);
    return util::Ok(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
}

ShellResult<bool> GtkShell::is_maximized(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    return util::Ok(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window))));
  });
}

ShellResult<bool> GtkShell::is_focused(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    return util::Ok(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window))));
  });
}

ShellResult<PhysicalPosition> GtkShell::outer_position(const std::string& label) {
  return impl_->query<PhysicalPosition>(label, [](WindowRec& w) -> ShellResult<PhysicalPosition> {
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    GdkRectangle r{};
    gdk_window_get_frame_extents(g, &r);
    int scale = gtk_widget_get_scale_factor(w.window);
    return util::Ok(PhysicalPosition{r.x * scale, r.y * scale});
  });
}

ShellResult<PhysicalSize> GtkShell::outer_size(const std::string& label) {
  return impl_->query<PhysicalSize>(label, [](WindowRec& w) -> ShellResult<PhysicalSize> {
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    GdkRectangle r{};
    gdk_window_get_frame_extents(g, &r);
    int scale = gtk_widget_get_scale_factor(w.window);
    return util::Ok(PhysicalSize{static_cast<std::uint32_t>(std::max(0, r.width * scale)),
                                 static_cast<std::uint32_t>(std::max(0, r.height * scale))});
  });
}

ShellResult<double> GtkShell::scale_factor(const std::string& label) {
  return impl_->query<double>(label, [](WindowRec& w) -> ShellResult<double> {
    return util::Ok(static_cast<double>(gtk_widget_get_scale_factor(w.window)));
  });
}

ShellResult<std::uint64_t> GtkShell::native_handle(const std::string& label) {
  return impl_->query<std::uint64_t>(label, [](WindowRec& w) -> ShellResult<std::uint64_t> {
    GdkWindow* g = gdk_of(w);
    if (!g || !GDK_IS_X11_WINDOW(g)) return util::Err(std::string("window has no X11 window"));
    return util::Ok(static_cast<std::uint64_t>(gdk_x11_window_get_xid(g)));
  });
}

namespace {

// Reads a window-valued or atom-valued property of `win` as a list of longs.
std::vector<long> read_long_property(Display* d, ::Window win, const char* name, Atom type) {
  std::vector<long> out;
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return out;
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, win, prop, 0, 64, False, type, &actual_type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

ShellResult<NativeView> GtkShell::native_view(const std::string& label) {
  return impl_->query<NativeView>(label, [](WindowRec& w) -> ShellResult<NativeView> {
    GdkWindow* g = gdk_of(w);
    if (!g || !GDK_IS_X11_WINDOW(g)) return util::Err(std::string("window has no X11 window"));
    GdkDisplay* gd = gdk_window_get_display(g);
    Display* d = gdk_x11_display_get_xdisplay(gd);
    ::Window xid = gdk_x11_window_get_xid(g);
    ::Window root = DefaultRootWindow(d);
    NativeView view;
    view.iconic = false;
    gdk_x11_display_error_trap_push(gd);
    XWindowAttributes attrs{};
    bool have_attrs = XGetWindowAttributes(d, xid, &attrs) != 0;
    view.visible = have_attrs && attrs.map_state == IsViewable;
    Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    for (long a : read_long_property(d, xid, "_NET_WM_STATE", XA_ATOM)) {
      if (static_cast<Atom>(a) == hidden) view.iconic = true;
    }
    auto active = read_long_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    view.foreground = !active.empty() && static_cast<::Window>(active[0]) == xid;
    if (have_attrs) {
      int rx = 0, ry = 0;
      ::Window child = None;
      if (XTranslateCoordinates(d, xid, root, 0, 0, &rx, &ry, &child)) {
        long left = 0, right = 0, top = 0, bottom = 0;
        auto extents = read_long_property(d, xid, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        if (extents.size() == 4) {
          left = extents[0];
          right = extents[1];
          top = extents[2];
          bottom = extents[3];
        }
        view.rect = std::array<std::int32_t, 4>{
            static_cast<std::int32_t>(rx - left), static_cast<std::int32_t>(ry - top),
            static_cast<std::int32_t>(rx + attrs.width + right),
            static_cast<std::int32_t>(ry + attrs.height + bottom)};
      }
    }
    gdk_x11_display_error_trap_pop_ignored(gd);
    return util::Ok(view);
  });
}

ShellResult<NativeStyle> GtkShell::native_style(const std::string& label) {
  return impl_->query<NativeStyle>(label, [](WindowRec& w) -> ShellResult<NativeStyle> {
    GdkWindow* g = gdk_of(w);
    if (!g || !GDK_IS_X11_WINDOW(g)) return util::Err(std::string("window has no X11 window"));
    GdkDisplay* gd = gdk_window_get_display(g);
    Display* d = gdk_x11_display_get_xdisplay(gd);
    ::Window xid = gdk_x11_window_get_xid(g);
    NativeStyle style;
    gdk_x11_display_error_trap_push(gd);
    XWindowAttributes attrs{};
    bool have_attrs = XGetWindowAttributes(d, xid, &attrs) != 0;
    if (have_attrs) style.override_redirect = attrs.override_redirect != 0;
    if (XWMHints* hints = XGetWMHints(d, xid)) {
      if ((hints->flags & InputHint) != 0) style.input_hint = hints->input != 0;
      XFree(hints);
    }
    Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    for (long a : read_long_property(d, xid, "_NET_WM_STATE", XA_ATOM)) {
      if (static_cast<Atom>(a) == skip) style.skip_taskbar = true;
    }
    gdk_x11_display_error_trap_pop_ignored(gd);
    if (!have_attrs) return util::Err(std::string("XGetWindowAttributes failed"));
    return util::Ok(style);
  });
}

ShellStatus GtkShell::apply_unactivatable_style(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
    // X takes a change of override-redirect only for an unmapped window.
    if (!gtk_widget_get_mapped(w.window)) gdk_window_set_override_redirect(g, TRUE);
    return util::ok();
  });
}

ShellResult<std::string> GtkShell::current_uri(const std::string& label) {
  return impl_->query<std::string>(label, [](WindowRec& w) -> ShellResult<std::string> {
    const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    return util::Ok(std::string(uri ? uri : ""));
  });
}

namespace {

struct BoxWait {
  GMainLoop* loop = nullptr;
  gint response = GTK_RESPONSE_NONE;
};

void on_box_response(GtkDialog*, gint response, gpointer data) {
  auto* wait = static_cast<BoxWait*>(data);
  wait->response = response;
  g_main_loop_quit(wait->loop);
}

// The close button and Escape answer No through the response above; the box itself is destroyed
// by its asker only.
gboolean keep_box(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

}  // namespace

bool GtkShell::message_box_yes_no(const std::string& caption, const std::string& text, const std::string& yes_label,
                                  const std::string& no_label) {
  Impl* impl = impl_.get();
  auto ask = [impl, caption, text, yes_label, no_label]() -> bool {
    // GTK's stock Yes and No would speak the process's locale, not the program's own language.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), no_label.c_str(), GTK_RESPONSE_NO, yes_label.c_str(), GTK_RESPONSE_YES,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The capsule is kept above other windows too; as its transient the box stays above it.
    if (WindowRec* capsule = impl->find("capsule"); capsule && capsule->window) {
      gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(capsule->window));
    }
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // Not modal (gtk_dialog_run would grab every window of the program): the capsule keeps
    // answering its own buttons while the question is open.
    BoxWait wait;
    wait.loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_box_response), &wait);
    g_signal_connect(dialog, "delete-event", G_CALLBACK(keep_box), nullptr);
    impl->open_choosers.push_back(dialog);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    g_main_loop_run(wait.loop);
    std::erase(impl->open_choosers, dialog);
    g_main_loop_unref(wait.loop);
    gtk_widget_destroy(dialog);
    return wait.response == GTK_RESPONSE_YES;
  };
  if (impl_->on_main()) return ask();
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  post_job(impl_->queue, [promise, ask]() { promise->set_value(ask()); });
  return future.get();
}

FileDialogAnswer GtkShell::show_file_dialog(const FileDialogRequest& request) {
  Impl* impl = impl_.get();
  auto ask = [impl, request]() -> FileDialogAnswer {
    GtkWindow* owner = nullptr;
    if (WindowRec* w = impl->find("main"); w && w->window) owner = GTK_WINDOW(w->window);
    const bool save = request.kind == FileDialogKind::Save;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.c_str(), owner, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return {std::nullopt, std::string("the file chooser could not be created")};
    // Modal to its owner: the main window takes no clicks while the question is open.
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (owner) gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_label.c_str());
    // Patterns are case-sensitive here.
    gtk_file_filter_add_pattern(filter, "*.zip");
    gtk_file_filter_add_pattern(filter, "*.ZIP");
    gtk_file_chooser_add_filter(chooser, filter);
    // Left unset, GTK starts in the process's working folder: the user's documents, else home.
    std::string folder = request.folder;
    if (folder.empty()) {
      const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
      folder = documents && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir();
    }
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.suggested.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested.c_str());
    }
    impl->open_choosers.push_back(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::erase(impl->open_choosers, dialog);
    FileDialogAnswer out;
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (name && *name) {
        // The pages speak JSON: a path that is not UTF-8 could not travel back intact.
        if (g_utf8_validate(name, -1, nullptr)) {
          out.path = std::string(name);
        } else {
          out.failure = std::string("the chosen path is not valid UTF-8");
        }
      }
      g_free(name);
    }
    gtk_widget_destroy(dialog);
    return out;
  };
  if (impl_->on_main()) return ask();
  auto promise = std::make_shared<std::promise<FileDialogAnswer>>();
  auto future = promise->get_future();
  post_job(impl_->queue, [promise, ask]() { promise->set_value(ask()); });
  return future.get();
}

}  // namespace sorvane::platform::linux_backend
