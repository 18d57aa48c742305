// The forensic log: one append-only text file with one timestamped entry per decision, written
// by every thread through `forensic_line`, which never fails and never blocks on anything but
// the log's own mutex. The file is cut to its last 512 KiB (from a line start) once it passes
// 2 MiB. Also the panic hook, which writes every panic with a backtrace into the same log.
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "util/panic.hpp"

namespace sorvane::forensic {

struct ForensicLog {
  std::filesystem::path path;
  std::uint64_t max_bytes = 2'097'152;
  std::uint64_t keep_tail_bytes = 524'288;
  // Guards every append and cut; holds no data. A holder that threw does not stop later writes.
  std::mutex mu;
};

// Opens the log once per process (the path from forensic_log_path()); later calls return at once,
// a concurrent call waits for the first. On failure prints "[sorvane] forensic init failed …" to
// standard error and leaves logging off for the rest of the process.
void forensic_init();
// True once forensic_init finished with a log.
bool forensic_enabled();

// Appends "<timestamp> <text>" as one entry. Dropped when the log is not (yet) on.
void forensic_line(std::string_view text) noexcept;
// forensic_line("[" + tag + "] " + message).
void forensic_tagged(std::string_view tag, std::string_view message) noexcept;

// Milliseconds since the epoch to "YYYY-MM-DDTHH:MM:SS.mmmZ" (always 24 characters).
std::string format_utc_millis(std::int64_t millis);
// Whole milliseconds since the epoch of a wall-clock reading; a time before 1970 gives 0.
std::int64_t epoch_millis(std::chrono::system_clock::time_point t);

// The append and the cut, under the log's mutex. Never throws: a failure loses this entry (or
// leaves the file uncut until the next append).
void forensic_append(ForensicLog& log, std::string_view line) noexcept;
// A tail read from the middle of the file, without the partial line it starts with (up to and
// including its first line feed); a tail without any line feed is kept whole.
std::string_view tail_from_line_start(std::string_view tail);
// The cut's temporary file: the log path with its extension replaced by "log.rot".
std::filesystem::path rotation_path(const std::filesystem::path& log_path);

// Installs panic_hook once per process, keeping the previous hook and calling it after logging.
void install_panic_hook();
void panic_hook(const util::PanicInfo& info);
// The text panic_hook logs (without the tag): the first line, "  backtrace:", and the
// backtrace lines, each indented by two blanks.
std::string panic_text(const util::PanicInfo& info, std::string_view thread_name,
                       std::string_view backtrace);

}  // namespace sorvane::forensic
