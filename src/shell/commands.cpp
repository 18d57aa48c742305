/*
 * Dispatches the shell's page commands by name: showing the main window, appending a forensic
 * line, reading and setting offline mode and start at sign-in, and opening an external URL or the
 * log folder. Each handled command checks its arguments with arg and answers its Invocation
 * exactly once, through reply.resolve or reply.reject. An unknown name returns false with no
 * reply. Autostart commands pair the app's facility with a RunValueStore chosen by the facility's
 * concrete type.
 */
#include "shell/commands.hpp"

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "shell/external_open.hpp"
#include "shell/instance.hpp"
#include "shell/offline.hpp"
#include "shell/ui_text.hpp"

namespace sorvane::shell {
namespace {

// Null when args is not a JSON object or lacks the key, so a missing argument and malformed args
// are handled alike.
const util::Json* arg(const platform::Invocation& inv, const char* key) {
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(key);
  return it == inv.args.end() ? nullptr : &*it;
}

// For offline_set without enable this yields "invalid args `enable` for command `offline_set`:
// expected a boolean".
std::string bad_arg(const platform::Invocation& inv, const char* key, const char* kind) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, inv.command, kind);
}

// The registered command lives in the facility's own entry when the facility is the XDG one.
RunValueStore run_value_store(platform::Autostart* facility) {
  // Any facility other than the XDG one gets a store whose read is empty and whose open and write
  // fail with "no startup entry". autostart_state still works there, but enabling stops at the
  // open step.
  auto* xdg = dynamic_cast<platform::XdgAutostart*>(facility);
  if (!xdg) {
    return RunValueStore{[] { return std::optional<std::string>(); },
                         [] { return util::Status<std::string>(util::Err(std::string("no startup entry"))); },
                         [](const std::string&) {
                           return util::Status<std::string>(util::Err(std::string("no startup entry")));
                         }};
  }
  // The lambdas hold the raw facility pointer, so the store must not outlive the app's facility;
  // here it lives for one command only.
  return RunValueStore{[xdg] { return xdg->read_exec(); }, [xdg] { return xdg->open_for_write(); },
                       [xdg](const std::string& v) { return xdg->write_exec(v); }};
}

ShellOpenFn shell_open_of(const platform::AppHandle& app) {
  return [app](const std::string& target) -> util::Status<std::string> {
    platform::ShellOpen* opener = app->shell_open();
    // The opener is looked up on every call, and a platform without one yields an error text.
    if (!opener) return util::Err(std::string("not implemented on this platform"));
    return opener->open(target);
  };
}

void answer_autostart(platform::Invocation& inv, const util::Result<AutostartStatus, std::string>& r) {
  if (r.is_err()) {
    inv.reply.reject(r.error());
  } else {
    // The ordered JSON is dumped and parsed back into util::Json, the type the reply takes.
    inv.reply.resolve(util::Json::parse(autostart_status_json(r.value()).dump()));
  }
}

}  // namespace

bool shell_command(const platform::AppHandle& app, platform::Invocation& inv,
                   const Neighbours& neighbours) {
  const std::string& name = inv.command;
  if (name == "show_main") {
    // Window calls go to the main thread, where show_main always runs.
    app->run_on_main_thread([app] { show_main(app); });
    // Resolved before the posted call runs, so success only means the request was queued.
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
  } else if (name == "autostart_state" || name == "autostart_set") {
    platform::Autostart* facility = app->autostart();
    if (facility == nullptr) {
      // Without an autostart facility, both autostart commands are rejected with the read-failed
      // text.
      inv.reply.reject(ui_text_current(kTextAutostartReadFailed, {{"detail", "not implemented on this platform"}}));
    } else if (name == "autostart_state") {
      answer_autostart(inv, autostart_state(*facility, run_value_store(facility)));
    } else {
      const auto* enable = arg(inv, "enable");
      if (enable == nullptr || !enable->is_boolean()) {
        inv.reply.reject(bad_arg(inv, "enable", "a boolean"));
      } else {
        answer_autostart(inv, autostart_set(enable->get<bool>(), *facility, run_value_store(facility)));
      }
    }
  } else if (name == "open_external_url") {
    const auto* url = arg(inv, "url");
    if (url == nullptr || !url->is_string()) {
      inv.reply.reject(bad_arg(inv, "url", "a string"));
    } else {
      auto r = open_external_url(url->get<std::string>(), shell_open_of(app));
      if (r.is_err()) {
        inv.reply.reject(r.error());
      } else {
        inv.reply.resolve(nullptr);
      }
    }
  } else if (name == "open_log_directory") {
    auto r = open_log_directory(shell_open_of(app));
    if (r.is_err()) {
      inv.reply.reject(r.error());
    } else {
      inv.reply.resolve(true);
    }
  } else {
    // Only a true return means a reply went out; here the invocation is left unanswered.
    return false;
  }
  return true;
}

}  // namespace sorvane::shell
