/*
 * Implements the simulated shell declared in sim_shell.hpp. Every window request goes through
 * `op`, which writes "label.op" to the app's journal and then takes at most one queued fault for
 * that key; a fault ends the call before any state changes. SimApp owns the windows, the main job
 * queue, the fault queues, the scripted dialog answers and the per-page event lists, all under one
 * app mutex. `run` drains the queue until `exit` or `simulate_signal`, and SimShell's builder
 * creates the app, publishes it to waiting tests and then runs the setup hook.
 */
#include "support/sim_shell.hpp"

#include "util/panic.hpp"

namespace sorvane::testing {

using platform::ShellResult;
using platform::ShellStatus;

// ---- SimWindow

SimWindow::SimWindow(SimApp& app, platform::WindowConfig config, std::optional<std::uint64_t> xid)
    : app_(app), label_(config.label), visible_(config.visible), focusable_(config.focusable),
      on_top_(config.always_on_top), w_(config.width), h_(config.height), xid_(xid) {}

// The call is journaled before the fault check, so a call that fails still shows up in the
// journal. Only one queued fault is used per call.
ShellStatus SimWindow::op(const std::string& name) const {
  std::string key = label_ + "." + name;
  app_.record(key);
  if (auto fault = app_.take_fault(key)) return util::Err(*fault);
  return util::ok();
}

// `op` takes the app's lock and releases it before the window's own lock is taken, so the two
// locks are never held together. A fault returns before `body` runs, which leaves the window state
// unchanged.
#define SIM_OP(name, body)            \
  ShellStatus SimWindow::name() {     \
    auto r = op(#name);               \
    if (r.is_err()) return r;         \
    std::lock_guard lock(mu_);        \
    body;                             \
    return util::ok();                \
  }

// `show` does not give focus, and `set_focus` has no effect on a hidden window. `hide` and
// `minimize` also clear the focus; `start_dragging` only journals.
SIM_OP(show, visible_ = true)
SIM_OP(hide, visible_ = false; focused_ = false)
SIM_OP(unminimize, minimized_ = false)
SIM_OP(set_focus, if (visible_) focused_ = true)
SIM_OP(minimize, minimized_ = true; focused_ = false)
SIM_OP(maximize, maximized_ = true)
SIM_OP(unmaximize, maximized_ = false)
SIM_OP(start_dragging, (void)0)
#undef SIM_OP

ShellStatus SimWindow::close() {
  // The window handler may set `close_prevented`; otherwise the window leaves the app's map. Its
  // label stays in `window_order_`, and `windows()` skips it from then on.
  auto r = op("close");
  if (r.is_err()) return r;
  platform::WindowEvent ev;
  ev.kind = platform::WindowEventKind::CloseRequested;
  app_.window_event(label_, ev);
  if (!ev.close_prevented) app_.remove_window(label_);
  return util::ok();
}

// Only journals the call and takes a fault; the icon is not stored.
ShellStatus SimWindow::set_icon(const platform::Image&) { return op("set_icon"); }

// Every icon counts as applied, so the answer is the input size.
ShellResult<std::size_t> SimWindow::set_icons(const std::vector<platform::Image>& icons) {
  auto r = op("set_icons");
  if (r.is_err()) return util::Err(r.error());
  return util::Ok(icons.size());
}

ShellStatus SimWindow::set_position(double x, double y) {
  auto r = op("set_position");
  if (r.is_err()) return r;
  std::lock_guard lock(mu_);
  x_ = x;
  y_ = y;
  return util::ok();
}

ShellStatus SimWindow::set_size(double w, double h) {
  auto r = op("set_size");
  if (r.is_err()) return r;
  std::lock_guard lock(mu_);
  w_ = w;
  h_ = h;
  return util::ok();
}

ShellStatus SimWindow::set_focusable(bool f) {
  // The value is part of the operation name, so a test can fault one direction alone, e.g.
  // `fail_next("main.set_focusable=false", ...)`.
  auto r = op(f ? "set_focusable=true" : "set_focusable=false");
  if (r.is_err()) return r;
  std::lock_guard lock(mu_);
  focusable_ = f;
  return util::ok();
}

ShellStatus SimWindow::set_always_on_top(bool on) {
  auto r = op(on ? "set_always_on_top=true" : "set_always_on_top=false");
  if (r.is_err()) return r;
  std::lock_guard lock(mu_);
  on_top_ = on;
  return util::ok();
}

ShellStatus SimWindow::set_ignore_cursor_events(bool ignore) {
  // The journal key is "click_through=…", not the method's name.
  auto r = op(ignore ? "click_through=true" : "click_through=false");
  if (r.is_err()) return r;
  std::lock_guard lock(mu_);
  click_through_ = ignore;
  return util::ok();
}

// Queries take a fault under the key "label.name" but are not journaled, so reading state leaves
// the journal unchanged.
#define SIM_QUERY(type, name, expr)                                           \
  ShellResult<type> SimWindow::name() const {                                 \
    if (auto fault = app_.take_fault(label_ + "." #name)) return util::Err(*fault); \
    std::lock_guard lock(mu_);                                                \
    return util::Ok(type(expr));                                              \
  }

SIM_QUERY(bool, is_visible, visible_)
SIM_QUERY(bool, is_minimized, minimized_)
SIM_QUERY(bool, is_focused, focused_)
SIM_QUERY(bool, is_maximized, maximized_)
SIM_QUERY(double, scale_factor, 1.0)
#undef SIM_QUERY

ShellResult<platform::PhysicalPosition> SimWindow::outer_position() const {
  if (auto fault = app_.take_fault(label_ + ".outer_position")) return util::Err(*fault);
  std::lock_guard lock(mu_);
  // The double coordinates are cut toward zero, e.g. x = 10.7 reports 10.
  return util::Ok(platform::PhysicalPosition{static_cast<std::int32_t>(x_), static_cast<std::int32_t>(y_)});
}

ShellResult<platform::PhysicalSize> SimWindow::outer_size() const {
  if (auto fault = app_.take_fault(label_ + ".outer_size")) return util::Err(*fault);
  std::lock_guard lock(mu_);
  return util::Ok(platform::PhysicalSize{static_cast<std::uint32_t>(w_), static_cast<std::uint32_t>(h_)});
}

// Fails while the window has no handle, either from `SimOptions::no_native_handle` or after
// `set_native_handle(std::nullopt)`.
ShellResult<std::uint64_t> SimWindow::native_handle() const {
  if (auto fault = app_.take_fault(label_ + ".native_handle")) return util::Err(*fault);
  std::lock_guard lock(mu_);
  if (!xid_) return util::Err(std::string("window not realized"));
  return util::Ok(*xid_);
}

platform::ShellResult<platform::NativeStyle> SimWindow::native_style() const {
  if (auto fault = app_.take_fault(label_ + ".native_style")) return util::Err(*fault);
  std::lock_guard lock(mu_);
  if (!xid_) return util::Err(std::string("window not realized"));
  return util::Ok(style_);
}

// Sets override-redirect and clears the input hint. A later `set_style` can overwrite both, as a
// window manager may.
ShellStatus SimWindow::apply_unactivatable_style() {
  auto r = op("apply_unactivatable_style");
  if (r.is_err()) return r;
  std::lock_guard lock(mu_);
  style_.override_redirect = true;
  style_.input_hint = false;
  return util::ok();
}

void SimWindow::set_style(platform::NativeStyle style) {
  std::lock_guard lock(mu_);
  style_ = style;
}

void SimWindow::set_native_handle(std::optional<std::uint64_t> xid) {
  std::lock_guard lock(mu_);
  xid_ = xid;
}

bool SimWindow::click_through() const {
  std::lock_guard lock(mu_);
  return click_through_;
}

std::pair<double, double> SimWindow::position() const {
  std::lock_guard lock(mu_);
  return {x_, y_};
}

std::pair<double, double> SimWindow::size() const {
  std::lock_guard lock(mu_);
  return {w_, h_};
}

// Not journaled and never faulted. The rect is left, top, right, bottom: x=10, y=20, w=300, h=200
// gives {10, 20, 310, 220}.
std::optional<platform::NativeView> SimWindow::native_view() const {
  std::lock_guard lock(mu_);
  if (!xid_) return std::nullopt;
  platform::NativeView v;
  v.visible = visible_;
  v.iconic = minimized_;
  v.foreground = focused_;
  auto x = static_cast<std::int32_t>(x_), y = static_cast<std::int32_t>(y_);
  v.rect = std::array<std::int32_t, 4>{x, y, x + static_cast<std::int32_t>(w_), y + static_cast<std::int32_t>(h_)};
  return v;
}

bool SimWindow::visible() const { std::lock_guard lock(mu_); return visible_; }
bool SimWindow::minimized() const { std::lock_guard lock(mu_); return minimized_; }
bool SimWindow::focused() const { std::lock_guard lock(mu_); return focused_; }
bool SimWindow::focusable() const { std::lock_guard lock(mu_); return focusable_; }

// ---- SimMenuItem / SimTray

ShellStatus SimMenuItem::set_text(const std::string& text) {
  std::lock_guard lock(mu_);
  text_ = text;
  return util::ok();
}
ShellStatus SimMenuItem::set_enabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
  return util::ok();
}
std::string SimMenuItem::text() const { std::lock_guard lock(mu_); return text_; }
bool SimMenuItem::enabled() const { std::lock_guard lock(mu_); return enabled_; }

// `icon_` and `tooltip_` are read from `config_`, not from the moved-from `config`. This works
// because `config_` is declared first and so is built first.
SimTray::SimTray(platform::TrayConfig config)
    : config_(std::move(config)), icon_(config_.icon), tooltip_(config_.tooltip) {}

ShellStatus SimTray::set_icon(const platform::Image& icon) {
  std::lock_guard lock(mu_);
  icon_ = icon;
  ++icon_changes_;
  return util::ok();
}
ShellStatus SimTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
  return util::ok();
}
platform::Image SimTray::icon() const { std::lock_guard lock(mu_); return icon_; }
std::size_t SimTray::icon_changes() const { std::lock_guard lock(mu_); return icon_changes_; }
std::string SimTray::tooltip() const { std::lock_guard lock(mu_); return tooltip_; }

// A null menu entry is shown as the separator "-". The cast assumes every item came from
// `create_menu_item`.
std::vector<std::string> SimTray::menu_texts() const {
  std::vector<std::string> out;
  for (const auto& m : config_.menu) {
    if (!m) {
      out.emplace_back("-");
      continue;
    }
    auto sim = std::static_pointer_cast<SimMenuItem>(m);
    out.push_back(sim->id() + ":" + sim->text());
  }
  return out;
}

// Answers the first item with that id, or nullptr; separators are skipped.
std::shared_ptr<SimMenuItem> SimTray::item(const std::string& id) const {
  for (const auto& m : config_.menu) {
    if (m && m->id() == id) return std::static_pointer_cast<SimMenuItem>(m);
  }
  return nullptr;
}

// ---- SimApp

SimApp::SimApp(platform::Context context, platform::ShellParts parts, SimOptions options)
    : App(context, parts.args), parts_(std::move(parts)), options_(options),
      main_thread_(std::this_thread::get_id()) {
  // Handles are given one after another in the context's window order. Each window starts hidden
  // whatever its config says. `page_events_[w.label]` creates an empty event list, so every page
  // receives broadcasts from the start.
  std::uint64_t xid = 0x1200001;
  for (const auto& w : context.windows) {
    std::optional<std::uint64_t> handle;
    if (!options_.no_native_handle) handle = xid++;
    auto config = w;
    config.visible = false;
    windows_[w.label] = std::make_shared<SimWindow>(*this, config, handle);
    window_order_.push_back(w.label);
    page_events_[w.label];
  }
}

platform::WindowPtr SimApp::get_window(std::string_view label) const { return window(std::string(label)); }

// Answers nullptr for an unknown label or a removed window.
std::shared_ptr<SimWindow> SimApp::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Creation order is kept through `window_order_`, and removed labels are skipped.
std::vector<platform::WindowPtr> SimApp::windows() const {
  std::lock_guard lock(mu_);
  std::vector<platform::WindowPtr> out;
  for (const auto& label : window_order_) {
    if (auto it = windows_.find(label); it != windows_.end()) out.push_back(it->second);
  }
  return out;
}

void SimApp::remove_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

// Once `run` has ended, the job is dropped and false is returned. Otherwise the notify wakes `run`
// at once instead of waiting for its 20 ms poll.
bool SimApp::run_on_main_thread(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

bool SimApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// The first exit code wins; later calls only wake the loop.
void SimApp::exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

void SimApp::simulate_signal() {
  {
    std::lock_guard lock(mu_);
    signalled_ = true;
  }
  cv_.notify_all();
}

std::optional<int> SimApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

// The lock is released while a job runs, so a job can post more jobs, and those run within the
// same drain. Each job goes through `run_catching_panic` and is counted.
std::size_t SimApp::drain() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return n;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    util::run_catching_panic(job);
    ++n;
  }
}

std::size_t SimApp::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

// Whichever thread calls `run` becomes the main thread. Exit is checked under the same lock that
// sets `ended_`, so a job posted after that point is refused rather than lost silently. Jobs still
// queued when exit is seen are not run.
int SimApp::run(platform::RunEventHandler on_run_event) {
  {
    std::lock_guard lock(mu_);
    main_thread_ = std::this_thread::get_id();
  }
  auto self = handle();
  if (on_run_event) util::run_catching_panic([&] { on_run_event(self, {platform::RunEventKind::Ready, 0}); });
  int code = 0;
  for (;;) {
    drain();
    std::unique_lock lock(mu_);
    if (exit_code_ || signalled_) {
      // A simulated signal without an exit call ends with code 0.
      code = exit_code_.value_or(0);
      ended_ = true;
      break;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20),
                 [&] { return !jobs_.empty() || exit_code_ || signalled_; });
  }
  if (on_run_event) util::run_catching_panic([&] { on_run_event(self, {platform::RunEventKind::Exit, code}); });
  return code;
}

