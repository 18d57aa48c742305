// Base64url without padding, as JWT segments are written: the cloud tests build their keys with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane::testing {

inline std::string b64url(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(abc[(bits >> held) & 63]);
    }
  }
  if (held > 0) out.push_back(abc[(bits << (6 - held)) & 63]);
  return out;
}

}  // namespace sorvane::testing
