/*
 * Keeps the set of application names pinned to the clipboard route, together with its JSON file of
 * the form {"clipboard_pinned": [names…]}. The constructor loads the file through
 * load_app_learning, which reads it, checks that it is UTF-8 and parses it with
 * parse_app_learning, turning every failure into an empty set and a log line. learn_app_outcome
 * inserts a name under the poisonable mutex, copies the set, and writes the copy with
 * util::write_via_tmp after releasing the lock. app_learning builds one store on first use, and
 * the free functions forward to it.
 */
#include "inject/app_learning.hpp"

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace sorvane::inject {
namespace fs = std::filesystem;
namespace {

// How a JSON value is named in the reader's error texts.
std::string json_kind(const util::Json& v) {
  // The kinds mirror the reader's error texts: e.g. the number 3 gives "integer `3`", and a string
  // gives its quoted JSON text.
  switch (v.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case util::Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case util::Json::value_t::string: return fmt::format("string {}", v.dump());
    case util::Json::value_t::array: return "sequence";
    case util::Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

util::Result<std::set<std::string>, std::string> parse_app_learning(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::Err{parsed.error().text};
  const util::Json& doc = parsed.value();
  if (!doc.is_object()) {
    return util::Err{fmt::format("invalid type: {}, expected struct AppLearningFile", json_kind(doc))};
  }
  // Only this key is looked up, so any other keys in the object are accepted and ignored.
  auto it = doc.find("clipboard_pinned");
  if (it == doc.end()) return util::Err{std::string("missing field `clipboard_pinned`")};
  if (!it->is_array()) {
    return util::Err{fmt::format("invalid type: {}, expected a sequence", json_kind(*it))};
  }
  std::set<std::string> names;
  for (const auto& v : *it) {
    if (!v.is_string()) {
      return util::Err{fmt::format("invalid type: {}, expected a string", json_kind(v))};
    }
    // A name listed twice collapses to one entry; any non-string element rejects the whole file,
    // e.g. ["a", 1] fails on "integer `1`".
    names.insert(v.get<std::string>());
  }
  return util::Ok{std::move(names)};
}

std::set<std::string> load_app_learning(const fs::path& path) {
  std::error_code ec;
  // A file that plainly does not exist starts empty without a log line; if exists itself fails,
  // the read below reports the error.
  if (!fs::exists(path, ec) && !ec) return {};
  auto text = util::read_file(path);
  std::string read_error;
  if (!text) {
    read_error = text.error().text;
  } else if (!util::is_valid_utf8(text.value())) {
    read_error = "the file is not valid UTF-8";
  }
  if (!read_error.empty()) {
    forensic::forensic_tagged("inject", fmt::format("app-learning file {} could not be read ({}) — "
                                                    "starting empty",
                                                    path.string(), read_error));
    return {};
  }
  auto names = parse_app_learning(text.value());
  if (!names) {
    forensic::forensic_tagged(
        "inject", fmt::format("app-learning file {} is corrupt or an unrecognised shape ({}) — "
                              "starting empty",
                              path.string(), names.error()));
    return {};
  }
  return std::move(names).value();
}

std::string serialize_app_learning(const std::set<std::string>& names) {
  util::OrderedJson doc = util::OrderedJson::object();
  doc["clipboard_pinned"] = util::OrderedJson::array();
  // The set iterates in byte order, so the file lists the names sorted, e.g.
  // {"clipboard_pinned":["bash","code"]}.
  for (const auto& n : names) doc["clipboard_pinned"].push_back(n);
  // Indent -1 gives the compact form; the replace handler substitutes invalid UTF-8 instead of
  // throwing.
  return doc.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

// path_ is declared before pinned_, so it is already set when load_app_learning reads it.
AppLearningStore::AppLearningStore(fs::path path)
    : path_(std::move(path)), pinned_(load_app_learning(path_)) {}

bool AppLearningStore::is_clipboard_pinned(std::string_view app) {
  auto guard = mu_.lock();
  if (guard.was_poisoned()) return false;
  return pinned_.count(std::string(app)) > 0;
}

void AppLearningStore::learn_app_outcome(std::string_view app, bool succeeded) {
  // A success changes nothing and writes nothing.
  if (succeeded) return;
  std::set<std::string> copy;
  {
    auto guard = mu_.lock();
    if (guard.was_poisoned()) return;
    // A name that is already pinned changes nothing in the set, but the set is still saved.
    pinned_.insert(std::string(app));
    copy = pinned_;
  }
  // Written from the copy, so the mutex is not held during file I/O.
  auto saved = util::write_via_tmp(path_, serialize_app_learning(copy));
  if (!saved) {
    forensic::forensic_tagged(
        "inject", fmt::format("app-learning file {} could not be saved ({}) — this restart's "
                              "history will not survive the next one",
                              path_.string(), saved.error().text));
  }
}

std::set<std::string> AppLearningStore::pinned() {
  auto guard = mu_.lock();
  return pinned_;
}

AppLearningStore& app_learning() {
  // Lives until the process ends.
  static auto* store = new AppLearningStore(forensic::local_app_dir() / kAppLearningFileName);
  return *store;
}

bool is_clipboard_pinned(std::string_view app) { return app_learning().is_clipboard_pinned(app); }

void learn_app_outcome(std::string_view app, bool succeeded) {
  app_learning().learn_app_outcome(app, succeeded);
}

}  // namespace sorvane::inject
