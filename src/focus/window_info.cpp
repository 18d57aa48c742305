#include "focus/window_info.hpp"

#include "platform/desktop.hpp"
#include "util/text.hpp"

namespace sorvane::focus {

std::string strip_exe_suffix(std::string_view text) {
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
  if (name.empty()) name = full;
  return strip_exe_suffix(name);
}

std::string window_title(platform::Windows& windows, platform::WindowId window) {
  auto title = windows.window_title(window);
  if (!title) return {};
  return util::utf8_lossy(title.value());
}

std::optional<WindowInfo> describe_window(platform::Windows& windows, platform::WindowId window) {
  if (window == 0) return std::nullopt;
  platform::ProcessId pid = windows.window_pid(window);
  if (pid != 0 && pid == windows.self_pid()) return std::nullopt;
  return WindowInfo{process_image_path(windows, window), window_title(windows, window), window};
}

std::optional<WindowInfo> describe_window(platform::WindowId window) {
  auto desktop = platform::current_desktop();
  return describe_window(*desktop.windows, window);
}

}  // namespace sorvane::focus
