// The command router: every page call arrives here as one invocation (name, arguments object,
// calling window, reply handle). A name not in the fixed table is handed back (the window shell
// rejects it with "Command <name> not found"); a table name gets exactly one reply. The adapter
// reads the parameters in table order and stops at the first that cannot be had; then the body
// runs inside the router call (sync), or on a task of the runtime (async, and sync bodies that
// may block), through `run_blocking`. The router owns no data: each body lives with the area that
// owns the command's data and is plugged in by name.
//
// Registration seam (wiring time, before the loop runs):
//   router.set_body("cloud_status", [](bridge::Call& c) {
//     auto& cloud = c.state<cloud::CloudState>();          // injected, found by type
//     return bridge::Answer::record(cloud::cloud_status(c.app(), cloud, c.text("canonical"),
//                                                       c.texts("legacy")).to_json());
//   });
//   router.bind_state<cloud::CloudState>(bridge::StateKind::Cloud);
// A table command without a body answers kBodyNotBuiltText after its parameters were read; a
// state kind without a binding fails the call with the not-managed text.
//
// Threads: `invoke` may be called from any thread (the shell calls it on its main thread); sync
// inline bodies run on the calling thread, the others on the runtime's workers. A body on a
// worker that needs the toolkit hands that part to the main thread (`app->run_on_main_thread`;
// `platform::Window` queries already wait for it). `set_body` and `bind_state` belong to wiring
// time.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "bridge/answer.hpp"
#include "bridge/args.hpp"
#include "bridge/command_table.hpp"
#include "bridge/task_runtime.hpp"
#include "platform/window_shell.hpp"
#include "util/panic.hpp"

namespace sorvane::bridge {

// What a command answers while its body is not part of this build.
inline constexpr std::string_view kBodyNotBuiltText = "not implemented on this platform";

// One call as its body sees it: the values of its parameters, already read and checked.
class Call {
 public:
  Call(const CommandSpec& spec, platform::AppHandle app, std::string window)
      : spec_(&spec), app_(std::move(app)), window_(std::move(window)) {}

  std::string_view command() const { return spec_->name; }
  const platform::AppHandle& app() const { return app_; }
  // The label of the calling window ("main", "capsule").
  const std::string& window() const { return window_; }

  // Keyed values by key; asking for a key the command does not have, or with the wrong kind, is
  // a programming fault (a panic, which rejects the call).
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  bool flag(std::string_view key) const { return get<bool>(key); }
  double number(std::string_view key) const { return get<double>(key); }
  const std::vector<std::string>& texts(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const util::Json& json(std::string_view key) const { return get<util::Json>(key); }
  const PageCopy& page_copy(std::string_view key) const { return get<PageCopy>(key); }
  const std::vector<AttachmentRef>& attachments(std::string_view key) const {
    return get<std::vector<AttachmentRef>>(key);
  }

  // The injected managed state of the parameter named `param` ("state", "sidecar", "cloud").
  template <class T>
  T& state(std::string_view param = "state") const {
    for (const auto& s : states_) {
      if (s.param == param) {
        if (s.type != std::type_index(typeid(T))) {
          throw util::Panic(fmt_state_mismatch(param));
        }
        return *static_cast<T*>(s.value.get());
      }
    }
    throw util::Panic(fmt_state_mismatch(param));
  }

  // Filled by the adapter.
  void add_keyed(std::string_view key, KeyedValue value) { keyed_.push_back({key, std::move(value)}); }
  void add_state(std::string_view param, std::type_index type, std::shared_ptr<void> value) {
    states_.push_back({param, type, std::move(value)});
  }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : keyed_) {
      if (k == key) {
        if (const T* p = std::get_if<T>(&v)) return *p;
        break;
      }
    }
    throw util::Panic(fmt_key_mismatch(key));
  }
  std::string fmt_key_mismatch(std::string_view key) const;
  std::string fmt_state_mismatch(std::string_view param) const;

  struct StateValue {
    std::string_view param;
    std::type_index type;
    std::shared_ptr<void> value;
  };
  const CommandSpec* spec_;
  platform::AppHandle app_;
  std::string window_;
  std::vector<std::pair<std::string_view, KeyedValue>> keyed_;
  std::vector<StateValue> states_;
};

using Body = std::function<Answer(Call&)>;

class Router : public std::enable_shared_from_this<Router> {
 public:
  explicit Router(std::shared_ptr<TaskRuntime> runtime);

  // Plugs in the body of a table command (replacing an earlier one); false for a name that is
  // not in the table.
  bool set_body(std::string_view name, Body body);
  bool has_body(std::string_view name) const;

  // Where the adapter finds the managed state of a kind: the window shell's state of type T.
  template <class T>
  void bind_state(StateKind kind) {
    set_state_lookup(kind, std::type_index(typeid(T)), [](const platform::App& app) {
      return std::static_pointer_cast<void>(app.try_state<T>());
    });
  }
  using StateLookup = std::function<std::shared_ptr<void>(const platform::App&)>;
  void set_state_lookup(StateKind kind, std::type_index type, StateLookup lookup);

  // The router call: false for a name that is not in the table (nothing runs and nothing is
  // answered); true once the reply was sent or the task that sends it was started.
  bool invoke(const platform::AppHandle& app, platform::Invocation& invocation);
  // `invoke` as the window shell's command handler; keeps the router alive.
  platform::CommandHandler handler();

  TaskRuntime& runtime() { return *runtime_; }

 private:
  struct StateBinding {
    std::optional<std::type_index> type;
    StateLookup lookup;
  };
  // Reads the parameters, runs the body, sends the reply: the adapter of one call.
  void adapt(const CommandSpec& spec, const platform::AppHandle& app, platform::Invocation& invocation) const;

  std::shared_ptr<TaskRuntime> runtime_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Body, std::less<>> bodies_;
  std::array<StateBinding, kStateKindCount> states_;
};

}  // namespace sorvane::bridge
