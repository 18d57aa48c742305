// External links and the log folder: `open_external_url` hands a plain https:// address (and
// nothing else) to the desktop's default handler; `open_log_directory` opens the forensic log's
// folder the same way. Both go through the window shell's shell-open plugin, never a shell
// command line. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace sorvane::shell {

// Shows a path or an address with the default handler; an error carries the system's text.
using ShellOpenFn = std::function<util::Status<std::string>(const std::string&)>;

// The gate: at most 2048 bytes, ASCII, no control character, blank, quote, apostrophe,
// backslash, backtick or DEL, "https://" in any case, and a non-empty authority without "@".
bool is_plain_https_url(std::string_view url);
// What follows the first eight characters up to the first "/", "?" or "#"; empty when shorter.
std::string url_authority(std::string_view url);

// Null on success (Ok), else the error text for the page.
util::Status<std::string> open_external_url(const std::string& url, const ShellOpenFn& shell_open);
// True on success, else one of the three fixed error texts.
util::Result<bool, std::string> open_log_directory(const ShellOpenFn& shell_open);
// The folder the forensic log is written to, as an absolute path (a relative
// SORVANE_FORENSIC_PATH counts from the current folder); none when no log path is set at all.
// The settings page shows it, so that a moved log is not looked for where it is not.
std::optional<std::filesystem::path> log_directory();

}  // namespace sorvane::shell
