// Trimming of Unicode white space (the White_Space property, not only ASCII blanks), which the
// PC-name, machine-identifier and allowlist rules use. Pure; any thread.
#pragma once

#include <string_view>

namespace sorvane::socket {

bool is_unicode_white_space(char32_t cp);
// `s` without Unicode white space at both ends. Invalid UTF-8 bytes are never trimmed.
std::string_view trim_unicode(std::string_view s);

}  // namespace sorvane::socket
