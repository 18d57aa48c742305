/*
 * Keeps one ForensicLog that lives until the process ends, reachable through the atomic g_log.
 * do_init runs once: it makes the folder and file, writes the session-start entry and only then
 * publishes the log, so forensic_line drops entries until initialisation has succeeded. Each entry
 * is built outside the mutex; forensic_append then opens the file with O_APPEND, writes the entry
 * and checks the file's size. Past max_bytes, cut copies the kept tail into the rotation file and
 * renames it over the log. The panic hook sends each panic, with a backtrace, down the same path
 * before calling the hook it replaced.
 */
#include "forensic/forensic_log.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/stderr_line.hpp"
#include "util/files.hpp"
#include "util/thread.hpp"

namespace sorvane::forensic {
namespace fs = std::filesystem;

namespace {

std::once_flag g_init_once;
std::atomic<ForensicLog*> g_log{nullptr};

// Loops because write may store only part of the buffer; an interrupted call is retried, and an
// error or a zero-byte write gives false with the rest unwritten.
bool write_all(int fd, const char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void do_init() {
  fs::path path = forensic_log_path();
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    // The program's folders are private: created 0700.
    if (auto ec = util::make_private_dirs(dir)) {
      stderr_line(fmt::format("forensic init failed (mkdir {}): {}", dir.string(), ec.message()));
      return;
    }
  }
  // Opening with O_CREAT here checks that the file can be made before the log is published; a
  // failure leaves g_log null, so logging stays off.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    stderr_line(fmt::format("forensic init failed (open {}): {}", path.string(), std::strerror(err)));
    return;
  }
  auto* log = new ForensicLog();  // lives until the process ends
  log->path = path;
  auto now = epoch_millis(std::chrono::system_clock::now());
  // Written through forensic_append directly because g_log is still null and forensic_line would
  // drop it; so the session-start line comes before any other thread's entry.
  forensic_append(*log, format_utc_millis(now) + fmt::format(" [forensic] === session start (pid={}) ===", ::getpid()));
  ::close(fd);
  // The release store pairs with the acquire loads in forensic_enabled and forensic_line, so a
  // reader that sees the pointer also sees the path.
  g_log.store(log, std::memory_order_release);
}

// Keeps the old log whenever the cut cannot be completed.
void cut(ForensicLog& log, std::uint64_t size) {
  int in = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  // E.g. size 2,200,000 with keep_tail_bytes 524,288 starts reading at 1,675,712; a file no larger
  // than the tail is copied whole.
  std::uint64_t start = size > log.keep_tail_bytes ? size - log.keep_tail_bytes : 0;
  if (::lseek(in, static_cast<off_t>(start), SEEK_SET) < 0) {
    ::close(in);
    return;
  }
  std::string tail;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(in);
      return;
    }
    if (n == 0) break;
    tail.append(buf, static_cast<std::size_t>(n));
  }
  ::close(in);
  // The partial first line is dropped only when reading began mid-file; a copy from offset 0
  // already starts on a line.
  if (size > log.keep_tail_bytes) {
    tail.erase(0, tail.size() - tail_from_line_start(tail).size());
  }
  fs::path rot = rotation_path(log.path);
  int out = ::open(rot.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  std::string header = fmt::format("[forensic: rotated — kept tail {} bytes]\n", tail.size());
  bool ok = write_all(out, header.data(), header.size()) && write_all(out, tail.data(), tail.size());
  // A failing close counts as a failed write, so a possibly incomplete copy never replaces the
  // log.
  ok = (::close(out) == 0) && ok;
  // The rename swaps the cut file in as a whole; when any step failed, the temporary file is
  // removed and the full log stays.
  if (!ok || ::rename(rot.c_str(), log.path.c_str()) != 0) {
    ::unlink(rot.c_str());
  }
}

std::string capture_backtrace() {
  void* frames[64];
  // At most 64 frames; when the symbol table cannot be made, each frame prints as "?".
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:>4}: {}\n", i, syms ? syms.get()[i] : "?");
  }
  return out;
}

}  // namespace

