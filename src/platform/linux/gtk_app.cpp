/*
 * Builds the GTK-backed application: the context's window declarations become a shell config,
 * GtkShell is created with callbacks that send page commands, page events and window events back
 * into the App, and each window label is wrapped in a handle that forwards every call to the
 * shell. gtk_shell_builder's factory builds the app and runs its setup before handing out the
 * handle. Trays are always made on the shell's main thread; menu items keep their text and enabled
 * state until a tray exists and then forward changes to it. run() brackets the shell's loop with
 * Ready and Exit events, after which no more jobs are posted.
 */
#include "platform/linux/gtk_app.hpp"

#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_tray.hpp"
#include "platform/xdg_autostart.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

#include <gio/gio.h>

namespace sorvane::platform::linux_backend {

namespace fs = std::filesystem;

ShellStatus gio_shell_open(const std::string& path_or_url) {
  std::string uri = path_or_url;
  std::error_code ec;
  // Only an existing absolute directory is turned into a file URI; anything else is handed over
  // unchanged. The error_code overload makes a missing path yield false instead of throwing.
  if (!path_or_url.empty() && path_or_url.front() == '/' && fs::is_directory(path_or_url, ec)) {
    GError* error = nullptr;
    char* file_uri = g_filename_to_uri(path_or_url.c_str(), nullptr, &error);
    if (!file_uri) {
      // GError may be left null, so a fixed text stands in for its message.
      std::string text = error ? error->message : "not a usable path";
      if (error) g_error_free(error);
      return util::Err(text);
    }
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return util::Err(text);
  }
  return util::ok();
}

namespace {

class GioShellOpen final : public ShellOpen {
 public:
  ShellStatus open(const std::string& path_or_url) override { return gio_shell_open(path_or_url); }
};

// Holds a raw pointer to the shell owned by GtkApp; every method forwards to the shell with this
// window's label, and the shell does the work.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(GtkShell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  ShellStatus show() override { return shell_->show(label_); }
  ShellStatus hide() override { return shell_->hide(label_); }
  ShellStatus unminimize() override { return shell_->unminimize(label_); }
  ShellStatus set_focus() override { return shell_->set_focus(label_); }
  ShellStatus minimize() override { return shell_->minimize(label_); }
  ShellStatus maximize() override { return shell_->maximize(label_); }
  ShellStatus unmaximize() override { return shell_->unmaximize(label_); }
  ShellStatus close() override { return shell_->close(label_); }
  ShellStatus set_icon(const Image& icon) override { return shell_->set_icon(label_, icon); }
  ShellResult<std::size_t> set_icons(const std::vector<Image>& icons) override {
    return shell_->set_icons(label_, icons);
  }
  ShellStatus set_position(double x, double y) override { return shell_->set_position(label_, x, y); }
  ShellStatus set_size(double w, double h) override { return shell_->set_size(label_, w, h); }
  ShellStatus set_focusable(bool f) override { return shell_->set_focusable(label_, f); }
  ShellStatus set_always_on_top(bool on) override { return shell_->set_always_on_top(label_, on); }
  ShellStatus set_ignore_cursor_events(bool i) override { return shell_->set_ignore_cursor_events(label_, i); }
  ShellStatus start_dragging() override { return shell_->start_dragging(label_); }
  ShellResult<bool> is_visible() const override { return shell_->is_visible(label_); }
  ShellResult<bool> is_minimized() const override { return shell_->is_minimized(label_); }
  ShellResult<bool> is_focused() const override { return shell_->is_focused(label_); }
  ShellResult<bool> is_maximized() const override { return shell_->is_maximized(label_); }
  ShellResult<PhysicalPosition> outer_position() const override { return shell_->outer_position(label_); }
  ShellResult<PhysicalSize> outer_size() const override { return shell_->outer_size(label_); }
  ShellResult<double> scale_factor() const override { return shell_->scale_factor(label_); }
  ShellResult<std::uint64_t> native_handle() const override { return shell_->native_handle(label_); }
  std::optional<NativeView> native_view() const override {
    // Any shell error collapses to an empty optional, because this interface method returns no
    // error text.
    auto v = shell_->native_view(label_);
    if (v.is_err()) return std::nullopt;
    return v.value();
  }
  ShellResult<NativeStyle> native_style() const override { return shell_->native_style(label_); }
  ShellStatus apply_unactivatable_style() override { return shell_->apply_unactivatable_style(label_); }

