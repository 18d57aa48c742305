// The simulated window shell: in-memory windows that journal every request ("main.show"), a
// main queue that tests drain by hand (or `run` drains until exit or a simulated signal), page
// probes that receive events and invoke commands, a tray with inspectable menu items, scripted
// message-box answers and fault injection by operation name. Any thread; jobs run on the thread
// that drains or runs the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/window_shell.hpp"

namespace sorvane::testing {

class SimApp;

struct SimOptions {
  // Windows get no native handle (as before they are realized).
  bool no_native_handle = false;
};

class SimWindow final : public platform::Window {
 public:
  SimWindow(SimApp& app, platform::WindowConfig config, std::optional<std::uint64_t> xid);
  const std::string& label() const override { return label_; }
  platform::ShellStatus show() override;
  platform::ShellStatus hide() override;
  platform::ShellStatus unminimize() override;
  platform::ShellStatus set_focus() override;
  platform::ShellStatus minimize() override;
  platform::ShellStatus maximize() override;
  platform::ShellStatus unmaximize() override;
  platform::ShellStatus close() override;
  platform::ShellStatus set_icon(const platform::Image& icon) override;
  platform::ShellResult<std::size_t> set_icons(const std::vector<platform::Image>& icons) override;
  platform::ShellStatus set_position(double x, double y) override;
  platform::ShellStatus set_size(double w, double h) override;
  platform::ShellStatus set_focusable(bool f) override;
  platform::ShellStatus set_always_on_top(bool on) override;
  platform::ShellStatus set_ignore_cursor_events(bool ignore) override;
  platform::ShellStatus start_dragging() override;
  platform::ShellResult<bool> is_visible() const override;
  platform::ShellResult<bool> is_minimized() const override;
  platform::ShellResult<bool> is_focused() const override;
  platform::ShellResult<bool> is_maximized() const override;
  platform::ShellResult<platform::PhysicalPosition> outer_position() const override;
  platform::ShellResult<platform::PhysicalSize> outer_size() const override;
  platform::ShellResult<double> scale_factor() const override;
  platform::ShellResult<std::uint64_t> native_handle() const override;
  std::optional<platform::NativeView> native_view() const override;
  platform::ShellResult<platform::NativeStyle> native_style() const override;
  platform::ShellStatus apply_unactivatable_style() override;

  // Direct state for tests.
  // The native style as the display system holds it (a window manager may change it).
  void set_style(platform::NativeStyle style);
  // The window gets a new native handle, as a destroyed and re-created native window does.
  void set_native_handle(std::optional<std::uint64_t> xid);
  bool click_through() const;
  std::pair<double, double> position() const;
  std::pair<double, double> size() const;
  bool visible() const;
  bool minimized() const;
  bool focused() const;
  bool focusable() const;

 private:
  platform::ShellStatus op(const std::string& name) const;
  SimApp& app_;
  std::string label_;
  mutable std::mutex mu_;
  bool visible_ = false, minimized_ = false, focused_ = false, maximized_ = false;
  bool focusable_ = true, on_top_ = false, click_through_ = false;
  double x_ = 0, y_ = 0, w_, h_;
  std::optional<std::uint64_t> xid_;
  platform::NativeStyle style_;
};

class SimMenuItem final : public platform::MenuItem {
 public:
  SimMenuItem(std::string id, std::string text, bool enabled)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  platform::ShellStatus set_text(const std::string& text) override;
  platform::ShellStatus set_enabled(bool enabled) override;
  std::string text() const;
  bool enabled() const;

 private:
  mutable std::mutex mu_;
  std::string id_, text_;
  bool enabled_;
};

class SimTray final : public platform::TrayIcon {
 public:
  explicit SimTray(platform::TrayConfig config);
  platform::ShellStatus set_icon(const platform::Image& icon) override;
  platform::ShellStatus set_tooltip(const std::string& text) override;
  platform::Image icon() const;
  std::size_t icon_changes() const;  // set_icon calls after creation
  std::string tooltip() const;
  const platform::TrayConfig& config() const { return config_; }
  // The menu as "id:text" entries ("-" for a separator).
  std::vector<std::string> menu_texts() const;
  std::shared_ptr<SimMenuItem> item(const std::string& id) const;

 private:
  platform::TrayConfig config_;
  mutable std::mutex mu_;
  platform::Image icon_;
  std::size_t icon_changes_ = 0;
  std::string tooltip_;
};

// One page as the core sees it: the events delivered to it, and calls it makes.
struct PageEvent {
  std::string event;
  util::Json payload;
  std::string text;  // the payload as delivered, keys in the order it was written with
};

class SimApp final : public platform::App {
 public:
  SimApp(platform::Context context, platform::ShellParts parts, SimOptions options);

