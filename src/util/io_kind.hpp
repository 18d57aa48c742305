// The short lower-case words for the kind of an I/O failure, as the update steps and the archive
// code print them after a step word ("mkdir:{}", "write:{}", ...), and the full form of a failed
// system call ("<system message> (os error N)"). Pure functions; any thread.
#pragma once

#include <string>
#include <system_error>

namespace sorvane::util {

// The kind word of an errno value: "entity not found", "permission denied", ...; a code without
// a kind of its own gives "uncategorized error".
std::string io_kind_text(int errno_value);
// The same for a std::error_code of the generic or system category; any other category gives
// "uncategorized error".
std::string io_kind_text(const std::error_code& ec);

// Kinds that no errno carries: a read that ended early, a write that wrote nothing, bytes that do
// not parse, and a failure of our own making.
inline constexpr const char* kIoUnexpectedEof = "unexpected end of file";
inline constexpr const char* kIoWriteZero = "write zero";
inline constexpr const char* kIoInvalidData = "invalid data";
inline constexpr const char* kIoOther = "other error";

// "<strerror(e)> (os error <e>)".
std::string os_error_text(int errno_value);

}  // namespace sorvane::util
