/*
 * Copies the web views' stored page data once, at start, from the legacy identifier's folder into
 * the current identifier's folder. prepare_webview_profile gets the data root, runs
 * carry_local_storage and logs a one-line text of the outcome. carry_local_storage checks the
 * destination first and the source second, then calls copy_dir_recursive. That walk does not
 * follow links and hands each regular file to copy_regular_file, which checks the type again after
 * opening. The file and byte counts are passed by reference, and the first error stops the walk
 * and becomes CarryFailed.
 */
#include "shell/webview_profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "util/files.hpp"

namespace sorvane::shell {

namespace fs = std::filesystem;

// The same folder the web views are given (local_app_dir), by the same rules: a relative
// XDG_DATA_HOME is ignored and a missing HOME falls back to the user database.
std::optional<fs::path> webview_data_root() { return forensic::local_app_dir_from_env(); }

// Example: <root>/webview/app.sorvane.windows. The legacy and current folders are both built this
// way, so they differ only in the last component.
fs::path local_storage_dir(const fs::path& root, std::string_view identifier) {
  return root / "webview" / std::string(identifier);
}

// Maps each variant to one log line. The final else branch can only be CarryFailed, and it
// includes that variant's error text.
std::string carry_outcome_text(const CarryOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, NoLocalAppData>) {
          return "no %LOCALAPPDATA% — nothing to carry";
        } else if constexpr (std::is_same_v<T, NoLegacyProfile>) {
          return fmt::format("no legacy profile at {} — nothing to carry", kLegacyIdentifier);
        } else if constexpr (std::is_same_v<T, AlreadyPresent>) {
          return fmt::format("{} already has Local Storage — no-op", kCurrentIdentifier);
        } else if constexpr (std::is_same_v<T, Carried>) {
          return fmt::format(
              "carried {} file(s) / {} byte(s) of localStorage from {} to {} (legacy directory left intact)",
              o.files, o.bytes, kLegacyIdentifier, kCurrentIdentifier);
        } else {
          return fmt::format(
              "FAILED to carry localStorage from {}: {} — this launch starts from a fresh profile (UI "
              "locale/theme, LAN endpoint, capsule position reset); the legacy directory was NOT touched",
              kLegacyIdentifier, o.error);
        }
      },
      outcome);
}

namespace {

// Reads errno at the moment of the call, so copy_regular_file builds the message before any close
// that could change errno.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies one regular file without following a link and without blocking on a FIFO; anything
// that is not a regular file once opened is left out (answers false).
util::Result<bool, std::string> copy_regular_file(const fs::path& from, const fs::path& to, std::uint64_t& size) {
  // With O_NOFOLLOW, a symlink fails with ELOOP, which is treated as a skip rather than an error.
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ELOOP) return util::Ok(false);
    return util::Err(sys_error(from.string()));
  }
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return util::Err(sys_error(from.string()));
  }
  // Checking the open descriptor catches an entry that stopped being a regular file after the
  // directory walk looked at it.
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return util::Ok(false);
  }
  // O_NOFOLLOW makes a link already sitting at the destination fail instead of being written
  // through; an existing regular file there is truncated.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return util::Err(sys_error(to.string()));
  }
  char buf[65536];
  size = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = sys_error(from.string());
      ::close(in);
      ::close(out);
      return util::Err(e);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        auto e = sys_error(to.string());
        ::close(in);
        ::close(out);
        return util::Err(e);
      }
      done += w;
    }
    size += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  if (::close(out) != 0) return util::Err(sys_error(to.string()));
  return util::Ok(true);
}

}  // namespace

// The destination is created first, so an empty source still gives an empty folder. A directory is
// recursed into by its own entry type, without following links. The names LOG, LOG.old and LOCK
// are skipped only when they are not directories. Example: one 10-byte file plus one symlink adds
// 1 to files and 10 to bytes.
util::Status<std::string> copy_dir_recursive(const fs::path& from, const fs::path& to, std::uint64_t& files,
                                             std::uint64_t& bytes) {
  std::error_code ec = util::make_private_dirs(to);
  if (ec) return util::Err(to.string() + ": " + ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return util::Err(from.string() + ": " + ec.message());
  // increment reports errors through ec, which is checked at the top of the next round and again
  // after the loop ends.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return util::Err(from.string() + ": " + ec.message());
    const fs::path& entry = it->path();
    auto status = fs::symlink_status(entry, ec);
    if (ec) return util::Err(entry.string() + ": " + ec.message());
    std::string name = entry.filename().string();
    if (fs::is_directory(status)) {
      auto r = copy_dir_recursive(entry, to / name, files, bytes);
      if (r.is_err()) return r;
      continue;
    }
    if (name == "LOG" || name == "LOG.old" || name == "LOCK") continue;
    if (!fs::is_regular_file(status)) continue;  // links, FIFOs, sockets, devices
    std::uint64_t size = 0;
    auto copied = copy_regular_file(entry, to / name, size);
    if (copied.is_err()) return util::Err(copied.error());
    if (copied.value()) {
      ++files;
      bytes += size;
    }
  }
  if (ec) return util::Err(from.string() + ": " + ec.message());
  return util::ok();
}

// The checks run in this order: no root; then any entry at the destination, even a dangling link,
// counts as already present; then the source has to be a real directory, not a link to one. If the
// copy fails, CarryFailed is returned and the partial counts are dropped.
CarryOutcome carry_local_storage(const std::optional<fs::path>& root, std::string_view legacy_id,
                                 std::string_view current_id) {
  if (!root) return NoLocalAppData{};
  fs::path dest = local_storage_dir(*root, current_id);
  std::error_code ec;
  auto dest_status = fs::symlink_status(dest, ec);
  if (!ec && fs::exists(dest_status)) return AlreadyPresent{};
  fs::path source = local_storage_dir(*root, legacy_id);
  if (!fs::is_directory(fs::symlink_status(source, ec))) return NoLegacyProfile{};
  std::uint64_t files = 0, bytes = 0;
  auto copied = copy_dir_recursive(source, dest, files, bytes);
  if (copied.is_err()) return CarryFailed{copied.error()};
  return Carried{files, bytes};
}

CarryOutcome carry_legacy_local_storage(const std::optional<fs::path>& root) {
  return carry_local_storage(root, kLegacyIdentifier, kCurrentIdentifier);
}

// Logs under the "webview-profile" tag and also returns the outcome to the caller.
CarryOutcome prepare_webview_profile() {
  CarryOutcome outcome = carry_legacy_local_storage(webview_data_root());
  forensic::forensic_tagged("webview-profile", carry_outcome_text(outcome));
  return outcome;
}

}  // namespace sorvane::shell
