// Per-application learning: the applications whose synthetic keystrokes failed once are pinned
// to the clipboard route, in memory and in `app-learning.json` in the local application folder,
// so the pin survives restarts. The set only grows while the program runs; a missing, unreadable
// or corrupt file starts it empty (logged, the file left as it is until the next save).
//
// Any thread; callers run inside the inject lock, so saves never overlap. The set's lock is held
// only to look up, or to insert and copy; the file is written outside it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "util/poison_mutex.hpp"
#include "util/result.hpp"

namespace sorvane::inject {

inline constexpr const char* kAppLearningFileName = "app-learning.json";

// The names of a file's text, or the reader's error text.
util::Result<std::set<std::string>, std::string> parse_app_learning(std::string_view text);
// The initial set from the file at `path`, with the load's log lines.
std::set<std::string> load_app_learning(const std::filesystem::path& path);
// The file's text for a set: compact, one key, no trailing newline.
std::string serialize_app_learning(const std::set<std::string>& names);

class AppLearningStore {
 public:
  // Loads the file at `path` now.
  explicit AppLearningStore(std::filesystem::path path);

  // Names compare byte for byte. A poisoned lock answers false.
  bool is_clipboard_pinned(std::string_view app);
  // The report of one keystroke attempt; only a failure changes anything: the name is pinned
  // and the whole set is saved (a failed save is logged; the pin holds for this run).
  void learn_app_outcome(std::string_view app, bool succeeded);
  std::set<std::string> pinned();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  util::PoisonableMutex mu_;
  std::set<std::string> pinned_;
};

// The process-wide store on local_app_dir()/app-learning.json, loaded at first use.
AppLearningStore& app_learning();
bool is_clipboard_pinned(std::string_view app);
void learn_app_outcome(std::string_view app, bool succeeded);

}  // namespace sorvane::inject
