// The tray icon: an AppIndicator (a StatusNotifierItem on the session bus, which falls back to
// the XEmbed tray by itself when no watcher answers) with a menu of plain items. The program's
// tray logic decides texts and icons; this file only shows them.
//
// Threads: `create` runs on the shell's main thread. The setters may be called from any thread
// (they are queued to the main thread); the callbacks run on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/gtk_shell.hpp"

namespace sorvane::platform::linux_backend {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

struct TraySpec {
  // The indicator's id on the bus; a tagged instance needs its own, or hosts merge the icons.
  std::string id = "sorvane";
  std::string title;  // what hosts show as the tooltip
  Image icon;
  std::vector<TrayItem> items;
  // The item whose activation a secondary click (middle click) on the icon stands for: the
  // nearest thing an indicator has to a double click.
  std::string secondary_item;
  // A private folder the icon pictures are written to (hosts read icons from files).
  std::filesystem::path icon_dir;
};

struct TrayCallbacks {
  std::function<void(const std::string& item_id)> on_menu;
  // true once a StatusNotifier host shows the item, false when it falls back or loses it.
  std::function<void(bool connected)> on_connection;
};

class GtkTray {
 public:
  static ShellResult<std::unique_ptr<GtkTray>> create(GtkShell& shell, TraySpec config,
                                                      TrayCallbacks callbacks);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  void set_item_text(const std::string& id, const std::string& text);
  void set_item_enabled(const std::string& id, bool enabled);
  void set_title(const std::string& title);
  void set_icon(const Image& icon);

  struct Impl;

 private:
  GtkTray(GtkShell& shell, std::shared_ptr<Impl> impl);
  GtkShell& shell_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sorvane::platform::linux_backend
