#include "platform/linux/gtk_tray.hpp"

#include <map>

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/panic.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace sorvane::platform::linux_backend {

struct GtkTray::Impl {
  TraySpec config;
  TrayCallbacks callbacks;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  unsigned icon_serial = 0;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }

  // Hosts read the icon from a file by name, so each picture gets a fresh name; the one before
  // the previous is removed.
  ShellStatus show_icon(const Image& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
      return util::Err(std::string("tray icon has no usable pixels"));
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return util::Err(std::string("tray icon could not be converted"));
    ++icon_serial;
    std::string name = fmt::format("{}-icon-{}", config.id, icon_serial);
    auto file = config.icon_dir / (name + ".png");
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return util::Err("tray icon could not be written: " + text);
    }
    app_indicator_set_icon_full(indicator, name.c_str(), config.title.c_str());
    if (icon_serial > 2) {
      std::error_code ec;
      std::filesystem::remove(config.icon_dir / fmt::format("{}-icon-{}.png", config.id, icon_serial - 2), ec);
    }
    return util::ok();
  }
};

namespace {

struct ItemCtx {
  std::weak_ptr<GtkTray::Impl> impl;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* ctx = static_cast<ItemCtx*>(data);
  auto impl = ctx->impl.lock();
  if (!impl || !impl->callbacks.on_menu) return;
  std::string id = ctx->id;
  util::run_catching_panic([&] { impl->callbacks.on_menu(id); });
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<GtkTray::Impl>*>(data);
  auto impl = weak->lock();
  if (!impl || !impl->callbacks.on_connection) return;
  util::run_catching_panic([&] { impl->callbacks.on_connection(connected); });
}

}  // namespace

GtkTray::GtkTray(GtkShell& shell, std::shared_ptr<Impl> impl) : shell_(shell), impl_(std::move(impl)) {}

GtkTray::~GtkTray() {
  // The indicator and its menu belong to the main thread.
  auto impl = std::move(impl_);
  shell_.post([impl]() mutable { impl.reset(); });
}

ShellResult<std::unique_ptr<GtkTray>> GtkTray::create(GtkShell& shell, TraySpec config,
                                                      TrayCallbacks callbacks) {
  if (!shell.on_main_thread()) return util::Err(std::string("the tray is built on the main thread"));
  if (auto made = util::ensure_private_dir(config.icon_dir); made.is_err()) {
    return util::Err("tray icon folder: " + made.error().text);
  }
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->callbacks = std::move(callbacks);

  GtkWidget* menu = gtk_menu_new();
  if (!menu) return util::Err(std::string("tray menu could not be created"));
  impl->menu = GTK_WIDGET(g_object_ref_sink(menu));
  for (const auto& item : impl->config.items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) return util::Err(fmt::format("tray menu item '{}' could not be created", item.id));
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.separator) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemCtx{impl, item.id},
                            [](gpointer p, GClosure*) { delete static_cast<ItemCtx*>(p); }, GConnectFlags{});
      impl->items[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    gtk_widget_show(widget);
  }

  impl->indicator = app_indicator_new(impl->config.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return util::Err(std::string("tray icon could not be created"));
  app_indicator_set_icon_theme_path(impl->indicator, impl->config.icon_dir.c_str());
  app_indicator_set_title(impl->indicator, impl->config.title.c_str());
  if (auto shown = impl->show_icon(impl->config.icon); shown.is_err()) return util::Err(shown.error());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  if (auto it = impl->items.find(impl->config.secondary_item); it != impl->items.end()) {
    app_indicator_set_secondary_activate_target(impl->indicator, it->second);
  }
  g_signal_connect_data(impl->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                        new std::weak_ptr<Impl>(impl),
                        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl>*>(p); }, GConnectFlags{});
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return util::Ok(std::unique_ptr<GtkTray>(new GtkTray(shell, std::move(impl))));
}

void GtkTray::set_item_text(const std::string& id, const std::string& text) {
  shell_.post([impl = impl_, id, text]() {
    if (auto it = impl->items.find(id); it != impl->items.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    }
  });
}

void GtkTray::set_item_enabled(const std::string& id, bool enabled) {
  shell_.post([impl = impl_, id, enabled]() {
    if (auto it = impl->items.find(id); it != impl->items.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}

void GtkTray::set_title(const std::string& title) {
  shell_.post([impl = impl_, title]() {
    impl->config.title = title;
    app_indicator_set_title(impl->indicator, title.c_str());
  });
}

void GtkTray::set_icon(const Image& icon) {
  shell_.post([impl = impl_, icon]() { (void)impl->show_icon(icon); });
}

}  // namespace sorvane::platform::linux_backend
