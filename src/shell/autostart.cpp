/*
 * Reports and changes start at sign-in by combining the platform autostart facility with a
 * separately stored registered command. autostart_state reads the facility's enabled flag, the
 * running executable's path and the stored command, and checks whether the executable that command
 * names exists on disk. autostart_set enables or disables through the facility; on enable it also
 * writes the quoted command, reads it back and asks the facility again. Each failed step is logged
 * and returned as localized text, and success ends with a fresh autostart_state.
 */
#include "shell/autostart.hpp"

#include <filesystem>

#include "forensic/forensic_log.hpp"
#include "platform/xdg_autostart.hpp"
#include "shell/ui_text.hpp"
#include "util/text.hpp"

namespace sorvane::shell {

namespace {

constexpr std::string_view kAutostartSwitch = "--sorvane-autostart";

std::string text(std::uint8_t id, std::string detail = {}) {
  return ui_text_current(id, {{"detail", std::move(detail)}});
}

// Every failure of autostart_set passes through here, so each one leaves a "set FAILED" forensic
// line before the message goes back.
util::Result<AutostartStatus, std::string> fail(std::string message) {
  forensic::forensic_tagged("autostart", "set FAILED: " + message);
  return util::Err(std::move(message));
}

}  // namespace

util::OrderedJson autostart_status_json(const AutostartStatus& s) {
  util::OrderedJson j;
  j["enabled"] = s.enabled;
  j["exe_path"] = s.exe_path;
  // Absent optionals become JSON null rather than a missing key, so all four keys are always
  // present.
  j["registered_cmd"] = s.registered_cmd ? util::OrderedJson(*s.registered_cmd) : util::OrderedJson(nullptr);
  j["registered_exe_exists"] =
      s.registered_exe_exists ? util::OrderedJson(*s.registered_exe_exists) : util::OrderedJson(nullptr);
  return j;
}

util::Result<std::string, std::string> current_exe_text() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Err(text(kTextAutostartExeUnresolved, ec.message()));
  // utf8_lossy turns the link target into text even when the path holds bytes that are not valid
  // UTF-8.
  return util::Ok(util::utf8_lossy(exe.string()));
}

std::string run_value_for(std::string_view exe) {
  return platform::desktop_exec_value(exe, {std::string(kAutostartSwitch)});
}

std::string registered_exe_of(std::string_view cmd) {
  std::string_view t = util::trim(cmd);
  if (!t.empty() && t.front() == '"') {
    // Inside the quotes the desktop-entry rules apply: a backslash takes the next character as
    // it is and "%%" stands for "%", so a path holding a quote reads back whole.
    std::string out;
    for (std::size_t i = 1; i < t.size(); ++i) {
      char c = t[i];
      // A missing closing quote is not an error: everything after the opening quote is returned.
      // For "\"/opt/my app/sorvane\" --sorvane-autostart" the result is /opt/my app/sorvane.
      if (c == '"') break;
      // A backslash as the very last character has nothing to escape and is kept as it is.
      if (c == '\\' && i + 1 < t.size()) {
        out += t[++i];
      } else if (c == '%' && i + 1 < t.size() && t[i + 1] == '%') {
        out += '%';
        ++i;
      } else {
        out += c;
      }
    }
    return out;
  }
  // Unquoted form: "/usr/bin/sorvane --sorvane-autostart" loses the switch and the blank before
  // it, giving /usr/bin/sorvane; text shorter than the switch skips this branch.
  if (t.size() > 18 && util::ends_with(t, kAutostartSwitch)) {
    return std::string(util::trim(t.substr(0, t.size() - kAutostartSwitch.size())));
  }
  return std::string(t);
}

util::Result<AutostartStatus, std::string> autostart_state(platform::Autostart& facility,
                                                           const RunValueStore& store, const ExeText& exe) {
  auto exe_text = exe();
  if (exe_text.is_err()) return util::Err(exe_text.error());
  auto enabled = facility.is_enabled();
  if (enabled.is_err()) return util::Err(text(kTextAutostartReadFailed, enabled.error()));
  AutostartStatus status;
  status.enabled = enabled.value();
  status.exe_path = exe_text.value();
  // A store without a read function reports no registered command, which also leaves
  // registered_exe_exists empty.
  status.registered_cmd = store.read ? store.read() : std::nullopt;
  if (status.registered_cmd) {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as missing instead of
    // throwing.
    status.registered_exe_exists = std::filesystem::exists(registered_exe_of(*status.registered_cmd), ec);
  }
  return util::Ok(status);
}

util::Result<AutostartStatus, std::string> autostart_set(bool enable, platform::Autostart& facility,
                                                         const RunValueStore& store, const ExeText& exe) {
  forensic::forensic_tagged("autostart", std::string("set requested: enable=") + (enable ? "true" : "false"));
  if (enable) {
    // The facility is enabled before the command is written, so the store has an entry to open.
    if (auto r = facility.enable(); r.is_err()) return fail(text(kTextAutostartWriteFailed, r.error()));
    auto exe_text = exe();
    if (exe_text.is_err()) return fail(exe_text.error());
    if (auto r = store.open_for_write(); r.is_err()) return fail(text(kTextAutostartOpenFailed, r.error()));
    std::string want = run_value_for(exe_text.value());
    if (auto r = store.write(want); r.is_err()) return fail(text(kTextAutostartRequoteFailed, r.error()));
    // Reading back and comparing byte for byte proves the stored command is exactly
    // run_value_for's output; an empty read and a differing read are separate failures.
    auto got = store.read();
    if (!got) return fail(text(kTextAutostartReadBackEmpty));
    if (*got != want) {
      return fail(ui_text_current(kTextAutostartMismatch, {{"want", want}, {"got", *got}}));
    }
    auto now = facility.is_enabled();
    if (now.is_err()) return fail(text(kTextAutostartRecheckFailed, now.error()));
    if (!now.value()) return fail(text(kTextAutostartReportedDisabled));
  } else {
    // Disabling touches only the facility; the stored command is left as it is.
    if (auto r = facility.disable(); r.is_err()) return fail(text(kTextAutostartRemoveFailed, r.error()));
    auto now = facility.is_enabled();
    if (now.is_err()) return fail(text(kTextAutostartRecheckFailed, now.error()));
    if (now.value()) return fail(text(kTextAutostartStillEnabled));
  }
  // The result is a fresh read, not an echo of the request; if that read fails, neither a "set ok"
  // nor a "set FAILED" line is written.
  auto status = autostart_state(facility, store, exe);
  if (status.is_err()) return status;
  forensic::forensic_tagged("autostart", "set ok: enabled=" + std::string(status.value().enabled ? "true" : "false") +
                                             " registered=" + util::some_or_none(status.value().registered_cmd));
  return status;
}

}  // namespace sorvane::shell
