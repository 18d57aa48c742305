// JSON conventions. Objects built at run time (socket bodies, event payloads, timeline rows)
// use `Json`, whose keys come out sorted; records with a declared field order (credentials,
// the typed ledger) use `OrderedJson`. `parse_strict` refuses duplicate keys where a record's
// reader must. Any thread.
#pragma once

#include <optional>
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

}  // namespace sorvane::util
