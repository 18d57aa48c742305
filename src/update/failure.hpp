// Update failures: the 22 codes every update step reports, their display texts (the same text the
// log lines print) and the record the snapshot shows the pages. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace sorvane::update {

enum class UpdateErrorCode : std::uint8_t {
  unreachable = 0,
  no_manifest_on_server,
  service_unavailable,
  unexpected_status,
  manifest_unusable,
  no_build_for_platform,
  own_version_unreadable,
  artifact_gone,
  download_failed,
  cannot_write,
  cannot_hash,
  size_mismatch,
  hash_mismatch,
  archive_unreadable,
  archive_layout_unexpected,
  archive_unsafe_entry,
  location_not_updatable,
  extract_failed,
  archive_compression_unsupported,
  staged_tree_incomplete,
  mover_not_launched,
  installer_not_launched,
};

// A code and its payload; only the fields the code's payload names are meaningful. Build one
// through the named constructors below.
struct UpdateError {
  UpdateErrorCode code = UpdateErrorCode::unreachable;
  std::optional<std::string> text;    // the text payload (a platform key, an expected name, ...)
  std::string second;                 // hash_mismatch's got, the compression's entry name
  std::uint64_t number = 0;           // HTTP status, size expected, compression method
  std::uint64_t got = 0;              // size_mismatch's got
  std::vector<std::string> list;      // keys present, names found, unsafe names, missing files

  static UpdateError with_text(UpdateErrorCode code, std::string text);
  static UpdateError plain(UpdateErrorCode code);
  static UpdateError service_unavailable(std::optional<std::string> detail);
  static UpdateError with_status(UpdateErrorCode code, std::uint16_t status);
  static UpdateError no_build_for_platform(std::string key, std::vector<std::string> present);
  static UpdateError size_mismatch(std::uint64_t expected, std::uint64_t got);
  static UpdateError hash_mismatch(std::string expected, std::string got);
  static UpdateError archive_layout_unexpected(std::string expected, std::vector<std::string> found);
  static UpdateError archive_unsafe_entry(std::vector<std::string> names);
  static UpdateError archive_compression_unsupported(std::uint16_t method, std::string entry);
  static UpdateError staged_tree_incomplete(std::vector<std::string> missing);

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// What the snapshot carries: {"tag", "detail", "blocking"} in that order.
struct UpdateFailure {
  std::string tag;
  std::string detail;
  bool blocking = false;
  util::OrderedJson to_json() const;
};

const char* code_word(UpdateErrorCode code);
std::string display_update_error(const UpdateError& error);
UpdateFailure failure_record(const UpdateError& error);

}  // namespace sorvane::update
