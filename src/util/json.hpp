// JSON conventions. Objects built at run time (socket bodies, event payloads, timeline rows)
// use `Json`, whose keys come out sorted; records with a declared field order (credentials,
// the typed ledger) use `OrderedJson`. `parse_strict` refuses duplicate keys where a record's
// reader must. Any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace sorvane::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonError {
  std::string text;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Parses without exceptions; a syntax error gives its text.
Result<Json, JsonError> parse_json(std::string_view text);
// Like parse_json, but an object with the same key twice is an error ("duplicate key \"k\"").
Result<Json, JsonError> parse_strict(std::string_view text);
// Parses a stored record: one JSON value whose top-level object may not hold any of the `known`
// keys twice (other keys are let through, so a newer version's additions still read). Errors:
// "the text is not one JSON value", "duplicate field `k`".
Result<Json, JsonError> parse_record(std::string_view text, const std::set<std::string>& known);

}  // namespace sorvane::util
