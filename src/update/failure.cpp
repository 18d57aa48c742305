/*
 * Maps each update error code to its word, builds error values that fill only the payload fields
 * their code uses, and turns an error into a display text and into the tag, detail and blocking
 * record the snapshot serialises. The named constructors start from a default UpdateError and set
 * the code and its payload. display_update_error chooses a format by code. failure_record combines
 * code_word, that display text and the blocking table. Everything is stateless and reads only
 * constant tables.
 */
#include "update/failure.hpp"

#include <array>

#include <fmt/format.h>

namespace sorvane::update {
namespace {

// The words follow the enum's order because a code's underlying value indexes this array, e.g.
// size_mismatch (11) gives "size_mismatch"; a new code needs its word at the same position and a
// larger array size.
constexpr std::array<const char*, 22> kWords = {
    "unreachable",        "no_manifest_on_server",     "service_unavailable",
    "unexpected_status",  "manifest_unusable",         "no_build_for_platform",
    "own_version_unreadable", "artifact_gone",         "download_failed",
    "cannot_write",       "cannot_hash",               "size_mismatch",
    "hash_mismatch",      "archive_unreadable",        "archive_layout_unexpected",
    "archive_unsafe_entry", "location_not_updatable",  "extract_failed",
    "archive_compression_unsupported", "staged_tree_incomplete", "mover_not_launched",
    "installer_not_launched"};

// Blocking flags of codes 10 to 21; every code below 10 is not blocking.
constexpr std::array<bool, 12> kBlockingFrom10 = {true, false, true, true, true, true,
                                                  true, false, true, true, true, true};

// Commas with no spaces; an empty list gives an empty string, so staged_tree_incomplete with no
// names prints "(missing )".
std::string joined(const std::vector<std::string>& list) { return fmt::format("{}", fmt::join(list, ",")); }

}  // namespace

// Every field the code does not set keeps its default, so the defaulted operator== compares those
// fields as zero or empty.
UpdateError UpdateError::with_text(UpdateErrorCode code, std::string text) {
  UpdateError e;
  e.code = code;
  e.text = std::move(text);
  return e;
}
UpdateError UpdateError::plain(UpdateErrorCode code) {
  UpdateError e;
  e.code = code;
  return e;
}
// A missing detail stays none, and the display then shows the bare word instead of an empty pair
// of parentheses.
UpdateError UpdateError::service_unavailable(std::optional<std::string> detail) {
  UpdateError e;
  e.code = UpdateErrorCode::service_unavailable;
  e.text = std::move(detail);
  return e;
}
// The 16-bit HTTP status is widened into the shared 64-bit number field, which display prints as
// "(http N)".
UpdateError UpdateError::with_status(UpdateErrorCode code, std::uint16_t status) {
  UpdateError e;
  e.code = code;
  e.number = status;
  return e;
}
// Reuses with_text for the platform key, then adds the keys the manifest does offer.
UpdateError UpdateError::no_build_for_platform(std::string key, std::vector<std::string> present) {
  UpdateError e = with_text(UpdateErrorCode::no_build_for_platform, std::move(key));
  e.list = std::move(present);
  return e;
}
UpdateError UpdateError::size_mismatch(std::uint64_t expected, std::uint64_t got) {
  UpdateError e = plain(UpdateErrorCode::size_mismatch);
  e.number = expected;
  e.got = got;
  return e;
}
// The expected digest goes in text and the computed one in second, matching the order display
// prints them.
UpdateError UpdateError::hash_mismatch(std::string expected, std::string got) {
  UpdateError e = with_text(UpdateErrorCode::hash_mismatch, std::move(expected));
  e.second = std::move(got);
  return e;
}
UpdateError UpdateError::archive_layout_unexpected(std::string expected,
                                                   std::vector<std::string> found) {
  UpdateError e = with_text(UpdateErrorCode::archive_layout_unexpected, std::move(expected));
  e.list = std::move(found);
  return e;
}
UpdateError UpdateError::archive_unsafe_entry(std::vector<std::string> names) {
  UpdateError e = plain(UpdateErrorCode::archive_unsafe_entry);
  e.list = std::move(names);
  return e;
}
UpdateError UpdateError::archive_compression_unsupported(std::uint16_t method, std::string entry) {
  UpdateError e = plain(UpdateErrorCode::archive_compression_unsupported);
  e.number = method;
  e.second = std::move(entry);
  return e;
}
UpdateError UpdateError::staged_tree_incomplete(std::vector<std::string> missing) {
  UpdateError e = plain(UpdateErrorCode::staged_tree_incomplete);
  e.list = std::move(missing);
  return e;
}

// Relies on kWords matching the enum order exactly.
const char* code_word(UpdateErrorCode code) { return kWords[static_cast<std::size_t>(code)]; }

// Example: size_mismatch(100, 90) prints "size_mismatch (expected 100, got 90)". Codes without
// their own case print the word and the text in parentheses, which is an empty pair when no text
// was given.
std::string display_update_error(const UpdateError& e) {
  const std::string word = code_word(e.code);
  const std::string text = e.text.value_or("");
  using C = UpdateErrorCode;
  switch (e.code) {
    case C::no_manifest_on_server: return word;
    case C::service_unavailable:
      return e.text ? fmt::format("{} ({})", word, *e.text) : word;
    case C::unexpected_status:
    case C::artifact_gone: return fmt::format("{} (http {})", word, e.number);
    case C::no_build_for_platform:
      return fmt::format("{} ({}; manifest has {})", word, text, joined(e.list));
    case C::size_mismatch: return fmt::format("{} (expected {}, got {})", word, e.number, e.got);
    case C::hash_mismatch: return fmt::format("{} (expected {}, got {})", word, text, e.second);
    case C::archive_layout_unexpected:
      return fmt::format("{} (expected {}, found [{}])", word, text, joined(e.list));
    // Only the count of unsafe names is shown; the names stay in the error's list.
    case C::archive_unsafe_entry: return fmt::format("{} ({} name(s))", word, e.list.size());
    case C::archive_compression_unsupported:
      return fmt::format("{} (method {} on {})", word, e.number, e.second);
    case C::staged_tree_incomplete: return fmt::format("{} (missing {})", word, joined(e.list));
    default: return fmt::format("{} ({})", word, text);
  }
}

UpdateFailure failure_record(const UpdateError& e) {
  // Codes below 10 are never blocking; for code c of 10 or more the flag is kBlockingFrom10[c -
  // 10], e.g. hash_mismatch (12) reads index 2 (true), size_mismatch (11) index 1 (false),
  // extract_failed (17) index 7 (false).
  auto index = static_cast<std::size_t>(e.code);
  return UpdateFailure{code_word(e.code), display_update_error(e),
                       index >= 10 && kBlockingFrom10[index - 10]};
}

// OrderedJson keeps insertion order, so the keys come out as tag, detail, blocking, as the header
// promises.
util::OrderedJson UpdateFailure::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["tag"] = tag;
  j["detail"] = detail;
  j["blocking"] = blocking;
  return j;
}

}  // namespace sorvane::update
