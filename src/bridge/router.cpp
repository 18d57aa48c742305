/*
 * Implements the router. `invoke` finds the table entry, then either adapts the call on the
 * current thread or moves the invocation into a runtime task. `adapt` reads each parameter, looks
 * up the body, runs it under a panic catcher, and sends exactly one reply. Bodies and state
 * bindings sit behind a shared mutex that is held only while a value is copied out, so no lock is
 * held while a body runs.
 */
#include "bridge/router.hpp"

#include <mutex>

#include <fmt/format.h>

namespace sorvane::bridge {

std::string Call::fmt_key_mismatch(std::string_view key) const {
  return fmt::format("command {} has no parameter `{}` of that kind", spec_->name, key);
}

std::string Call::fmt_state_mismatch(std::string_view param) const {
  return fmt::format("command {} has no managed state `{}` of that type", spec_->name, param);
}

Router::Router(std::shared_ptr<TaskRuntime> runtime) : runtime_(std::move(runtime)) {}

bool Router::set_body(std::string_view name, Body body) {
  // Names outside the table are refused before locking, so `bodies_` only ever holds table names.
  if (!find_command(name)) return false;
  std::unique_lock lock(mu_);
  bodies_[std::string(name)] = std::move(body);
  return true;
}

bool Router::has_body(std::string_view name) const {
  std::shared_lock lock(mu_);
  return bodies_.find(name) != bodies_.end();
}

void Router::set_state_lookup(StateKind kind, std::type_index type, StateLookup lookup) {
  std::unique_lock lock(mu_);
  states_[static_cast<std::size_t>(kind)] = StateBinding{type, std::move(lookup)};
}

void Router::adapt(const CommandSpec& spec, const platform::AppHandle& app,
                   platform::Invocation& inv) const {
  Call call(spec, app, inv.window_label);
  for (const Param& param : spec.params) {
    switch (param.kind) {
      case ParamKind::App:
      case ParamKind::Window:
        break;
      case ParamKind::State: {
        StateBinding binding;
        {
          std::shared_lock lock(mu_);
          binding = states_[static_cast<std::size_t>(param.state)];
        }
        std::shared_ptr<void> value;
        if (binding.lookup && app) value = binding.lookup(*app);
        if (!value || !binding.type) {
          inv.reply.reject(state_not_managed_text(param.name, spec.name));
          return;
        }
        call.add_state(param.name, *binding.type, std::move(value));
        break;
      }
      default: {
        // `read_keyed` takes a reference to the repeated values of this key; a key with no entry
        // is given this shared empty vector.
        static const std::vector<std::string> none;
        auto it = inv.repeated_fields.find(std::string(param.name));
        auto read = read_keyed(param, spec.name, inv.args, it == inv.repeated_fields.end() ? none : it->second);
        if (read.is_err()) {
          inv.reply.reject(std::move(read).error());
          return;
        }
        call.add_keyed(param.name, std::move(read).value());
      }
    }
  }
  Body body;
  {
    std::shared_lock lock(mu_);
    auto it = bodies_.find(spec.name);
    if (it != bodies_.end()) body = it->second;
  }
  // A missing body is reported only after all parameters were read, so a bad argument is rejected
  // with its own text first.
  if (!body) {
    inv.reply.reject(std::string(kBodyNotBuiltText));
    return;
  }
  std::optional<Answer> answer;
  // Panics from the `Call` getters, such as a wrong key or kind, land here and become "failed
  // unexpectedly". Worker-lane bodies run through `run_blocking`.
  bool completed = util::run_catching_panic([&] {
    if (spec.lane == Lane::Worker) {
      answer = run_blocking([&] { return body(call); });
    } else {
      answer = body(call);
    }
  });
  if (!completed || !answer) {
    inv.reply.reject(fmt::format("command {} failed unexpectedly", spec.name));
    return;
  }
  if (answer->is_error()) {
    inv.reply.reject(answer->error_text());
    return;
  }
  // A successful answer that cannot be encoded is still rejected, so the page always gets one
  // reply.
  auto text = answer->encode();
  if (text.is_err()) {
    inv.reply.reject(std::move(text).error());
    return;
  }
  inv.reply.resolve_json(std::move(text).value());
}

bool Router::invoke(const platform::AppHandle& app, platform::Invocation& inv) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  if (spec->lane == Lane::Inline) {
    adapt(*spec, app, inv);
    return true;
  }
  // The whole invocation moves into the task; the reply handle goes with it.
  auto self = shared_from_this();
  // The invocation moves into a shared pointer so the task lambda stays copyable, and `self` keeps
  // the router alive until the task runs. If the runtime refuses the task, the call is rejected
  // here so that it still gets exactly one reply.
  auto moved = std::make_shared<platform::Invocation>(std::move(inv));
  bool queued = runtime_->spawn([self, spec, app, moved] { self->adapt(*spec, app, *moved); });
  if (!queued) moved->reply.reject(fmt::format("command {} failed unexpectedly", spec->name));
  return true;
}

platform::CommandHandler Router::handler() {
  // The handler holds a strong reference, so the router lives as long as the shell keeps the
  // handler.
  auto self = shared_from_this();
  return [self](const platform::AppHandle& app, platform::Invocation& inv) { return self->invoke(app, inv); };
}

}  // namespace sorvane::bridge