  std::string_view shell_name() const override { return "sim"; }
  platform::WindowPtr get_window(std::string_view label) const override;
  std::vector<platform::WindowPtr> windows() const override;
  bool run_on_main_thread(std::function<void()> job) override;
  bool on_main_thread() const override;
  void exit(int code) override;
  platform::ShellResult<platform::MenuItemPtr> create_menu_item(const std::string& id,
                                                                const std::string& text,
                                                                bool enabled) override;
  platform::ShellResult<platform::TrayIconPtr> create_tray(platform::TrayConfig config) override;
  bool message_box_yes_no(const std::string& caption, const std::string& text, const std::string& yes_label,
                          const std::string& no_label) override;
  platform::FileDialogAnswer show_file_dialog(const platform::FileDialogRequest& request) override;
  platform::Autostart* autostart() override { return nullptr; }
  platform::ShellOpen* shell_open() override { return nullptr; }
  int run(platform::RunEventHandler on_run_event) override;

  // ---- test controls
  std::shared_ptr<SimWindow> window(const std::string& label) const;
  // Runs queued jobs (and those they post) on this thread; answers how many ran.
  std::size_t drain();
  std::size_t queued() const;
  // Ends `run` as a termination signal would: code 0, nothing declared.
  void simulate_signal();
  // The next call of the named operation fails with `error` ("main.show", "emit",
  // "create_tray", "menu_item:<id>", "main.native_handle", "main.outer_position", ...).
  void fail_next(const std::string& op, std::string error);
  // Consumes a fault for `op`; the error when one was set.
  std::optional<std::string> take_fault(const std::string& op);
  void record(std::string entry);
  std::vector<std::string> journal() const;
  void clear_journal();
  // Scripted answers of the message box, used in order (No when none is left).
  void answer_message_boxes(std::vector<bool> answers);
  // Scripted answers of the file dialog, used in order (a cancel when none is left); every
  // request is kept, with whether a "main" window was there to own it.
  void answer_file_dialogs(std::vector<platform::FileDialogAnswer> answers);
  struct FileDialogShown {
    platform::FileDialogRequest request;
    bool owned_by_main = false;
  };
  std::vector<FileDialogShown> file_dialogs() const;
  std::vector<std::pair<std::string, std::string>> message_boxes() const;
  // The Yes and No labels of each box, in the same order.
  std::vector<std::pair<std::string, std::string>> message_box_buttons() const;
  std::shared_ptr<SimTray> tray() const;
  // The events a page received so far.
  std::vector<PageEvent> page_events(const std::string& label) const;
  // A page calls a command; answers the reply when it came synchronously.
  std::optional<platform::ReplyOutcome> invoke(const std::string& label, const std::string& command,
                                               util::Json args = util::Json::object());
  // A page emits an event: the other pages and the core listeners get it.
  void page_emit(const std::string& label, const std::string& event, const util::Json& payload);
  // Delivers a window event as the window manager would (close button and the like).
  void window_event(const std::string& label, platform::WindowEvent& event);
  void remove_window(const std::string& label);
  std::optional<int> exit_code() const;
  const platform::ShellParts& parts() const { return parts_; }

 protected:
  platform::ShellStatus deliver_to_pages(std::string_view event, const std::string& payload_json) override;

 private:
  platform::ShellParts parts_;
  SimOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id main_thread_;
  std::map<std::string, std::shared_ptr<SimWindow>> windows_;
  std::vector<std::string> window_order_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
  bool signalled_ = false;
  bool ended_ = false;
  std::map<std::string, std::deque<std::string>> faults_;
  std::vector<std::string> journal_;
  std::deque<bool> box_answers_;
  std::deque<platform::FileDialogAnswer> dialog_answers_;
  std::vector<FileDialogShown> dialogs_;
  std::vector<std::pair<std::string, std::string>> boxes_;
  std::vector<std::pair<std::string, std::string>> box_buttons_;
  std::shared_ptr<SimTray> tray_;
  std::map<std::string, std::vector<PageEvent>> page_events_;
};

// Makes builders for the simulated shell and keeps the app they build for the test.
class SimShell {
 public:
  explicit SimShell(SimOptions options = {}) : options_(options) {}
  platform::Builder builder();
  // The app of the last build (nullptr before). `wait_app` waits up to the timeout for it.
  std::shared_ptr<SimApp> app() const;
  std::shared_ptr<SimApp> wait_app(std::chrono::milliseconds timeout) const;

 private:
  SimOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<SimApp> app_;
};

}  // namespace sorvane::testing
