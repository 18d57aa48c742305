// Web-view storage carry-over: at start, before any web view exists, the pages' local storage of
// the legacy application identifier is copied into the current identifier's folder when the
// current one has none yet, so page settings survive the identifier change. The legacy folder is
// never touched. Only regular files are copied: links, FIFOs and devices are skipped, so a start
// can neither hang on a FIFO nor pull in files from elsewhere. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace sorvane::shell {

inline constexpr std::string_view kLegacyIdentifier = "cloud.sorvane.desktop";
inline constexpr std::string_view kCurrentIdentifier = "app.sorvane.windows";

struct NoLocalAppData {};
struct NoLegacyProfile {};
struct AlreadyPresent {};
struct Carried {
  std::uint64_t files = 0, bytes = 0;
};
struct CarryFailed {
  std::string error;
};
using CarryOutcome = std::variant<NoLocalAppData, NoLegacyProfile, AlreadyPresent, Carried, CarryFailed>;

// The program's local data root, below which the web views keep their data (`local_app_dir`:
// an absolute $XDG_DATA_HOME/Sorvane, else ~/.local/share/Sorvane); nothing when no home is
// known (the temporary fallback is never carried into).
std::optional<std::filesystem::path> webview_data_root();
std::filesystem::path local_storage_dir(const std::filesystem::path& root, std::string_view identifier);

std::string carry_outcome_text(const CarryOutcome& outcome);
// Copies the tree; counts regular files and their bytes; stops at the first error.
util::Status<std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to,
                                             std::uint64_t& files, std::uint64_t& bytes);
CarryOutcome carry_local_storage(const std::optional<std::filesystem::path>& root, std::string_view legacy_id,
                                 std::string_view current_id);
CarryOutcome carry_legacy_local_storage(const std::optional<std::filesystem::path>& root);
// Runs the carry on the real folders and logs its outcome.
CarryOutcome prepare_webview_profile();

}  // namespace sorvane::shell
