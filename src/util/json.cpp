/*
 * Wraps nlohmann parsing in Result values. parse_json is the plain parse. parse_strict builds the
 * tree through a SAX handler that stops at a repeated key in any object. parse_record uses a
 * parser callback to catch repeats of the known keys at the top level only. A failed parse gives a
 * JsonError text in place of an exception.
 */
#include "util/json.hpp"

#include <set>
#include <vector>

namespace sorvane::util {
namespace {

// Builds the document like nlohmann's own parser does, but stops at the first key that an
// object already holds.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  // Holds the finished document once the outermost value closes. A bare scalar goes here directly.
  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(v)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  // Each object frame has its own key set, so {"a":{"a":1}} is accepted but {"a":1,"a":2} is not.
  // Returning false stops the parse.
  bool key(string_t& k) override {
    auto& keys = stack_.back().keys;
    if (!keys.insert(k).second) {
      error = "duplicate key \"" + k + "\"";
      return false;
    }
    stack_.back().pending_key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  // Keeps nlohmann's message so parse_strict can report the syntax error itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    Json value;
    std::set<std::string> keys;
    std::string pending_key;
  };
  std::vector<Frame> stack_;

  // An object's value is stored under the key that key() just recorded. In an array, the value is
  // appended.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.value.is_object()) {
      top.value[top.pending_key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json v) {
    // Arrays get a frame too. Their key set simply stays empty.
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }
  // The closed container is popped before put, so put attaches it to the enclosing frame, or to
  // root when none is left.
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.value));
  }
};

}  // namespace

Result<Json, JsonError> parse_json(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  // The non-throwing parse only marks failure, so the throwing parser is run again to obtain the
  // message.
  if (j.is_discarded()) {
    // Run the throwing parser once to get the error text.
    try {
      Json unused = Json::parse(text);
      (void)unused;
    } catch (const std::exception& e) {
      return Err(JsonError{e.what()});
    }
    return Err(JsonError{"invalid JSON"});
  }
  return Ok(std::move(j));
}

Result<Json, JsonError> parse_strict(std::string_view text) {
  StrictSax sax;
  // The strict flag also makes text after the first value an error.
  bool ok = Json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return Err(JsonError{sax.error.empty() ? "invalid JSON" : sax.error});
  return Ok(std::move(sax.root));
}

Result<Json, JsonError> parse_record(std::string_view text, const std::set<std::string>& known) {
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  // Depth 1 limits the check to the top-level object's keys. Only the first repeated known key is
  // kept, and returning true keeps every value in the tree.
  auto check_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (known.count(key) != 0 && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value rather than a throw.
  Json doc = Json::parse(text.begin(), text.end(), check_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Err(JsonError{"the text is not one JSON value"});
  if (duplicate) return Err(JsonError{"duplicate field `" + *duplicate + "`"});
  return Ok(std::move(doc));
}

}  // namespace sorvane::util