 private:
  GtkShell* shell_;
  std::string label_;
};

// A menu item before and after it joins the tray: its text and state are kept here and handed
// to the tray once it exists.
class GtkMenuItemHandle final : public MenuItem {
 public:
  GtkMenuItemHandle(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  // Before attach only the stored text changes, and the tray picks it up through snapshot; after
  // attach the change also goes straight to the tray.
  ShellStatus set_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    text_ = text;
    if (tray_) tray_->set_item_text(id_, text);
    return util::ok();
  }
  ShellStatus set_enabled(bool enabled) override {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
    if (tray_) tray_->set_item_enabled(id_, enabled);
    return util::ok();
  }
  // The final false marks a regular item; create_tray passes true for separator entries.
  TrayItem snapshot() {
    std::lock_guard lock(mu_);
    return TrayItem{id_, text_, enabled_, false};
  }
  // The mutex makes the switch from "stored only" to "forwarded" atomic with respect to set_text
  // and set_enabled.
  void attach(GtkTray* tray) {
    std::lock_guard lock(mu_);
    tray_ = tray;
  }

 private:
  std::mutex mu_;
  std::string id_, text_;
  bool enabled_;
  GtkTray* tray_ = nullptr;
};

class GtkTrayHandle final : public TrayIcon {
 public:
  explicit GtkTrayHandle(std::unique_ptr<GtkTray> tray) : tray_(std::move(tray)) {}
  ShellStatus set_icon(const Image& icon) override {
    tray_->set_icon(icon);
    return util::ok();
  }
  ShellStatus set_tooltip(const std::string& text) override {
    // The tooltip is shown as the tray's title.
    tray_->set_title(text);
    return util::ok();
  }
  GtkTray* tray() { return tray_.get(); }

 private:
  std::unique_ptr<GtkTray> tray_;
};

// A tagged instance keeps its own tray id, or hosts would merge the two icons. The tag is the
// shell identity's (trimmed and checked there), never the raw variable.
std::string tray_id(const std::optional<std::string>& tag) {
  // Untagged instances use "sorvane"; a tag "work" gives "sorvane-work".
  return tag ? "sorvane-" + *tag : std::string("sorvane");
}

class GtkApp final : public App {
 public:
  GtkApp(Context context, ShellParts parts)
      : App(std::move(context), parts.args), parts_(std::move(parts)) {}

