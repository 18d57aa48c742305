// Driving the real program's pages on a real X session: a copy of the built pages with test
// scripts loaded after the page's own (served through SORVANE_UI_DIR), the session variables the
// program needs there, the scripts' report lines read back from the forensic log, and real X
// input (clicks at window pixels, a path typed into GTK's file chooser). Test thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/launch.hpp"
#include "util/json.hpp"

namespace sorvane::testing {

// The built pages copied into `into`; answers `into`.
std::filesystem::path copy_built_pages(const std::filesystem::path& into);

// Adds a `<script src="./name">` for each of `names` (files already in `pages`) to the main
// page, after its own scripts and in the order given.
void load_in_main_page(const std::filesystem::path& pages, const std::vector<std::string>& names);

// The drivers' shared helpers (tests/pages/driver/common.js) copied into `pages`; answers the
// name to load, before any driver that uses them.
std::string add_driver_common(const std::filesystem::path& pages);

// The built pages copied into `into`, with the source tree's `driver` (a path under the source
// folder) copied in as `name` and loaded by the main page, after the drivers' shared helpers
// when `with_common`. Answers `into`.
std::filesystem::path pages_with_driver(const std::filesystem::path& into, const std::filesystem::path& driver,
                                        const std::string& name, bool with_common = false);

// The program's variables on this X session: the display, the session bus, no accessibility
// bridge, and the pages folder when one is given.
std::map<std::string, std::string> session_vars(const std::filesystem::path& pages = {});

// The log entries holding any of `tags`, each cut to `max` characters, one a line: what a failure
// message shows of a run.
std::string lines_with(const std::vector<std::string>& log, const std::vector<std::string_view>& tags,
                       std::size_t max = std::string::npos);

// The text after `prefix` in the newest log entry that holds it; empty when none does.
std::string last_after(const Launched& p, const std::string& prefix);

// The JSON after `mark` (such as "[dp-probe] row ") in each log entry that holds it, oldest first;
// entries whose rest is not JSON are passed over.
std::vector<util::Json> json_reports(const Launched& p, const std::string& mark);

// The newest report after `mark` for which `want` holds, waiting up to `limit`.
std::optional<util::Json> wait_json_report(const Launched& p, const std::string& mark,
                                           const std::function<bool(const util::Json&)>& want,
                                           std::chrono::milliseconds limit);

// The visible window titled exactly "Sorvane", as xdotool names it, waiting up to `limit`; empty
// when none shows.
std::string visible_main_window(std::chrono::milliseconds limit);

// Activates `window` and clicks button 1 `repeat` times at `point` ([x, y] in window pixels).
void click_at(const std::string& window, const util::Json& point, int repeat = 1);
void click_at(std::uint64_t window, const util::Json& point, int repeat = 1);

// Types `path` into the file chooser `dialog` and accepts it, as a user would (with the location
// field opened first when `location_first`), until a log entry holds `answered` within `patience`;
// a keystroke lost on a loaded machine is typed again, three times at most.
bool answer_file_chooser(const Launched& p, std::uint64_t dialog, const std::string& path, bool location_first,
                         const std::string& answered, std::chrono::milliseconds patience);

}  // namespace sorvane::testing
