/*
 * Tests code points against the Unicode White_Space set and trims such scalars from both ends of
 * UTF-8 text by probing one to three bytes at each edge. The answer is a subview of the input, so
 * it lives only as long as the caller's buffer.
 */
#include "socket/unicode_ws.hpp"

#include "util/text.hpp"

namespace sorvane::socket {

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Length of the white-space scalar starting at s[i], or 0.
std::size_t ws_at(std::string_view s, std::size_t i) {
  // The first length whose bytes form valid UTF-8 decides. For C2 A0, one byte is invalid and two
  // bytes decode to U+00A0, so 2 is answered. A four-byte scalar never validates, so it is never
  // trimmed.
  for (std::size_t len = 1; len <= 3 && i + len <= s.size(); ++len) {
    std::string_view piece = s.substr(i, len);
    if (!util::is_valid_utf8(piece)) continue;
    auto cps = util::decode_utf8(piece);
    return cps.size() == 1 && is_unicode_white_space(cps[0]) ? len : 0;
  }
  return 0;
}

// Length of the white-space scalar ending just before s[end], or 0.
std::size_t ws_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::string_view piece = s.substr(end - len, len);
    if (!util::is_valid_utf8(piece)) continue;
    auto cps = util::decode_utf8(piece);
    return cps.size() == 1 && is_unicode_white_space(cps[0]) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = ws_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t n = ws_before(s, end);
    // Stops rather than let a scalar found from the back reach into the part already trimmed from
    // the front.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace sorvane::socket