// Faults queue per operation, so two `fail_next` calls make the next two calls fail, in order.
void SimApp::fail_next(const std::string& op, std::string error) {
  std::lock_guard lock(mu_);
  faults_[op].push_back(std::move(error));
}

std::optional<std::string> SimApp::take_fault(const std::string& op) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  std::string e = std::move(it->second.front());
  it->second.pop_front();
  return e;
}

void SimApp::record(std::string entry) {
  std::lock_guard lock(mu_);
  journal_.push_back(std::move(entry));
}

std::vector<std::string> SimApp::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

void SimApp::clear_journal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

platform::ShellResult<platform::MenuItemPtr> SimApp::create_menu_item(const std::string& id,
                                                                      const std::string& text,
                                                                      bool enabled) {
  if (auto fault = take_fault("menu_item:" + id)) return util::Err(*fault);
  return util::Ok(platform::MenuItemPtr(std::make_shared<SimMenuItem>(id, text, enabled)));
}

platform::ShellResult<platform::TrayIconPtr> SimApp::create_tray(platform::TrayConfig config) {
  if (auto fault = take_fault("create_tray")) return util::Err(*fault);
  auto tray = std::make_shared<SimTray>(std::move(config));
  std::lock_guard lock(mu_);
  tray_ = tray;
  return util::Ok(platform::TrayIconPtr(tray));
}

