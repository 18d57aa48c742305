/*
 * Reads one keyed parameter of a command out of the call's JSON arguments by its ParamKind, and
 * builds the exact reply texts when it cannot. read_keyed finds the key, checks the value's type,
 * and hands structured kinds to read_page_copy or read_attachment_refs. Every detail they produce
 * is wrapped by invalid_args_text, so a reply always names the key and the command. Type
 * mismatches come from kind_of and type_error, so they all read "invalid type: X, expected Y".
 */
#include "bridge/args.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace sorvane::bridge {
namespace {

using util::Json;

// The value's kind as the type errors name it.
std::string_view kind_of(const Json& v) {
  // All three number representations map to "number", so an integer 3 and a float 3.5 are named
  // the same. The default branch covers any other value type.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

// This order is the order of the positional form and the order the object form is checked in. The
// first missing or mistyped field an error names follows this list.
constexpr std::array<std::string_view, 9> kPageCopyFields = {
    "lang", "ok_title", "ok_body", "fail_title", "fail_body", "ok_close", "ok_console", "ok_closed",
    "console_origin"};

util::Result<PageCopy, std::string> read_page_copy(const Json& v) {
  std::array<std::string, 9> out;
  // The positional form: exactly the nine texts in field order.
  if (v.is_array()) {
    // An array of 8 or 10 texts is refused by its length before any element is looked at.
    if (v.size() != kPageCopyFields.size()) {
      return util::Err(fmt::format("invalid length {}, expected struct PageCopy with 9 elements", v.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return util::Err(type_error(v[i], "a string"));
      out[i] = v[i].get<std::string>();
    }
    return util::Ok(PageCopy{out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8]});
  }
  // In the object form only these nine names are looked up, so extra keys are ignored. The first
  // absent one ends the read; for example {"lang":"en"} fails with missing field `ok_title`.
  if (!v.is_object()) return util::Err(type_error(v, "struct PageCopy"));
  for (std::size_t i = 0; i < kPageCopyFields.size(); ++i) {
    auto it = v.find(kPageCopyFields[i]);
    if (it == v.end()) return util::Err(fmt::format("missing field `{}`", kPageCopyFields[i]));
    if (!it->is_string()) {
      return util::Err(fmt::format("{} at field `{}`", type_error(*it, "a string"), kPageCopyFields[i]));
    }
    out[i] = it->get<std::string>();
  }
  return util::Ok(PageCopy{out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7], out[8]});
}

util::Result<std::vector<AttachmentRef>, std::string> read_attachment_refs(const Json& v) {
  if (!v.is_array()) return util::Err(type_error(v, "a sequence"));
  std::vector<AttachmentRef> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    if (!item.is_object()) return util::Err(fmt::format("{} at index {}", type_error(item, "struct AttachmentRef"), i));
    AttachmentRef ref;
    // Both fields are required strings. The index in the messages points at the offending element;
    // for example [{"name":"a"}] gives missing field `row_id` at index 0.
    for (auto [field, slot] : {std::pair{"name", &ref.name}, std::pair{"row_id", &ref.row_id}}) {
      auto it = item.find(field);
      if (it == item.end()) return util::Err(fmt::format("missing field `{}` at index {}", field, i));
      if (!it->is_string()) {
        return util::Err(fmt::format("{} at field `{}` of index {}", type_error(*it, "a string"), field, i));
      }
      *slot = it->get<std::string>();
    }
    out.push_back(std::move(ref));
  }
  return util::Ok(std::move(out));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_text(std::string_view key, std::string_view command) {
  // The key and command appear twice. For key x and command y the text is "invalid args `x` for
  // command `y`: command y missing required key x".
  return invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string state_not_managed_text(std::string_view param, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`: it was never registered",
                     param, command);
}

util::Result<KeyedValue, std::string> read_keyed(const Param& param, std::string_view command,
                                                 const Json& args, const std::vector<std::string>& repeated_fields) {
  const Json* value = nullptr;
  // Arguments that are not an object (an array, null) leave value unset, so they behave like an
  // object without the key.
  if (args.is_object()) {
    auto it = args.find(param.name);
    if (it != args.end()) value = &*it;
  }
  auto fail = [&](const std::string& detail) {
    return util::Result<KeyedValue, std::string>(util::Err(invalid_args_text(param.name, command, detail)));
  };
  // This check runs before the switch. An absent key is accepted only for OptionalString, as an
  // empty optional; every other kind, App, Window and State included, gets the missing-key text.
  if (value == nullptr) {
    if (param.kind == ParamKind::OptionalString) return util::Ok(KeyedValue(std::optional<std::string>()));
    return util::Err(missing_key_text(param.name, command));
  }
  const Json& v = *value;
  switch (param.kind) {
    case ParamKind::String:
      if (!v.is_string()) return fail(type_error(v, "a string"));
      return util::Ok(KeyedValue(v.get<std::string>()));
    case ParamKind::OptionalString:
      // An explicit null and an absent key give the same empty optional.
      if (v.is_null()) return util::Ok(KeyedValue(std::optional<std::string>()));
      if (!v.is_string()) return fail(type_error(v, "a string"));
      return util::Ok(KeyedValue(std::optional<std::string>(v.get<std::string>())));
    case ParamKind::Boolean:
      if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
      return util::Ok(KeyedValue(v.get<bool>()));
    case ParamKind::Number:
      // Integers and floats alike are read as double. The word "f64" is part of the reply text.
      if (!v.is_number()) return fail(type_error(v, "f64"));
      return util::Ok(KeyedValue(v.get<double>()));
    case ParamKind::StringList: {
      if (!v.is_array()) return fail(type_error(v, "a sequence"));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The first non-string element ends the read, and its index is named in the detail.
        if (!v[i].is_string()) return fail(fmt::format("{} at index {}", type_error(v[i], "a string"), i));
        out.push_back(v[i].get<std::string>());
      }
      return util::Ok(KeyedValue(std::move(out)));
    }
    case ParamKind::AnyJson:
      // Any JSON value is taken as it is, with no check.
      return util::Ok(KeyedValue(std::in_place_type<Json>, v));
    case ParamKind::PageCopy: {
      if (v.is_object()) {
        // Repeats are known only through repeated_fields and are checked only for the object form.
        // The first listed name that is a PageCopy field is reported; repeated names outside the
        // nine are ignored.
        for (const auto& field : repeated_fields) {
          if (std::find(kPageCopyFields.begin(), kPageCopyFields.end(), field) != kPageCopyFields.end()) {
            return fail(fmt::format("duplicate field `{}`", field));
          }
        }
      }
      auto r = read_page_copy(v);
      // The inner reader's message becomes the detail of the invalid-args text.
      if (r.is_err()) return fail(r.error());
      return util::Ok(KeyedValue(std::move(r).value()));
    }
    case ParamKind::AttachmentRefs: {
      auto r = read_attachment_refs(v);
      if (r.is_err()) return fail(r.error());
      return util::Ok(KeyedValue(std::move(r).value()));
    }
    // These kinds are not read from the arguments. If their key is present, read_keyed ends in
    // "not a keyed parameter".
    case ParamKind::App:
    case ParamKind::Window:
    case ParamKind::State:
      break;
  }
  return fail("not a keyed parameter");
}

}  // namespace sorvane::bridge
