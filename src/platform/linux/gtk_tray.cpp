#include "platform/linux/gtk_tray.hpp"

#include <cstdint>
#include <filesystem>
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

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }

  // Hosts read the icon from a file by name. Each picture is named after its pixels, so a host
  // that caches a name never shows stale pixels under it, and a name once shown stays valid: an
  // XEmbed host (GTK's status icon behind the indicator) looks the name up in GTK's icon theme,
  // which lists the folder at most every few seconds and would miss a file written meanwhile
  // (its missing-image picture then stands in for the icon), so the theme is made to read the
  // folder again when it does not know the name yet.
  ShellStatus show_icon(const Image& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
      return util::Err(std::string("tray icon has no usable pixels"));
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return util::Err(std::string("tray icon could not be converted"));
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the size and the pixels
    auto mix = [&](std::uint8_t b) { hash = (hash ^ b) * 0x100000001b3ull; };
    for (int shift = 0; shift < 32; shift += 8) {
      mix(static_cast<std::uint8_t>(icon.width >> shift));
      mix(static_cast<std::uint8_t>(icon.height >> shift));
    }
    for (std::uint8_t b : icon.rgba) mix(b);
    std::string name = fmt::format("{}-icon-{:016x}", config.id, hash);
    auto file = config.icon_dir / (name + ".png");
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      GError* error = nullptr;
      gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
      if (!saved) {
        g_object_unref(pixbuf);
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return util::Err("tray icon could not be written: " + text);
      }
    }
    g_object_unref(pixbuf);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint entries = 0;
    gtk_icon_theme_get_search_path(theme, &path, &entries);
    bool listed = false;
    for (gint i = 0; i < entries && !listed; ++i) listed = config.icon_dir == path[i];
    if (listed && !gtk_icon_theme_has_icon(theme, name.c_str())) {
      // Setting the same path drops what the theme had read, so the next lookup lists it afresh.
      gtk_icon_theme_set_search_path(theme, const_cast<const gchar**>(path), entries);
    }
    g_strfreev(path);
    app_indicator_set_icon_full(indicator, name.c_str(), config.title.c_str());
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

// On an XEmbed tray the indicator hands the menu to GTK's status icon, which places it beside the
// icon by the size the menu had when it was last laid out. A hidden menu is not laid out again
// when its texts change, so the first opening after a change (a new language, a new status) was
// placed by the old texts: past the screen's edge when they grew, short of the edge when they
// shrank. The menu is shown before it is placed, so it is laid out there at its current size.
void lay_out_before_placing(GtkWidget* menu, gpointer) {
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(menu, nullptr, &natural);
  GtkAllocation now{};
  gtk_widget_get_allocation(menu, &now);
  if (now.width == natural.width && now.height == natural.height) return;
  GtkAllocation fitted{0, 0, natural.width, natural.height};
  gtk_widget_size_allocate(menu, &fitted);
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
  g_signal_connect_after(impl->menu, "show", G_CALLBACK(lay_out_before_placing), nullptr);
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
