#include "forensic/stderr_line.hpp"

#include <cstdio>
#include <string>

namespace sorvane::forensic {

void stderr_line(std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(text.size() + 11);
    line.append("[sorvane] ");
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory while reporting: nothing sensible is left to do.
  }
}

}  // namespace sorvane::forensic