std::shared_ptr<SimTray> SimApp::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

// Replaces any answers that were not used yet.
void SimApp::answer_message_boxes(std::vector<bool> answers) {
  std::lock_guard lock(mu_);
  box_answers_.assign(answers.begin(), answers.end());
}

// The box is recorded even when no answer is scripted; an empty script answers No.
bool SimApp::message_box_yes_no(const std::string& caption, const std::string& text, const std::string& yes_label,
                                const std::string& no_label) {
  std::lock_guard lock(mu_);
  boxes_.emplace_back(caption, text);
  box_buttons_.emplace_back(yes_label, no_label);
  if (box_answers_.empty()) return false;
  bool a = box_answers_.front();
  box_answers_.pop_front();
  return a;
}

void SimApp::answer_file_dialogs(std::vector<platform::FileDialogAnswer> answers) {
  std::lock_guard lock(mu_);
  dialog_answers_.assign(answers.begin(), answers.end());
}

platform::FileDialogAnswer SimApp::show_file_dialog(const platform::FileDialogRequest& request) {
  // This is computed before taking `mu_`, because `get_window` locks the same non-recursive mutex
  // itself.
  const bool owned = get_window("main") != nullptr;
  std::lock_guard lock(mu_);
  dialogs_.push_back({request, owned});
  // With no scripted answer left, the default-constructed answer (a cancel) is returned.
  if (dialog_answers_.empty()) return {};
  auto a = dialog_answers_.front();
  dialog_answers_.pop_front();
  return a;
}