  ShellStatus build() {
    ShellConfig config;
    config.identifier = context().identifier;
    config.pages_dir = default_pages_dir();
    fs::path data = forensic::local_app_dir() / "webview" / context().identifier;
    // A tagged instance gets its own webview data and cache folder, the identifier plus "-" plus
    // the tag, so two instances do not share one.
    if (const auto& tag = parts_.instance_tag) data = forensic::local_app_dir() / "webview" / (context().identifier + "-" + *tag);
    config.data_dir = data;
    config.cache_dir = data / "cache";
    config.csp = context().content_security_policy;
    for (const auto& w : context().windows) {
      WindowDecl d;
      d.label = w.label;
      d.page = w.page;
      d.title = w.title;
      // Sizes are truncated to whole pixels.
      d.width = static_cast<int>(w.width);
      d.height = static_cast<int>(w.height);
      d.min_width = static_cast<int>(w.min_width);
      d.min_height = static_cast<int>(w.min_height);
      d.decorations = w.decorations;
      d.resizable = w.resizable;
      d.always_on_top = w.always_on_top;
      d.skip_taskbar = w.skip_taskbar;
      d.transparent = w.transparent;
      d.focusable = w.focusable;
      // A strip without a frame that floats above everything and stays out of the task bar is an
      // override-redirect window: only such a window stays click-through under a window manager
      // and never takes the focus.
      d.popup = !w.decorations && w.always_on_top && w.skip_taskbar;
      config.windows.push_back(std::move(d));
    }
    ShellCallbacks callbacks;
    // Wraps the page's reply so the command handler answers through the shared Reply type; success
    // resolves the page's call with JSON, failure rejects it with the error.
    callbacks.on_command = [this](const std::string& window, const std::string& command, const util::Json& args,
                                  const RepeatedFields& repeated_fields, PageReply page_reply) {
      Reply reply([page_reply](ReplyOutcome outcome) {
        if (outcome.ok) {
          page_reply.resolve_json(outcome.json);
        } else {
          page_reply.reject(std::move(outcome.error));
        }
      });
      dispatch_command(handle(), parts_.command_handler,
                       Invocation{command, args.is_object() ? args : util::Json::object(), window, std::move(reply),
                                  repeated_fields});
    };
    callbacks.on_page_event = [this](const std::string&, const std::string& event, const util::Json& payload) {
      // Re-serialised compactly; invalid UTF-8 in strings is replaced rather than thrown, so one
      // bad payload cannot stop the bus.
      bus().dispatch(event, payload.dump(-1, ' ', false, util::Json::error_handler_t::replace));
    };
    callbacks.on_window_event = [this](const std::string& label, WindowEvent& ev) {
      // Window events are dropped when no handler is set or the label has no window handle.
      if (!parts_.window_event_handler) return;
      auto w = get_window(label);
      if (w) parts_.window_event_handler(*w, ev);
    };
    auto made = GtkShell::create(std::move(config), std::move(callbacks));
    if (made.is_err()) return util::Err(made.error());
    shell_ = std::move(made).value();
    // Window handles are made once, from the labels the shell actually created, so get_window
    // finds only those.
    for (const auto& label : shell_->window_labels()) {
      windows_.push_back(std::make_shared<GtkWindowHandle>(shell_.get(), label));
    }
    if (parts_.shell_open_plugin) shell_open_ = std::make_unique<GioShellOpen>();
    if (parts_.autostart_args) {
      std::error_code ec;
      // The path of the running executable; if the link cannot be read the error is ignored and
      // exe stays empty.
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      // Without a product name the entry is titled "Sorvane".
      autostart_ = std::make_unique<XdgAutostart>(autostart_entry_path(parts_.instance_tag), context().product_name.empty() ? "Sorvane" : context().product_name,
                                                  desktop_exec_value(exe.string(), *parts_.autostart_args));
    }
    return util::ok();
  }

  std::string_view shell_name() const override { return "gtk"; }

