// The trailing blank of a typed text: dictated sentences typed one after another must not run
// together in scripts that separate words by blanks, and must not gain a stray blank in scripts
// that do not. The letter-and-number test uses GLib's Unicode tables.
#include <glib.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "socket/run_inject.hpp"
#include "util/text.hpp"

namespace sorvane::socket {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kSpaceless[] = {
    {0x0E00, 0x0EFF},   {0x1000, 0x109F},   {0x1780, 0x17FF},   {0x19E0, 0x19FF},
    {0x2E80, 0x2FDF},   {0x3005, 0x3005},   {0x3007, 0x3007},   {0x3021, 0x3029},
    {0x3038, 0x303B},   {0x3040, 0x312F},   {0x31A0, 0x31BF},   {0x31F0, 0x31FF},
    {0x3400, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA9E0, 0xA9FF},   {0xAA60, 0xAA7F},
    {0xF900, 0xFAFF},   {0xFF66, 0xFF9F},   {0x17000, 0x18AFF}, {0x18D00, 0x18D8F},
    {0x1B000, 0x1B16F}, {0x20000, 0x323AF},
};

// Punctuation and symbols that end a sentence of a spaceless script without a blank.
constexpr Range kEndMarks[] = {
    {0x0E00, 0x109F},   {0x1780, 0x17FF},   {0x1950, 0x19FF},   {0x1A20, 0x1AAF},
    {0x2E80, 0x2FDF},   {0x3000, 0x30FF},   {0x31C0, 0x31FF},   {0x32D0, 0x3357},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA9E0, 0xA9FF},   {0xAA60, 0xAADF},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE1F},   {0xFE30, 0xFE6F},   {0xFF01, 0xFF9F},
    {0xFFE0, 0xFFEE},   {0x116D0, 0x116E3}, {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF6},
    {0x1AFF0, 0x1B16F}, {0x1E6C0, 0x1E6FF}, {0x1F200, 0x1F200}, {0x20000, 0x2A6DF},
    {0x2A700, 0x2B81D}, {0x2B820, 0x2CEAD}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D},
    {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0x31350, 0x33479},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

bool is_letter_or_number(char32_t cp) {
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_spaceless_script(char32_t cp) {
  return in_ranges(kSpaceless, cp);
}

std::string with_trailing_space(std::string_view text) {
  if (text.empty()) return std::string(text);
  std::vector<char32_t> cps = util::decode_utf8(text);
  if (util::is_unicode_white_space(cps.back())) return std::string(text);
  if (cps.size() > kTrailingBlankMaxChars) return std::string(text);
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
    if (!is_letter_or_number(*it)) continue;
    if (is_spaceless_script(*it)) return std::string(text);
    return std::string(text) + " ";
  }
  if (in_ranges(kEndMarks, cps.back())) return std::string(text);
  return std::string(text) + " ";
}

}  // namespace sorvane::socket
