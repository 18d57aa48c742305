// The shell's life: creating the windows and their views, running and ending the main loop, the
// queue of jobs for the main thread, the window signals turned into window events, and events sent
// to the pages. `create` and `run` belong to the main thread; `post`, `exit` and the emits may be
// called from any thread (they queue their work for the main thread).
#include "platform/linux/gtk_shell_impl.hpp"

#include <csignal>

#include <glib-unix.h>
#include <unistd.h>

namespace sorvane::platform::linux_backend {

namespace {

constexpr char kHandlerName[] = "sorvane";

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

}  // namespace

void post_job(const std::shared_ptr<MainQueue>& queue, std::function<void()> job) {
  {
    std::lock_guard lock(queue->mu);
    queue->jobs.push_back(std::move(job));
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT, run_one_job, new std::shared_ptr<MainQueue>(queue),
      [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

namespace {

// --- GTK and WebKit signal handlers -------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  WindowEvent ev{WindowEventKind::CloseRequested};
  w->impl->window_event(*w, ev);
  return ev.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  drop_paint_wait(*w);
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

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  for (guint id : impl_->signal_sources) g_source_remove(id);
  for (auto& w : impl_->windows) {
    if (w->window) {
      drop_paint_wait(*w);
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
      gtk_widget_destroy(w->window);
    }
  }
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

namespace {

// GDBus shares one session bus connection per process and tears it down when its last holder lets
// go. Other libraries take and drop it on their own (the Secret Service client on its worker
// thread, the web engine); when such a drop was the last one just as the tray's indicator was
// handed the connection on this thread, the indicator kept a connection in teardown and never
// reached the StatusNotifierWatcher. Held here for the life of the process, the connection is
// never torn down under anyone. No bus: nothing is held.
void hold_session_bus() {
  static GDBusConnection* const held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  (void)held;
}

}  // namespace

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
  hold_session_bus();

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
    if (decl.min_width > 0 && decl.min_height > 0) {
      // A hint the window manager keeps for every resize, its own and the page's edge grips alike.
      GdkGeometry hints{};
      hints.min_width = decl.min_width;
      hints.min_height = decl.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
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

}  // namespace sorvane::platform::linux_backend
