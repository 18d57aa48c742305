// Text helpers: UTF-8 validation and decoding, counts of Unicode scalar values, and the quoting
// used in log lines (`Some("…")` / `None`). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::util {

bool is_valid_utf8(std::string_view s);
// Number of Unicode scalar values; invalid bytes count one each.
std::size_t count_scalars(std::string_view s);
// Decodes to code points; each invalid byte becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s);
std::string encode_utf8(char32_t cp);
std::string encode_utf8(const std::u32string& cps);
// Replaces invalid sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first `n` scalar values of `s` (whole characters, never a split sequence).
std::string take_scalars(std::string_view s, std::size_t n);

// "…" with quotes, backslashes and control characters escaped (\", \\, \n, \r, \t, \0,
// \u{1b} for the others).
std::string quoted(std::string_view s);
// `Some("…")` or `None`.
std::string some_or_none(const std::optional<std::string>& s);
std::string some_or_none(const std::optional<std::string_view>& s);

std::string_view trim(std::string_view s);
// The White_Space property of Unicode.
bool is_unicode_white_space(char32_t cp);
// Unicode white space (the White_Space property) cut from both ends; an invalid byte counts as
// not white space.
std::string_view trim_unicode(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace sorvane::util
