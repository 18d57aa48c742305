// The program's folders: local (XDG data) and roaming (XDG config) folders named Sorvane, the
// forensic log's path and the diagnostic folder beside it, and the private runtime folder of the
// lock and summon socket. They read the environment on every call, cache nothing and create
// nothing (except the private fallback folder in the temporary folder, which must be ours before
// any path inside it is handed out). Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace sorvane::forensic {

// $XDG_DATA_HOME/Sorvane, else ~/.local/share/Sorvane, else the private temporary fallback.
std::filesystem::path local_app_dir();
// The local folder as the environment (or the user database) names it; nothing when only the
// temporary fallback is left. Whatever sits inside local_app_dir() and must not be made in the
// fallback (the web views' storage carry-over) asks this one.
std::optional<std::filesystem::path> local_app_dir_from_env();
// $XDG_CONFIG_HOME/Sorvane, else ~/.config/Sorvane, else the private temporary fallback.
std::filesystem::path roaming_app_dir();
// SORVANE_FORENSIC_PATH as it stands when set (even empty), else local_app_dir()/window-forensics.log.
std::filesystem::path forensic_log_path();
// The forensic log's folder joined with `name`; the name alone when the log path has no folder.
std::filesystem::path diagnostic_file_path(std::string_view name);
// $XDG_RUNTIME_DIR/sorvane, else local_app_dir()/run. Callers create it 0700.
std::filesystem::path runtime_dir();
// <temporary folder>/sorvane-<uid>/Sorvane: used when no home is known. The sorvane-<uid>
// folder is created 0700 and checked to belong to us; when it cannot be, a fresh private
// folder of this process is used instead. When that cannot be made either, the folder is
// refused (one line on standard error) and the answer lies under `kRefusedAppDir`, where nothing
// can be created or read, so no file goes to a folder judged unsafe.
std::filesystem::path private_temp_app_dir();
inline constexpr std::string_view kRefusedAppDir = "/dev/null/sorvane-refused";

// The process-start instant: taken once by `mark_process_start` (first thing of the normal
// mode); never in the update modes.
void mark_process_start();
std::optional<std::chrono::steady_clock::time_point> process_start();

}  // namespace sorvane::forensic
