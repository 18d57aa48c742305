// The lines that matter most also go to standard error, each prefixed "[sorvane] " so that they
// stand out in a terminal or a service journal. Any thread; never fails.
#pragma once

#include <string_view>

namespace sorvane::forensic {

// Writes "[sorvane] " + text + line feed to standard error as one write, then flushes.
void stderr_line(std::string_view text) noexcept;

}  // namespace sorvane::forensic
