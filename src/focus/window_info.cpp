/*
 * Turns a window id into a WindowInfo. It asks platform::Windows for the owning pid, the
 * executable path, the program name and the title, and converts each to UTF-8 with
 * util::utf8_lossy. app_name combines process_image_path, which reduces the path to a file name
 * without ".exe", with is_interpreter. describe_window rejects window 0 and this process's own
 * windows before gathering the fields.
 */
#include "focus/window_info.hpp"

#include "platform/desktop.hpp"
#include "util/text.hpp"

namespace sorvane::focus {

std::string strip_exe_suffix(std::string_view text) {
  // Compares the last four characters without regard to ASCII case, so "Foo.EXE" gives "Foo"; text
  // shorter than four characters is returned unchanged.
  if (text.size() >= 4 && util::iequals_ascii(text.substr(text.size() - 4), ".exe")) {
    text.remove_suffix(4);
  }
  return std::string(text);
}

std::string process_image_path(platform::Windows& windows, platform::WindowId window) {
  platform::ProcessId pid = windows.window_pid(window);
  if (pid == 0) return {};
  auto path = windows.process_image_path(pid);
  if (!path) return {};
  std::string full = util::utf8_lossy(path.value());
  std::size_t cut = full.find_last_of("/\\");
  std::string_view name = full;
  if (cut != std::string::npos) name = name.substr(cut + 1);
  // A path ending in a separator leaves an empty last component, so the whole path is kept
  // instead; e.g. "/usr/bin/python3" gives "python3".
  if (name.empty()) name = full;
  return strip_exe_suffix(name);
}

bool is_interpreter(std::string_view exe) {
  // A version suffix ("python3.11", "ruby3.1", "lua5.4") names the same interpreter.
  std::string name = util::ascii_lower(exe);
  // A name made only of digits and dots empties here and then matches no interpreter.
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) {
    name.pop_back();
  }
  static constexpr std::string_view kInterpreters[] = {
      "python", "pypy", "perl", "ruby", "node", "nodejs", "java", "gjs", "lua",  "php",
      "tclsh",  "wish", "mono", "sh",   "bash", "dash",   "zsh",  "ksh", "mksh"};
  for (std::string_view i : kInterpreters) {
    if (name == i) return true;
  }
  return false;
}

std::string app_name(platform::Windows& windows, platform::WindowId window) {
  std::string exe = process_image_path(windows, window);
  if (exe.empty() || !is_interpreter(exe)) return exe;
  auto program = windows.window_program_name(window);
  // A missing or empty program name keeps the executable name, so the result is never emptier than
  // process_image_path's.
  if (!program || program.value().empty()) return exe;
  return util::ascii_lower(util::utf8_lossy(program.value()));
}

std::string window_title(platform::Windows& windows, platform::WindowId window) {
  auto title = windows.window_title(window);
  if (!title) return {};
  return util::utf8_lossy(title.value());
}

std::optional<WindowInfo> describe_window(platform::Windows& windows, platform::WindowId window) {
  if (window == 0) return std::nullopt;
  platform::ProcessId pid = windows.window_pid(window);
  // Only a known pid equal to this process's own excludes the window.
  if (pid != 0 && pid == windows.self_pid()) return std::nullopt;
  return WindowInfo{app_name(windows, window), window_title(windows, window), window};
}

std::optional<WindowInfo> describe_window(platform::WindowId window) {
  auto desktop = platform::current_desktop();
  return describe_window(*desktop.windows, window);
}

}  // namespace sorvane::focus
