/*
 * Writes, reads and edits a freedesktop autostart entry, and provides the two quoting layers that
 * entry needs. The Exec value is built first by the Exec rules (desktop_exec_value and
 * desktop_exec_quote). It is then escaped again by the key-file string rules
 * (desktop_string_escape) when written. desktop_string_unescape peels only the key-file layer when
 * read back. XdgAutostart holds only the path, name and Exec value, so every method works directly
 * on the file and none depends on another having run first.
 */
#include "platform/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/files.hpp"
#include "util/text.hpp"

namespace sorvane::platform {

namespace fs = std::filesystem;

// An empty argument is never plain, so it comes out as a pair of quotes. For example `a b` becomes
// `"a b"`, while `50%` stays unquoted as `50%%`.
std::string desktop_exec_quote(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`=", c) != nullptr) plain = false;
  }
  std::string out;
  if (plain) {
    for (char c : arg) {
      if (c == '%') out += "%%";
      else out += c;
    }
    return out;
  }
  out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // The percent is doubled inside quotes as well, because field codes are expanded before the
    // quotes are read.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// For example `/opt/my app` with argument `x` gives `"/opt/my app" x`, and a `$` in the path
// becomes `\$` inside the quotes.
std::string desktop_exec_value(std::string_view exe, const std::vector<std::string>& args) {
  // The executable is always quoted, as the registered command reads back quoted.
  std::string out = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  for (const auto& a : args) out += " " + desktop_exec_quote(a);
  return out;
}

std::string desktop_string_escape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Only a leading blank becomes `\s`; later blanks stay as they are, so ` a b` becomes `\sa b`.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

std::optional<std::string> desktop_string_unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash as the last character has nothing to escape, so the whole value is rejected.
    if (++i >= value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An escape such as `\"` stays as two characters, so the Exec-level quoting survives this
      // layer.
      default: out += '\\'; out += value[i]; break;  // kept for the Exec level to read
    }
  }
  return out;
}

fs::path autostart_entry_path(const std::optional<std::string>& tag) {
  fs::path config;
  // An empty variable counts as unset; with neither variable set, the temporary directory is used.
  // A tag of `work` gives `sorvane-work.desktop`.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    config = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = fs::path(home) / ".config";
  } else {
    config = fs::temp_directory_path();
  }
  return config / "autostart" / (tag ? "sorvane-" + *tag + ".desktop" : std::string("sorvane.desktop"));
}

namespace {

// The Exec value gets a second escaping here, so one backslash from the Exec quoting appears as
// two in the file.
std::string entry_text(const std::string& name, const std::string& exec_value) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + desktop_string_escape(name) + "\n"
         "Exec=" + desktop_string_escape(exec_value) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The value of `key` in the [Desktop Entry] group, still escaped.
std::optional<std::string> raw_value(const std::string& text, std::string_view key) {
  // Only keys inside the [Desktop Entry] group count, and the first match wins. The key is
  // compared after trimming, so `Name[de]` never matches `Name`.
  bool in_group = false;
  for (const auto& raw : util::split(text, '\n')) {
    std::string_view line = util::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::trim(line.substr(0, eq)) == key) return std::string(util::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

XdgAutostart::XdgAutostart(fs::path entry, std::string name, std::string exec_value)
    : entry_(std::move(entry)), name_(std::move(name)), exec_value_(std::move(exec_value)) {}

ShellStatus XdgAutostart::enable() {
  // The text written has no Hidden key, so enabling also undoes a Hidden=true that the session had
  // set.
  auto written = util::write_via_tmp(entry_, entry_text(name_, exec_value_));
  if (written.is_err()) return util::Err(written.error().text);
  return util::ok();
}

ShellStatus XdgAutostart::disable() {
  std::error_code ec;
  // Removing a file that does not exist sets no error code, so an entry that is already gone
  // succeeds.
  fs::remove(entry_, ec);
  if (ec) return util::Err(ec.message());
  return util::ok();
}

ShellResult<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link counts as existing and is then left
  // to read_file.
  if (!fs::exists(fs::symlink_status(entry_, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return util::Err(ec.message());
    return util::Ok(false);
  }
  auto text = util::read_file(entry_);
  if (text.is_err()) return util::Err(text.error().text);
  auto hidden = raw_value(text.value(), "Hidden");
  auto gnome = raw_value(text.value(), "X-GNOME-Autostart-enabled");
  // The values are compared literally, so `True` or `0` does not switch the entry off.
  bool off = (hidden && *hidden == "true") || (gnome && *gnome == "false");
  return util::Ok(!off);
}

std::optional<std::string> XdgAutostart::read_exec() const {
  auto text = util::read_file(entry_);
  if (text.is_err()) return std::nullopt;
  auto raw = raw_value(text.value(), "Exec");
  if (!raw) return std::nullopt;
  return desktop_string_unescape(*raw);
}

ShellStatus XdgAutostart::open_for_write() const {
  // There is no O_CREAT and no O_TRUNC, so a missing file fails and nothing is changed. O_NOFOLLOW
  // makes an entry that is a symlink fail too.
  int fd = ::open(entry_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return util::Err(errno_text(entry_.c_str()));
  ::close(fd);
  return util::ok();
}

ShellStatus XdgAutostart::write_exec(const std::string& exec_value) const {
  auto text = util::read_file(entry_);
  if (text.is_err()) return util::Err(text.error().text);
  std::string out;
  bool in_group = false, replaced = false;
  for (const auto& line : util::split(text.value(), '\n')) {
    std::string_view t = util::trim(line);
    if (!t.empty() && t.front() == '[') {
      // When the [Desktop Entry] group ends without an Exec line, one is inserted before the next
      // group header.
      if (in_group && !replaced) {
        out += "Exec=" + desktop_string_escape(exec_value) + "\n";
        replaced = true;
      }
      in_group = t == "[Desktop Entry]";
    } else if (in_group && util::starts_with(t, "Exec") && t.find('=') != std::string_view::npos &&
               util::trim(t.substr(0, t.find('='))) == "Exec") {
      // Only the first Exec line is rewritten; any later duplicates in the group are dropped.
      if (!replaced) out += "Exec=" + desktop_string_escape(exec_value) + "\n";
      replaced = true;
      continue;
    }
    // Empty lines are dropped from the rewritten file, but lines holding only blanks are kept.
    if (!line.empty()) out += line + "\n";
  }
  // This covers a [Desktop Entry] group that is the last group and has no Exec line. A file with
  // no such group gets no Exec line at all.
  if (in_group && !replaced) out += "Exec=" + desktop_string_escape(exec_value) + "\n";
  auto written = util::write_via_tmp(entry_, out);
  if (written.is_err()) return util::Err(written.error().text);
  return util::ok();
}

}  // namespace sorvane::platform