std::vector<SimApp::FileDialogShown> SimApp::file_dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::vector<std::pair<std::string, std::string>> SimApp::message_boxes() const {
  std::lock_guard lock(mu_);
  return boxes_;
}

std::vector<std::pair<std::string, std::string>> SimApp::message_box_buttons() const {
  std::lock_guard lock(mu_);
  return box_buttons_;
}

// One "emit" fault fails the whole broadcast. Each page stores the parsed payload together with
// the original text, which keeps the key order the payload was written with.
platform::ShellStatus SimApp::deliver_to_pages(std::string_view event, const std::string& payload_json) {
  if (auto fault = take_fault("emit")) return util::Err(*fault);
  std::lock_guard lock(mu_);
  for (auto& [label, events] : page_events_) {
    events.push_back(PageEvent{std::string(event), util::Json::parse(payload_json), payload_json});
  }
  return util::ok();
}

std::vector<PageEvent> SimApp::page_events(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = page_events_.find(label);
  return it == page_events_.end() ? std::vector<PageEvent>{} : it->second;
}

// The reply writes into a shared slot, so a reply sent after `invoke` returns still finds valid
// memory. In that case `invoke` answers nullopt and the late outcome goes unread.
std::optional<platform::ReplyOutcome> SimApp::invoke(const std::string& label,
                                                     const std::string& command, util::Json args) {
  auto slot = std::make_shared<std::optional<platform::ReplyOutcome>>();
  auto slot_mu = std::make_shared<std::mutex>();
  platform::Invocation inv{command, std::move(args), label,
                           platform::Reply([slot, slot_mu](platform::ReplyOutcome o) {
                             std::lock_guard lock(*slot_mu);
                             *slot = std::move(o);
                           })};
  platform::dispatch_command(handle(), parts_.command_handler, std::move(inv));
  std::lock_guard lock(*slot_mu);
  return *slot;
}

