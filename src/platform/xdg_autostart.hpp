// Start at sign-in on a freedesktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/sorvane[-tag].desktop) whose Exec line names this executable with
// the launch arguments, quoted by the desktop-entry rules so that no character of the path can
// change the command the session runs. Also the quoting helpers themselves.
// Any thread; the program keeps no state of its own (the file is the state).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.hpp"

namespace sorvane::platform {

// One Exec argument: unchanged when it needs no quoting, else in double quotes with `"`, `` ` ``,
// `$` and `\` escaped by a backslash; `%` is written `%%` either way (field codes).
std::string desktop_exec_quote(std::string_view arg);
// The Exec value (before the key file's own escaping) of `exe` with `args`; the executable is
// always quoted.
std::string desktop_exec_value(std::string_view exe, const std::vector<std::string>& args);
// The key file's string escaping (`\\`, `\n`, `\t`, `\r`, a leading blank as `\s`) and its reverse;
// the reverse answers nothing for a dangling backslash.
std::string desktop_string_escape(std::string_view value);
std::optional<std::string> desktop_string_unescape(std::string_view value);

// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart)/sorvane[-<tag>].desktop.
std::filesystem::path autostart_entry_path(const std::optional<std::string>& tag);

class XdgAutostart final : public Autostart {
 public:
  // `exec_value` is what the Exec line holds after the key file's unescaping.
  XdgAutostart(std::filesystem::path entry, std::string name, std::string exec_value);

  // Writes the whole entry (through a temporary file).
  ShellStatus enable() override;
  // Removes the entry; an entry that is already gone is fine.
  ShellStatus disable() override;
  // The entry exists and the session has not switched it off (Hidden=true or
  // X-GNOME-Autostart-enabled=false).
  ShellResult<bool> is_enabled() override;

  // The Exec value of the entry as it stands, unescaped; nothing when the file or the line is
  // missing or unreadable.
  std::optional<std::string> read_exec() const;
  // Opens the existing entry for writing: an error when it cannot be.
  ShellStatus open_for_write() const;
  // Rewrites the entry's Exec line with `exec_value` (other lines stay).
  ShellStatus write_exec(const std::string& exec_value) const;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::string exec_value_;
};

}  // namespace sorvane::platform
