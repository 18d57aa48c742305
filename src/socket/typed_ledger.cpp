/*
 * Reads, writes and merges the typed ledger, the on-disk copy of the de-duplication table's record
 * of what was typed, so that duplicates are still recognised after a restart. Loading is
 * forgiving: a missing, unreadable or malformed file yields an empty list and at most a log line,
 * never an error. Saving rebuilds the whole entry list from the table and rewrites the file. At
 * startup, merge_legacy_ledgers folds older per-channel ledgers into the main one, persists the
 * result, and deletes the old files only after that write succeeds.
 */
#include "socket/typed_ledger.hpp"

#include <system_error>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "forensic/stderr_line.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace fs = std::filesystem;
namespace {

std::string quoted_path(const fs::path& p) {
  return util::quoted(p.string());
}

// Describes a value for error texts, for example integer `-5` or a quoted string; arrays and
// objects are named without their contents.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", util::quoted(v.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

// request_id and mode are required strings, and submission_uncertain defaults to false.
// recorded_at_ms may be absent or null but otherwise must be unsigned, so -5 fails with "invalid
// type: integer `-5`, expected u64".
util::Result<TypedLedgerEntry, std::string> read_entry(const Json& e) {
  if (!e.is_object()) return util::Err(invalid_type(e, "struct TypedLedgerEntry"));
  TypedLedgerEntry entry;
  auto id = e.find("request_id");
  if (id == e.end()) return util::Err(std::string("missing field `request_id`"));
  if (!id->is_string()) return util::Err(invalid_type(*id, "a string"));
  entry.request_id = id->get<std::string>();
  auto mode = e.find("mode");
  if (mode == e.end()) return util::Err(std::string("missing field `mode`"));
  if (!mode->is_string()) return util::Err(invalid_type(*mode, "a string"));
  entry.mode = mode->get<std::string>();
  if (auto u = e.find("submission_uncertain"); u != e.end()) {
    if (!u->is_boolean()) return util::Err(invalid_type(*u, "a boolean"));
    entry.submission_uncertain = u->get<bool>();
  }
  if (auto at = e.find("recorded_at_ms"); at != e.end() && !at->is_null()) {
    if (!at->is_number_unsigned()) return util::Err(invalid_type(*at, "u64"));
    entry.recorded_at_ms = at->get<std::uint64_t>();
  }
  return util::Ok(std::move(entry));
}

std::optional<TypedLedgerEntry> ledger_entry_of_result(const std::string& id,
                                                       const CachedResult& cached) {
  // A record that was itself loaded from disk is carried forward with its mode as a certain entry.
  if (const auto* disk = std::get_if<CachedResult::DiskRecord>(&cached.value)) {
    return TypedLedgerEntry{id, disk->mode, false, std::nullopt};
  }
  const Json& v = std::get<CachedResult::Replay>(cached.value).value;
  if (!v.is_object()) return std::nullopt;
  auto ok = v.find("ok");
  auto mode = v.find("mode");
  // Only successful replays whose mode is "sendinput" or "clipboard" are written; failed or
  // other-mode results stay memory-only.
  if (ok == v.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  if (mode == v.end() || !mode->is_string()) return std::nullopt;
  const auto& m = mode->get_ref<const std::string&>();
  if (m != "sendinput" && m != "clipboard") return std::nullopt;
  return TypedLedgerEntry{id, m, false, std::nullopt};
}

// Two lists taken in turn, one entry from each, the longer one's rest at the end.
std::vector<TypedLedgerEntry> interleave(const std::vector<TypedLedgerEntry>& a,
                                         const std::vector<TypedLedgerEntry>& b) {
  std::vector<TypedLedgerEntry> out;
  out.reserve(a.size() + b.size());
  // For example, [a1,a2,a3] with [b1] gives [a1,b1,a2,a3].
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

}  // namespace

util::Result<std::vector<TypedLedgerEntry>, std::string> parse_typed_ledger(std::string_view json) {
  auto parsed = util::parse_strict(json);
  if (parsed.is_err()) return util::Err(std::move(parsed).error().text);
  const Json& file = parsed.value();
  if (!file.is_object()) return util::Err(invalid_type(file, "struct TypedLedgerFile"));
  auto entries = file.find("entries");
  if (entries == file.end()) return util::Err(std::string("missing field `entries`"));
  if (!entries->is_array()) return util::Err(invalid_type(*entries, "a sequence"));
  std::vector<TypedLedgerEntry> out;
  out.reserve(entries->size());
  // One bad entry fails the whole file, and load_typed_ledger then starts empty.
  for (const auto& e : *entries) {
    auto entry = read_entry(e);
    if (entry.is_err()) return util::Err(std::move(entry).error());
    out.push_back(std::move(entry).value());
  }
  return util::Ok(std::move(out));
}

std::vector<TypedLedgerEntry> load_typed_ledger(const fs::path& path) {
  std::error_code ec;
  // A missing file is the normal first-run case and is not logged; any other status, errors
  // included, goes on to the read.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  // A link is never followed (it could lead out of the folder); it reads as unreadable.
  auto bytes = util::read_own_file(path);
  if (bytes.is_err()) {
    forensic::forensic_tagged(
        "dedup", fmt::format("typed ledger {} could not be read ({}) — starting empty; dedup "
                             "protection for anything typed before this restart is gone",
                             quoted_path(path), bytes.error().text));
    return {};
  }
  auto entries = parse_typed_ledger(bytes.value());
  if (entries.is_err()) {
    forensic::forensic_tagged(
        "dedup", fmt::format("typed ledger {} is corrupt or an unrecognised shape ({}) — starting "
                             "empty; dedup protection for anything typed before this restart is "
                             "gone",
                             quoted_path(path), entries.error()));
    return {};
  }
  return std::move(entries).value();
}

std::string serialize_typed_ledger(const std::vector<TypedLedgerEntry>& entries) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& e : entries) {
    util::OrderedJson obj = util::OrderedJson::object();
    obj["request_id"] = e.request_id;
    obj["mode"] = e.mode;
    // Defaults are omitted so that read_entry restores them: false for submission_uncertain and
    // none for recorded_at_ms.
    if (e.submission_uncertain) obj["submission_uncertain"] = true;
    if (e.recorded_at_ms) obj["recorded_at_ms"] = *e.recorded_at_ms;
    list.push_back(std::move(obj));
  }
  util::OrderedJson file = util::OrderedJson::object();
  file["entries"] = std::move(list);
  // Ids come from the wire as valid UTF-8; a replacement keeps a damaged one from throwing
  // while the table's lock is held.
  return file.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

util::Status<util::IoError> write_typed_ledger(const std::vector<TypedLedgerEntry>& entries,
                                               const fs::path& path) {
  return util::write_via_tmp(path, serialize_typed_ledger(entries));
}

std::vector<TypedLedgerEntry> ledger_entries(const DedupTableState& t) {
  std::vector<TypedLedgerEntry> out;
  // Certain entries come first, in the table's result order, skipping ids whose result is gone or
  // is not worth recording.
  for (const auto& id : t.result_order) {
    auto it = t.results.find(id);
    if (it == t.results.end()) continue;
    if (auto entry = ledger_entry_of_result(id, it->second)) out.push_back(std::move(*entry));
  }
  // The uncertain ids and the ids being typed, as one list in ascending id order; an id being
  // typed is written as of unknown outcome ("clipboard", as an attempt that unwound is).
  auto u = t.uncertain.begin();
  auto s = t.submitting.begin();
  while (u != t.uncertain.end() || s != t.submitting.end()) {
    // The two sorted maps are merged as in a merge-sort step, and an id in both is written once,
    // from the uncertain map with its mode and time. For example, uncertain {a,c} and submitting
    // {a,b} give a (uncertain), b (clipboard), c.
    if (s == t.submitting.end() || (u != t.uncertain.end() && u->first <= s->first)) {
      out.push_back(TypedLedgerEntry{u->first, u->second.mode, true, u->second.recorded_at_ms});
      if (s != t.submitting.end() && s->first == u->first) ++s;
      ++u;
    } else {
      out.push_back(TypedLedgerEntry{s->first, "clipboard", true, s->second});
      ++s;
    }
  }
  return out;
}

void save_typed_ledger(const DedupTableState& t) {
  // A table without a ledger path is never persisted.
  if (!t.ledger_path) return;
  auto written = write_typed_ledger(ledger_entries(t), *t.ledger_path);
  // A failed write is only logged; the in-memory table is left as it is.
  if (written.is_ok()) return;
  const std::string path = quoted_path(*t.ledger_path);
  const std::string& error = written.error().text;
  forensic::forensic_tagged(
      "dedup",
      fmt::format("ledger save failed {}: {}; future restart protection degraded", path, error));
  forensic::stderr_line(fmt::format(
      "RV-83 typed-ledger save FAILED ({}): {} — this process's own dedup is unaffected; only a "
      "FUTURE restart's duplicate-guard is degraded for this one write",
      path, error));
}

DedupTableState merge_legacy_ledgers(DedupTableState table, const fs::path& ledger_path,
                                     const std::vector<fs::path>& retired_paths) {
  std::vector<TypedLedgerEntry> merged = load_typed_ledger(ledger_path);
  std::vector<fs::path> retired;
  for (const auto& path : retired_paths) {
    // The main ledger listed among the retired ones is skipped, so it is neither merged twice nor
    // deleted.
    if (path == ledger_path) continue;
    std::error_code ec;
    auto status = fs::status(path, ec);
    // Paths that do not exist or cannot be checked are skipped and stay off the deletion list.
    if (ec || !fs::exists(status)) continue;
    // Each retired file is interleaved into the list built so far: with main [m1,m2] and retired
    // [r1], the list becomes [m1,r1,m2].
    merged = interleave(merged, load_typed_ledger(path));
    retired.push_back(path);
  }

  // Walked from the end, so that of several entries for one id the one nearest the start wins
  // (and ends up newest); uncertain entries keep the first values inserted.
  const std::uint64_t now = unix_millis_now();
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    // An uncertain entry without a recorded time counts as recorded at this launch.
    if (it->submission_uncertain) {
      insert_uncertain_entry(table, it->request_id, it->mode, it->recorded_at_ms.value_or(now));
    } else {
      remember_result(table, it->request_id, CachedResult{CachedResult::DiskRecord{it->mode}});
    }
  }
  table.ledger_path = ledger_path;
  // The table is saved right away when eviction removed entries or uncertain entries remain.
  // Eviction runs either way, because || evaluates it before the emptiness test.
  if (evict_uncertain_entries(table, unix_millis_now()) || !table.uncertain.empty()) {
    save_typed_ledger(table);
  }

