/*
 * Prepares a copy of the built pages with test scripts appended to the main page, reads those
 * scripts' report lines back from a launched program's log, and drives real X input through
 * xdotool shell commands. The page helpers chain: pages_with_driver copies the build, copies the
 * driver (and, when asked, the shared helpers) in, then rewrites index.html so those scripts load
 * last. The log helpers rescan every entry of the Launched log on each call, so wait_json_report
 * repeats a full scan on each poll of wait_until.
 */
#include "support/page_driver.hpp"

#include <cstdlib>
#include <thread>

#include "support/test_env.hpp"
#include "support/x11_peers.hpp"

namespace sorvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

fs::path copy_built_pages(const fs::path& into) {
  // With no overwrite option, fs::copy throws when a file it would write already exists, so `into`
  // must not already hold the pages.
  fs::copy(binary_dir() / "ui", into, fs::copy_options::recursive);
  return into;
}

void load_in_main_page(const fs::path& pages, const std::vector<std::string>& names) {
  std::string tags;
  for (const auto& name : names) tags += "<script src=\"./" + name + "\"></script>";
  std::string html = read_all(pages / "index.html");
  // The last "</body>" is used so the tags land after every script the page already has; a page
  // without one gets them appended at its very end.
  auto end = html.rfind("</body>");
  if (end == std::string::npos) end = html.size();
  html.insert(end, tags);
  write_all(pages / "index.html", html);
}

std::string add_driver_common(const fs::path& pages) {
  const std::string name = "sv-driver-common.js";
  // copy_file without options throws if the target exists, so this runs once per pages folder.
  fs::copy_file(source_dir() / "tests/pages/driver/common.js", pages / name);
  return name;
}

fs::path pages_with_driver(const fs::path& into, const fs::path& driver, const std::string& name, bool with_common) {
  copy_built_pages(into);
  fs::copy_file(source_dir() / driver, into / name);
  std::vector<std::string> names;
  // The shared helpers go first so they are defined by the time the driver script runs.
  if (with_common) names.push_back(add_driver_common(into));
  names.push_back(name);
  load_in_main_page(into, names);
  return into;
}

std::map<std::string, std::string> session_vars(const fs::path& pages) {
  std::map<std::string, std::string> vars;
  // Only variables set in this process are passed on; an unset one is left out rather than passed
  // as empty.
  for (const char* k : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) vars[k] = v;
  }
  vars["NO_AT_BRIDGE"] = "1";
  // An empty path leaves SORVANE_UI_DIR unset.
  if (!pages.empty()) vars["SORVANE_UI_DIR"] = pages.string();
  return vars;
}

std::string lines_with(const std::vector<std::string>& log, const std::vector<std::string_view>& tags,
                       std::size_t max) {
  std::string out;
  for (const auto& line : log) {
    for (auto tag : tags) {
      if (line.find(tag) != std::string::npos) {
        // With the default max of npos the whole line is kept; the break keeps a line that holds
        // two tags from being added twice.
        out += line.substr(0, max) + "\n";
        break;
      }
    }
  }
  return out;
}

std::string last_after(const Launched& p, const std::string& prefix) {
  std::string found;
  for (const auto& line : p.log_entries()) {
    auto at = line.find(prefix);
    // Each matching entry overwrites `found`, so the newest one wins; within that entry the text
    // after the first occurrence of the prefix is taken.
    if (at != std::string::npos) found = line.substr(at + prefix.size());
  }
  return found;
}

std::vector<Json> json_reports(const Launched& p, const std::string& mark) {
  std::vector<Json> out;
  for (const auto& entry : p.log_entries()) {
    auto at = entry.find(mark);
    if (at == std::string::npos) continue;
    // Parsing with exceptions off yields a discarded value instead of throwing, which is how
    // malformed entries are skipped.
    auto parsed = Json::parse(entry.substr(at + mark.size()), nullptr, false);
    if (!parsed.is_discarded()) out.push_back(parsed);
  }
  return out;
}

std::optional<Json> wait_json_report(const Launched& p, const std::string& mark,
                                     const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit) {
  std::optional<Json> found;
  wait_until([&] {
    // Cleared on every poll so a poll with no match reports false; within a poll the last match,
    // the newest, is kept.
    found.reset();
    for (const auto& r : json_reports(p, mark)) {
      if (want(r)) found = r;
    }
    return found.has_value();
  }, limit);
  return found;
}

std::string visible_main_window(std::chrono::milliseconds limit) {
  std::string main;
  wait_until([&] {
    // The title pattern is anchored at both ends, and head keeps only the first window id xdotool
    // prints.
    main = run_capture_line("xdotool search --onlyvisible --name '^Sorvane$' | head -n 1");
    return !main.empty();
  }, limit);
  return main;
}

void click_at(const std::string& window, const Json& point, int repeat) {
  // One xdotool run activates, moves relative to the window and clicks with 80 ms between repeats;
  // at() and get<int>() throw when the point lacks two numeric elements.
  run_capture_line("xdotool windowactivate --sync " + window + " mousemove --window " + window + " " +
                   std::to_string(point.at(0).get<int>()) + " " + std::to_string(point.at(1).get<int>()) +
                   " click --repeat " + std::to_string(repeat) + " --delay 80 1");
}

void click_at(std::uint64_t window, const Json& point, int repeat) { click_at(std::to_string(window), point, repeat); }

bool answer_file_chooser(const Launched& p, std::uint64_t dialog, const std::string& path, bool location_first,
                         const std::string& answered, std::chrono::milliseconds patience) {
  const std::string id = std::to_string(dialog);
  // Each attempt retypes the whole path, so in the worst case this takes about three times
  // `patience` plus the sleeps before returning false.
  for (int attempt = 0; attempt < 3; ++attempt) {
    run_capture_line("xdotool windowactivate --sync " + id);
    std::this_thread::sleep_for(500ms);
    if (location_first) {
      run_capture_line("xdotool key --clearmodifiers ctrl+l");
      std::this_thread::sleep_for(300ms);
    }
    // Selecting the field first makes the typed path replace any text already there rather than
    // add to it.
    run_capture_line("xdotool key --clearmodifiers ctrl+a");
    run_capture_line("xdotool type --delay 30 '" + path + "'");
    std::this_thread::sleep_for(300ms);
    run_capture_line("xdotool key --clearmodifiers Return");
    if (p.wait_for_log(answered, patience)) return true;
  }
  return false;
}

}  // namespace sorvane::testing
