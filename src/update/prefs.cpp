/*
 * Reads and writes the update preferences record and makes UTC time stamps. read_record and
 * write_record_in_place are POSIX read and write loops that refuse a symbolic link at the path.
 * read_update_prefs parses strictly and falls back to the defaults on any deviation.
 * write_update_prefs writes serialise_update_prefs's text over the old file.
 */
#include "update/prefs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/json.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;

util::Status<std::error_code> write_record_in_place(const fs::path& path, const std::string& bytes) {
  using S = util::Status<std::error_code>;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return S::err(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as EIO, so the loop cannot spin without progress.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return S::err(std::error_code(e, std::generic_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  // A write error may only be reported when the file is closed, so close's result counts too.
  if (::close(fd) != 0) return S::err(std::error_code(errno, std::generic_category()));
  return util::ok();
}

std::optional<std::string> read_record(const fs::path& path, std::size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The cap is checked before appending. A file of exactly `cap` bytes is accepted, and one byte
    // more is refused.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > cap) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

UpdatePrefs read_update_prefs(const fs::path& folder) {
  UpdatePrefs defaults;
  auto bytes = read_record(folder / kPrefsFileName);
  if (!bytes) return defaults;
  auto parsed = util::parse_strict(*bytes);
  if (parsed.is_err() || !parsed.value().is_object()) return defaults;
  const util::Json& j = parsed.value();
  UpdatePrefs prefs;
  auto auto_check = j.find("auto_check");
  // auto_check is required. Without it the whole record is treated as absent.
  if (auto_check == j.end() || !auto_check->is_boolean()) return defaults;
  prefs.auto_check = auto_check->get<bool>();
  for (auto [key, slot] : {std::pair{"last_success_check", &prefs.last_success_check},
                           std::pair{"ignored_version", &prefs.ignored_version}}) {
    auto it = j.find(key);
    // A missing or null key leaves the slot empty, but any other non-string type rejects the whole
    // record.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return defaults;
    *slot = it->get<std::string>();
  }
  return prefs;
}

std::string serialise_update_prefs(const UpdatePrefs& prefs) {
  util::OrderedJson j = util::OrderedJson::object();
  j["auto_check"] = prefs.auto_check;
  // An empty optional is written as null, which read_update_prefs reads back as empty, so a write
  // and a read give the same prefs.
  j["last_success_check"] = prefs.last_success_check ? util::OrderedJson(*prefs.last_success_check) : nullptr;
  j["ignored_version"] = prefs.ignored_version ? util::OrderedJson(*prefs.ignored_version) : nullptr;
  return j.dump(2);
}

util::Status<std::error_code> write_update_prefs(const fs::path& folder, const UpdatePrefs& prefs) {
  std::error_code ec;
  // create_directories succeeds if the folder already exists.
  fs::create_directories(folder, ec);
  if (ec) return util::Status<std::error_code>::err(ec);
  return write_record_in_place(folder / kPrefsFileName, serialise_update_prefs(prefs));
}

std::string utc_stamp() { return utc_stamp(std::chrono::system_clock::now()); }

std::string utc_stamp(std::chrono::system_clock::time_point at) {
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  std::int64_t days = secs / 86'400;
  std::int64_t sod = secs % 86'400;
  // Days to civil date, with 400-year eras of 146,097 days counted from 0000-03-01.
  std::int64_t z = days + 719'468;
  std::int64_t era = z / 146'097;
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0 March … 11 February). January and February therefore fall in
  // the next civil year, hence the increment below.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, sod % 3600 / 60,
                     sod % 60);
}

}  // namespace sorvane::update