// The sending page does not receive its own event. The bus dispatch runs after the lock is
// released, so listeners can call back into the app.
void SimApp::page_emit(const std::string& label, const std::string& event, const util::Json& payload) {
  std::string text = payload.dump();
  {
    std::lock_guard lock(mu_);
    for (auto& [other, events] : page_events_) {
      if (other != label) events.push_back(PageEvent{event, payload, payload.dump()});
    }
  }
  bus().dispatch(event, text);
}

// Does nothing for an unknown window or when there is no handler. The app lock is not held while
// the handler runs.
void SimApp::window_event(const std::string& label, platform::WindowEvent& event) {
  auto w = window(label);
  if (!w || !parts_.window_event_handler) return;
  util::run_catching_panic([&] { parts_.window_event_handler(*w, event); });
}

// ---- SimShell

platform::Builder SimShell::builder() {
  // The app is published and waiters are woken before setup runs, so a test can reach the app
  // during setup. `status` starts as an error, so a setup that panics makes the build fail with
  // "setup panicked".
  return platform::Builder([this](platform::ShellParts parts, platform::Context context)
                               -> platform::ShellResult<platform::AppHandle> {
    auto setup = parts.setup;
    auto app = std::make_shared<SimApp>(std::move(context), std::move(parts), options_);
    {
      std::lock_guard lock(mu_);
      app_ = app;
    }
    cv_.notify_all();
    platform::AppHandle handle = app;
    if (setup) {
      platform::ShellStatus status = util::Err(std::string("setup panicked"));
      util::run_catching_panic([&] { status = setup(handle); });
      if (status.is_err()) return util::Err(std::move(status).error());
    }
    return util::Ok(handle);
  });
}

std::shared_ptr<SimApp> SimShell::app() const {
  std::lock_guard lock(mu_);
  return app_;
}

// Answers nullptr when no build finished within the timeout.
std::shared_ptr<SimApp> SimShell::wait_app(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return app_ != nullptr; });
  return app_;
}

}  // namespace sorvane::testing
