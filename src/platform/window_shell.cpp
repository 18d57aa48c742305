/*
 * Implements the shell's backend-independent parts: the once-only Reply handle, command dispatch
 * with its not-found and failure rejections, the event bus, the type-keyed state registry, App's
 * emit path and the Builder. A Reply keeps its sink and answered flag in a shared block, so a
 * moved handle still answers once. emit writes the optional log line, hands the payload to the
 * backend's pages, then to core listeners. The Builder only stores settings in ShellParts; build
 * consumes it and gives them to the backend function.
 */
#include "platform/window_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "util/panic.hpp"

namespace sorvane::platform {

// ---- Reply

Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

// The moved-from handle is left with a null block, so its pending() is false and its destructor
// answers nothing.
Reply::Reply(Reply&& other) noexcept : shared_(std::move(other.shared_)) {}

// The call this handle held is rejected before the handle takes another, so that call is not left
// without an answer.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (pending()) answer(ReplyOutcome{false, {}, {}, std::string(kUnansweredReplyText)});
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Reply::~Reply() {
  if (pending()) answer(ReplyOutcome{false, {}, {}, std::string(kUnansweredReplyText)});
}

bool Reply::pending() const {
  return shared_ && !shared_->answered.load(std::memory_order_acquire);
}

// The compare-exchange lets exactly one answer through even when threads race; a sink that throws
// is reported as a panic and the answer still counts as given.
bool Reply::answer(ReplyOutcome outcome) {
  if (!shared_) return false;
  bool expected = false;
  if (!shared_->answered.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return false;
  }
  if (shared_->sink) {
    util::run_catching_panic([&] { shared_->sink(std::move(outcome)); });
  }
  return true;
}

bool Reply::resolve(util::Json value) {
  // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
  // throwing; the page receives this compact text.
  std::string text = value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
  return answer(ReplyOutcome{true, std::move(value), std::move(text), {}});
}

bool Reply::resolve_json(std::string json_text) {
  // Text that does not parse still goes to the page unchanged; only the value becomes JSON null.
  auto parsed = util::parse_json(json_text);
  util::Json value = parsed.is_ok() ? std::move(parsed).value() : util::Json();
  return answer(ReplyOutcome{true, std::move(value), std::move(json_text), {}});
}

bool Reply::reject(std::string text) { return answer(ReplyOutcome{false, {}, {}, std::move(text)}); }

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

void dispatch_command(const AppHandle& app, const CommandHandler& handler, Invocation invocation) {
  bool handled = false;
  // run_catching_panic answers false when the handler threw; a reply the handler had already sent
  // makes the later reject a no-op. Example: a handler answering false for "foo" rejects with
  // "Command foo not found".
  bool completed = util::run_catching_panic([&] {
    if (handler) handled = handler(app, invocation);
  });
  if (!completed) {
    invocation.reply.reject(fmt::format("command {} failed unexpectedly", invocation.command));
    return;
  }
  if (!handled) invocation.reply.reject(command_not_found_text(invocation.command));
}

// ---- EventBus

ListenerId EventBus::listen(std::string event, Listener fn) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and are never reused; the map ordered by id gives dispatch its registration
  // order.
  ListenerId id = next_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::make_shared<Listener>(std::move(fn))));
  return id;
}

void EventBus::unlisten(ListenerId id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void EventBus::dispatch(std::string_view event, const std::string& payload_json) const {
  std::vector<std::shared_ptr<Listener>> matching;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == event) matching.push_back(entry.second);
    }
  }
  for (const auto& fn : matching) {
    util::run_catching_panic([&] { (*fn)(payload_json); });
  }
}

// ---- StateRegistry

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  // The first value registered for a type stays; order_ records each type once.
  if (values_.contains(type)) return false;
  values_.emplace(type, std::move(value));
  order_.push_back(type);
  return true;
}

std::shared_ptr<void> StateRegistry::get(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

std::vector<std::type_index> StateRegistry::order() const {
  std::lock_guard lock(mu_);
  return order_;
}

// ---- App

App::App(Context context, std::vector<std::string> args)
    : context_(std::move(context)), args_(std::move(args)) {}

namespace {

// SORVANE_PAGE_EVENT_LOG names a file that gets one line per page event, its name, a blank and
// its payload: what the process tests read of the pages' side.
void log_page_event(std::string_view event, const std::string& payload_json) {
  // The variable is read once per process; setting it later has no effect. The file is opened in
  // append mode for each line, and the mutex keeps lines from different threads of this process
  // whole.
  static const char* path = std::getenv("SORVANE_PAGE_EVENT_LOG");
  if (path == nullptr || *path == '\0') return;
  static std::mutex mu;
  std::string line = std::string(event) + " " + payload_json + "\n";
  std::lock_guard lock(mu);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

// The payload is serialized once for all three consumers; listeners run even when delivery to the
// pages failed, and only that delivery's status is answered.
ShellStatus App::emit(std::string_view event, const util::Json& payload) {
  std::string text = payload.dump();
  log_page_event(event, text);
  auto delivered = deliver_to_pages(event, text);
  bus_.dispatch(event, text);
  return delivered;
}

ShellStatus App::emit_record(std::string_view event, const util::OrderedJson& payload) {
  std::string text = payload.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
  log_page_event(event, text);
  auto delivered = deliver_to_pages(event, text);
  bus_.dispatch(event, text);
  return delivered;
}

// ---- Builder

Builder& Builder::args(std::vector<std::string> argv) {
  parts_.args = std::move(argv);
  return *this;
}

Builder& Builder::instance_tag(std::optional<std::string> tag) {
  parts_.instance_tag = std::move(tag);
  return *this;
}

Builder& Builder::plugin_shell_open() {
  parts_.shell_open_plugin = true;
  return *this;
}

Builder& Builder::plugin_autostart(std::vector<std::string> launch_args) {
  parts_.autostart_args = std::move(launch_args);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_.command_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_.window_event_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  parts_.setup = std::move(fn);
  return *this;
}

// Rvalue-qualified so the parts are moved out once, as in std::move(builder).build(context);
// without a backend the error is answered before anything is moved.
ShellResult<AppHandle> Builder::build(Context context) && {
  if (!backend_) return util::Err(std::string("no window shell backend"));
  return backend_(std::move(parts_), std::move(context));
}

}  // namespace sorvane::platform
