// The typed ledger, `typed-ledger.json`: carries the de-duplication table across restarts, so a
// request id typed by an earlier run is answered from disk instead of being typed again. Holds
// the ids typed successfully (with their mode), newest first, then the ids whose submission has
// an unknown outcome. An id is written as of unknown outcome before its typing starts, so a
// process killed while typing leaves a record that keeps the id from being typed again. The retired per-channel ledger of the cloud channel is merged into it once
// and deleted.
//
// Loading and merging run while the table is built, before it is shared; saving runs only with
// the table's lock held, so two writes never overlap. A file that cannot be read or parsed is
// logged and read as empty, never fatal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket/dedup_table.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace sorvane::socket {

struct TypedLedgerEntry {
  std::string request_id;
  std::string mode;
  bool submission_uncertain = false;
  std::optional<std::uint64_t> recorded_at_ms;
  friend bool operator==(const TypedLedgerEntry&, const TypedLedgerEntry&) = default;
};

// The file's entries in file order; a missing file is empty without a line, an unreadable or
// malformed one is empty with a line.
std::vector<TypedLedgerEntry> load_typed_ledger(const std::filesystem::path& path);
// Strict reading of the file's bytes: a repeated key, a missing required field or a value of the
// wrong type refuses the whole file; unknown keys are ignored. The error is the reader's text.
util::Result<std::vector<TypedLedgerEntry>, std::string> parse_typed_ledger(std::string_view json);
// {"entries":[…]} compact, an entry's keys in the order request_id, mode, submission_uncertain
// (only when true), recorded_at_ms (only when present).
std::string serialize_typed_ledger(const std::vector<TypedLedgerEntry>& entries);
// Writes through a temporary "<name>.tmp.…" file and renames it over the ledger; a failure
// leaves the old ledger.
util::Status<util::IoError> write_typed_ledger(const std::vector<TypedLedgerEntry>& entries,
                                               const std::filesystem::path& path);
// What a save writes: successful results newest first, then the uncertain ids by id, among
// them the ids being typed right now.
std::vector<TypedLedgerEntry> ledger_entries(const DedupTableState& table);
// Rewrites the table's ledger (nothing without `ledger_path`); a failure is logged, never
// answered. Called with the table's lock held.
void save_typed_ledger(const DedupTableState& table);
// Fills a fresh table from the ledger and the retired ledgers, sets its `ledger_path`, writes
// the merged ledger and deletes the retired files it merged.
DedupTableState merge_legacy_ledgers(DedupTableState table,
                                     const std::filesystem::path& ledger_path,
                                     const std::vector<std::filesystem::path>& retired_paths);

}  // namespace sorvane::socket
