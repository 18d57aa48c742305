#include "shell/commands.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "shell/instance.hpp"
#include "shell/offline.hpp"

namespace sorvane::shell {
namespace {

const util::Json* arg(const platform::Invocation& inv, const char* key) {
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(key);
  return it == inv.args.end() ? nullptr : &*it;
}

std::string bad_arg(const platform::Invocation& inv, const char* key, const char* kind) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, inv.command, kind);
}

}  // namespace

bool shell_command(const platform::AppHandle& app, platform::Invocation& inv,
                   const Neighbours& neighbours) {
  const std::string& name = inv.command;
  if (name == "show_main") {
    // Window calls go to the main thread, where show_main always runs.
    app->run_on_main_thread([app] { show_main(app); });
    inv.reply.resolve(nullptr);
  } else if (name == "append_forensic") {
    const auto* line = arg(inv, "line");
    if (line == nullptr || !line->is_string()) {
      inv.reply.reject(bad_arg(inv, "line", "a string"));
    } else {
      forensic::forensic_line(line->get<std::string>());
      inv.reply.resolve(nullptr);
    }
  } else if (name == "offline_state") {
    inv.reply.resolve(offline_payload(offline_now(app)));
  } else if (name == "offline_set") {
    const auto* enable = arg(inv, "enable");
    if (enable == nullptr || !enable->is_boolean()) {
      inv.reply.reject(bad_arg(inv, "enable", "a boolean"));
    } else {
      inv.reply.resolve(offline_payload(apply_offline(app, enable->get<bool>(), neighbours)));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace sorvane::shell
