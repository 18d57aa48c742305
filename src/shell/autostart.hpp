// Start at sign-in, as the settings page drives it: `autostart_state` reports what is registered
// and `autostart_set` turns it on or off and proves that it took effect. The registration is the
// window shell's autostart facility; on top of it the program rewrites the registered command
// itself in its quoted form, reads it back and asks the facility again. Errors are the UI text
// table's autostart texts in the current locale. Any thread (the commands run on the main thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::shell {

struct AutostartStatus {
  bool enabled = false;
  std::string exe_path;
  std::optional<std::string> registered_cmd;
  std::optional<bool> registered_exe_exists;
  friend bool operator==(const AutostartStatus&, const AutostartStatus&) = default;
};
// {"enabled", "exe_path", "registered_cmd", "registered_exe_exists"} in this order.
util::OrderedJson autostart_status_json(const AutostartStatus& s);

// The registered command ("Run value"): read it, open it for writing, write it.
struct RunValueStore {
  std::function<std::optional<std::string>()> read;
  std::function<util::Status<std::string>()> open_for_write;
  std::function<util::Status<std::string>(const std::string&)> write;
};

// The running executable's path, or text 20.
util::Result<std::string, std::string> current_exe_text();
// The command registered for `exe`: the quoted path, one blank and "--sorvane-autostart".
std::string run_value_for(std::string_view exe);
// The executable a registered command names (trimmed; a leading quote runs to the closing one;
// else a trailing "--sorvane-autostart" is dropped; else the whole text).
std::string registered_exe_of(std::string_view cmd);

using ExeText = std::function<util::Result<std::string, std::string>()>;

util::Result<AutostartStatus, std::string> autostart_state(platform::Autostart& facility,
                                                           const RunValueStore& store,
                                                           const ExeText& exe = current_exe_text);
util::Result<AutostartStatus, std::string> autostart_set(bool enable, platform::Autostart& facility,
                                                         const RunValueStore& store,
                                                         const ExeText& exe = current_exe_text);

}  // namespace sorvane::shell