std::int64_t epoch_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string format_utc_millis(std::int64_t millis) {
  std::int64_t days = millis / 86'400'000;
  std::int64_t rem = millis % 86'400'000;
  // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
  // gives day -1 at 86,399,999 ms, that is 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 86'400'000;
    days -= 1;
  }
  std::int64_t ms = rem % 1000;
  std::int64_t secs = rem / 1000;
  // civil-from-days: eras of 400 years, years starting in March.
  std::int64_t z = days + 719'468;
  std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Worked for 0 ms: z 719,468, era 4, doe 135,080, yoe 369, doy 306, mp 10, so m 1, d 1 and y
  // 1969 + 1, giving 1970-01-01T00:00:00.000Z.
  if (m <= 2) y += 1;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, secs / 3600,
                     (secs / 60) % 60, secs % 60, ms);
}

std::string_view tail_from_line_start(std::string_view tail) {
  auto nl = tail.find('\n');
  if (nl == std::string_view::npos) return tail;
  return tail.substr(nl + 1);
}

fs::path rotation_path(const fs::path& log_path) {
  fs::path p = log_path;
  // E.g. "window-forensics.log" becomes "window-forensics.log.rot" in the same folder, so the
  // cut's rename never crosses folders.
  p.replace_extension("log.rot");
  return p;
}

void forensic_append(ForensicLog& log, std::string_view line) noexcept {
  // The panic hook writes through here too, so nothing may escape while the mutex is held:
  // the line is built before locking and every failure below only loses this entry.
  try {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard lock(log.mu);
    // The file is opened for each entry, so a log that was deleted, or replaced by a cut, is
    // written afresh at its path; a failed open or write loses only this entry and the size check
    // still runs.
    int fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, buf.data(), buf.size());
      ::close(fd);
    }
    struct stat st{};
    // The size is read after the write, so the cut happens while this entry is the file's last.
    if (::stat(log.path.c_str(), &st) != 0) return;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= log.max_bytes) return;
    cut(log, size);
  } catch (...) {
  }
}

void forensic_init() { std::call_once(g_init_once, do_init); }

bool forensic_enabled() { return g_log.load(std::memory_order_acquire) != nullptr; }

void forensic_line(std::string_view text) noexcept {
  ForensicLog* log = g_log.load(std::memory_order_acquire);
  if (log == nullptr) return;
  // The time is read before the mutex is waited for.
  auto now = epoch_millis(std::chrono::system_clock::now());
  try {
    std::string line = format_utc_millis(now);
    line.push_back(' ');
    line.append(text);
    forensic_append(*log, line);
  } catch (...) {
    // Never report anything to the caller.
  }
}

void forensic_tagged(std::string_view tag, std::string_view message) noexcept {
  try {
    std::string text;
    text.reserve(tag.size() + message.size() + 3);
    text.push_back('[');
    text.append(tag);
    text.append("] ");
    text.append(message);
    forensic_line(text);
  } catch (...) {
  }
}

std::string panic_text(const util::PanicInfo& info, std::string_view thread_name,
                       std::string_view backtrace) {
  std::string text = fmt::format("thread '{}' panicked at {}: {}", thread_name,
                                 info.location.value_or("<unknown location>"),
                                 info.message.value_or("<non-string panic payload>"));
  text += "\n  backtrace:";
  std::size_t start = 0;
  while (start < backtrace.size()) {
    auto nl = backtrace.find('\n', start);
    // With no further line feed, substr with npos takes the rest; a trailing line feed ends the
    // loop without an empty extra line, so "a\nb\n" gives two indented lines.
    std::string_view line = backtrace.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text += "\n  ";
    text.append(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return text;
}

namespace {
std::once_flag g_hook_once;
util::PanicHook g_previous_hook;
}  // namespace

void panic_hook(const util::PanicInfo& info) {
  auto name = util::current_thread_name().value_or("<unnamed>");
  // The entry is written before the previous hook runs.
  forensic_tagged("panic", panic_text(info, name, capture_backtrace()));
  if (g_previous_hook) g_previous_hook(info);
}

void install_panic_hook() {
  // call_once keeps a second installation from recording panic_hook as its own previous hook,
  // which would make it call itself.
  std::call_once(g_hook_once, [] { g_previous_hook = util::take_and_set_panic_hook(panic_hook); });
}

}  // namespace sorvane::forensic