  // Without retired files, the main ledger is left as loaded, apart from the save above.
  if (retired.empty()) return table;
  // The merged table is written before any retired file is removed; if the write fails, the early
  // return leaves those files for the next launch to merge again.
  auto written = write_typed_ledger(ledger_entries(table), ledger_path);
  if (written.is_err()) {
    const std::string& error = written.error().text;
    forensic::stderr_line(fmt::format(
        "G-13 typed-ledger merge could NOT be persisted ({}): {} — the retired per-channel "
        "ledgers are LEFT IN PLACE and will be merged again next launch; this process is running "
        "on the correctly merged in-memory table",
        quoted_path(ledger_path), error));
    forensic::forensic_tagged(
        "startup", fmt::format("G-13 typed-ledger merge NOT persisted ({}): {} — legacy kept",
                               quoted_path(ledger_path), error));
    return table;
  }
  for (const auto& path : retired) {
    std::error_code ec;
    // A failed delete is only logged; the file is merged again at the next launch.
    fs::remove(path, ec);
    if (!ec) {
      forensic::forensic_tagged(
          "startup", fmt::format("G-13 typed-ledger merged and retired {} → {}", quoted_path(path),
                                 quoted_path(ledger_path)));
    } else {
      forensic::forensic_tagged(
          "startup", fmt::format("G-13 typed-ledger merged into {} but could not delete {}: {} — "
                                 "harmless, it will be merged (and collapsed) again next launch",
                                 quoted_path(ledger_path), quoted_path(path), ec.message()));
    }
  }
  return table;
}

}  // namespace sorvane::socket