  WindowPtr get_window(std::string_view label) const override {
    for (const auto& w : windows_) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  std::vector<WindowPtr> windows() const override { return windows_; }

  bool run_on_main_thread(std::function<void()> job) override {
    // After run() has returned the loop is gone, so jobs are refused with false instead of being
    // queued.
    if (ended_) return false;
    shell_->post(std::move(job));
    return true;
  }
  bool on_main_thread() const override { return shell_->on_main_thread(); }
  void exit(int code) override { shell_->exit(code); }

  ShellResult<MenuItemPtr> create_menu_item(const std::string& id, const std::string& text, bool enabled) override {
    return util::Ok(MenuItemPtr(std::make_shared<GtkMenuItemHandle>(id, text, enabled)));
  }

  ShellResult<TrayIconPtr> create_tray(TrayConfig config) override {
    // Off the main thread, the call re-runs itself on the main thread and blocks until that run
    // has produced its result.
    if (!on_main_thread()) {
      auto done = std::make_shared<std::promise<ShellResult<TrayIconPtr>>>();
      auto future = done->get_future();
      shell_->post([this, done, config = std::move(config)]() mutable { done->set_value(create_tray(std::move(config))); });
      return future.get();
    }
    TraySpec tc;
    tc.id = tray_id(parts_.instance_tag);
    tc.title = config.tooltip;
    tc.icon = config.icon;
    tc.icon_dir = forensic::runtime_dir() / ("tray-" + tc.id);
    std::vector<std::shared_ptr<GtkMenuItemHandle>> ours;
    for (const auto& item : config.menu) {
      // A null menu entry becomes a separator.
      if (!item) {
        tc.items.push_back(TrayItem{"", "", true, true});
        continue;
      }
      // Only items made by create_menu_item can be attached, since the tray must forward later
      // changes to them.
      auto mine = std::dynamic_pointer_cast<GtkMenuItemHandle>(item);
      if (!mine) return util::Err(fmt::format("menu item '{}' was not made by this shell", item->id()));
      // The tray is built from each item's current text and state; changes made after this line
      // reach the tray only after attach below.
      tc.items.push_back(mine->snapshot());
      ours.push_back(mine);
    }
    // An indicator has no double click; its secondary (middle) click on the icon activates the
    // "show main window" item, which is what a double click does.
    tc.secondary_item = "show_main";
    TrayCallbacks callbacks;
    auto on_menu = config.on_menu;
    // The user's handler is copied into the callback, and a menu click is reported with this app's
    // handle.
    callbacks.on_menu = [this, on_menu](const std::string& id) {
      if (on_menu) on_menu(handle(), id);
    };
    auto made = GtkTray::create(*shell_, std::move(tc), std::move(callbacks));
    if (made.is_err()) return util::Err(made.error());
    auto tray = std::make_shared<GtkTrayHandle>(std::move(made).value());
    // Attached only after the tray exists, so items never point at a tray that failed to build.
    for (auto& item : ours) item->attach(tray->tray());
    trays_.push_back(tray);
    return util::Ok(TrayIconPtr(tray));
  }

  bool message_box_yes_no(const std::string& caption, const std::string& text, const std::string& yes_label,
                          const std::string& no_label) override {
    return shell_->message_box_yes_no(caption, text, yes_label, no_label);
  }
  FileDialogAnswer show_file_dialog(const FileDialogRequest& request) override {
    return shell_->show_file_dialog(request);
  }
  Autostart* autostart() override { return autostart_.get(); }
  ShellOpen* shell_open() override { return shell_open_.get(); }

  int run(RunEventHandler on_run_event) override {
    auto self = handle();
    // Ready is sent before the loop starts and Exit after it ends, each with panics caught so a
    // failing handler cannot skip the loop or its exit code.
    if (on_run_event) util::run_catching_panic([&] { on_run_event(self, RunEvent{RunEventKind::Ready, 0}); });
    LoopEnd end = shell_->run();
    // Set before the Exit event, so jobs posted from that handler are refused.
    ended_ = true;
    if (on_run_event) util::run_catching_panic([&] { on_run_event(self, RunEvent{RunEventKind::Exit, end.code}); });
    return end.code;
  }

  ShellStatus run_setup() {
    if (!parts_.setup) return util::ok();
    // Stays as the answer if setup panics, since the assignment below then never happens.
    ShellStatus status = util::Err(std::string("setup panicked"));
    util::run_catching_panic([&] { status = parts_.setup(handle()); });
    return status;
  }

 protected:
  ShellStatus deliver_to_pages(std::string_view event, const std::string& payload_json) override {
    // Parsing only checks that the text is JSON; the parsed value is not used.
    auto payload = util::parse_json(payload_json);
    if (payload.is_err()) return util::Err("event payload is not JSON: " + payload.error().text);
    // The checked text goes on as it is, so a record's members keep their declared order.
    shell_->emit_text_to_pages(std::string(event), payload_json);
    return util::ok();
  }

 private:
  ShellParts parts_;
  std::unique_ptr<GtkShell> shell_;
  std::vector<WindowPtr> windows_;
  std::vector<std::shared_ptr<GtkTrayHandle>> trays_;
  std::unique_ptr<GioShellOpen> shell_open_;
  std::unique_ptr<XdgAutostart> autostart_;
  std::atomic<bool> ended_{false};
};

}  // namespace

Builder gtk_shell_builder() {
  return Builder([](ShellParts parts, Context context) -> ShellResult<AppHandle> {
    auto app = std::make_shared<GtkApp>(std::move(context), std::move(parts));
    // A build or setup failure returns the error, and the half-built app is released with the last
    // shared pointer.
    if (auto built = app->build(); built.is_err()) return util::Err(built.error());
    if (auto set = app->run_setup(); set.is_err()) return util::Err(set.error());
    return util::Ok(AppHandle(app));
  });
}

}  // namespace sorvane::platform::linux_backend
