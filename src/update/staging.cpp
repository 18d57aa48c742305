#include "update/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "portable/zip.hpp"
#include "portable/zip_stream.hpp"
#include "update/breadcrumb.hpp"
#include "update/preflight.hpp"
#include "update/prefs.hpp"
#include "util/io_kind.hpp"

namespace sorvane::update {

namespace fs = std::filesystem;
using C = UpdateErrorCode;
using S = util::Status<UpdateError>;

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr unsigned kUnixHost = 3;

S failed(C code, std::string detail) { return S::err(UpdateError::with_text(code, std::move(detail))); }
S extract_failed(std::string_view step, int err) {
  return failed(C::extract_failed, fmt::format("{}:{}", step, util::io_kind_text(err)));
}

// The central directory, with its failures and set-aside names as the update reports them.
util::Result<portable::ZipArchive, UpdateError> open_checked(const fs::path& package) {
  using R = util::Result<portable::ZipArchive, UpdateError>;
  auto archive = portable::read_central_directory(package.string());
  if (archive.is_err()) {
    const auto& e = archive.error();
    std::string detail = e.kind == portable::ZipError::Kind::NotAZip ? "not_a_zip"
                         : e.kind == portable::ZipError::Kind::Corrupt ? "corrupt:" + e.detail
                                                                       : "io";
    return R::err(UpdateError::with_text(C::archive_unreadable, std::move(detail)));
  }
  if (!archive.value().refused_names.empty()) {
    return R::err(UpdateError::archive_unsafe_entry(archive.value().refused_names));
  }
  return R::ok(std::move(archive).value());
}

// The entry name's parts below the staging folder: "/" and "\" both separate, "." parts are
// dropped; a root, a drive or device prefix, a ".." part or no part at all is none.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  std::vector<std::string> parts;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The permission bits an entry asks for, when the archive was made on a Unix host: never
// setuid, setgid or sticky, never more than 0755.
std::optional<mode_t> entry_mode(const portable::ZipEntry& e) {
  if ((e.made_by >> 8) != kUnixHost) return std::nullopt;
  mode_t mode = static_cast<mode_t>(e.external_attr >> 16);
  if (mode == 0) return std::nullopt;
  return mode & 0755;
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes at `at`; an early end is "unexpected end of file".
std::optional<std::string> pread_exact(int fd, unsigned char* buf, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return util::io_kind_text(errno);
    if (got == 0) return std::string(util::kIoUnexpectedEof);
    done += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n, std::string& kind) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t put = ::write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      kind = util::io_kind_text(errno);
      return false;
    }
    if (put == 0) {
      kind = util::kIoWriteZero;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

S extract_entry(portable::ZipArchive& archive, int package_fd, const portable::ZipEntry& entry,
                const fs::path& staging_dir, std::vector<std::uint8_t>& buffer) {
  auto parts = safe_parts(entry.name);
  if (!parts) return S::err(UpdateError::archive_unsafe_entry({entry.name}));
  fs::path target = staging_dir;
  for (const auto& p : *parts) target /= p;

  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return failed(C::extract_failed, "mkdir:" + util::io_kind_text(ec));

  // The local header: signature, then the lengths of the name and extra field to skip.
  if (entry.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return extract_failed("seek", EINVAL);
  }
  unsigned char header[30];
  if (auto kind = pread_exact(package_fd, header, sizeof header, static_cast<off_t>(entry.offset))) {
    return failed(C::extract_failed, "header:" + *kind);
  }
  if (le32(header) != 0x04034B50u) {
    return failed(C::archive_unreadable, "local_header:" + entry.name);
  }

  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return extract_failed("create", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{out};

  if (entry.method != 0 && entry.method != 8) {
    return S::err(UpdateError::archive_compression_unsupported(entry.method, entry.name));
  }
  auto reader = portable::ZipEntryReader::open(archive, entry);
  if (reader.is_err()) {
    const auto& e = reader.error();
    if (e.kind == portable::ZipError::Kind::Corrupt) {
      return failed(C::archive_unreadable, "local_header:" + entry.name);
    }
    return failed(C::extract_failed, fmt::format("header:{}", util::kIoOther));
  }
  std::uint64_t written = 0;
  while (written < entry.size) {
    auto got = reader.value().read(std::span<std::uint8_t>(buffer.data(), buffer.size()));
    if (got.is_err()) return failed(C::extract_failed, "inflate:" + util::io_kind_text(got.error()));
    if (got.value() == 0) break;
    std::string kind;
    if (!write_all(out, buffer.data(), got.value(), kind)) {
      return failed(C::extract_failed, "write:" + kind);
    }
    written += got.value();
  }
  if (written < entry.size) {
    return failed(C::extract_failed, fmt::format("short_entry:{}:{}/{}", entry.name, written, entry.size));
  }
  if (auto mode = entry_mode(entry)) {
    if (::fchmod(out, *mode) != 0) return extract_failed("create", errno);
  }
  return util::ok();
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

S open_package_zip(const fs::path& package, std::string_view top_folder) {
  auto archive = open_checked(package);
  if (archive.is_err()) return S::err(std::move(archive).error());
  std::set<std::string> tops;
  for (const auto& e : archive.value().entries) {
    std::string_view name = e.name;
    std::size_t start = name.find_first_not_of('/');
    if (start == std::string_view::npos) continue;
    name.remove_prefix(start);
    tops.emplace(name.substr(0, name.find('/')));
  }
  if (tops.size() == 1 && *tops.begin() == top_folder) return util::ok();
  return S::err(UpdateError::archive_layout_unexpected(std::string(top_folder),
                                                       {tops.begin(), tops.end()}));
}

std::optional<SwapJob> plan_swap_layout(const fs::path& install_dir, std::string_view to,
                                        std::string_view from, std::string_view top_folder) {
  if (install_dir.relative_path().empty() || !install_dir.has_parent_path()) return std::nullopt;
  fs::path parent = install_dir.parent_path();
  SwapJob job;
  job.install_dir = install_dir;
  job.staging_dir = parent / fmt::format("{}{}-{}", kStagingPrefix, to, folder_suffix());
  job.backup_dir = parent / fmt::format("{}{}-{}", kBackupPrefix, from, folder_suffix());
  job.staged_root = job.staging_dir / std::string(top_folder);
  job.wait_exe = install_dir / std::string(kStagedExecutables[0]);
  job.relaunch_exe = job.wait_exe;
  job.from = from;
  job.to = to;
  return job;
}

namespace {

// `created` tells whether the staging folder was made by this call.
S extract_into(const fs::path& package, const fs::path& staging_dir, bool& created) {
  auto archive = open_checked(package);
  if (archive.is_err()) return S::err(std::move(archive).error());
  // Alone and exclusively: whatever already sits under this name (a planted link included) is
  // a failure, never something to unpack into.
  if (::mkdir(staging_dir.c_str(), 0755) != 0) return extract_failed("mkdir", errno);
  created = true;
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return extract_failed("open", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (const auto& entry : archive.value().entries) {
    auto done = extract_entry(archive.value(), fd, entry, staging_dir, buffer);
    if (done.is_err()) return done;
  }
  return util::ok();
}

}  // namespace

S extract_update_zip(const fs::path& package, const fs::path& staging_dir) {
  bool created = false;
  return extract_into(package, staging_dir, created);
}

S check_staged_tree(const fs::path& staged_root) {
  std::vector<std::string> missing;
  for (std::string_view rel : kRequiredStagedFiles) {
    fs::path p = staged_root / fs::path(std::string(rel));
    struct stat st {};
    bool present = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (present && std::find(kStagedExecutables.begin(), kStagedExecutables.end(), rel) !=
                       kStagedExecutables.end()) {
      // The two programs must start after the swap, whatever the archive said of them.
      present = ::chmod(p.c_str(), (st.st_mode & 0755) | 0755) == 0 && ::access(p.c_str(), X_OK) == 0;
    }
    if (!present) missing.emplace_back(rel);
  }
  if (missing.empty()) return util::ok();
  return S::err(UpdateError::staged_tree_incomplete(std::move(missing)));
}

util::Result<SwapJob, UpdateError> stage_portable_update(const StageInputs& in) {
  using R = util::Result<SwapJob, UpdateError>;
  if (auto probe = preflight_probe(in.install_dir); probe.is_err()) return R::err(probe.error());
  if (auto opened = open_package_zip(in.package, in.top_folder); opened.is_err()) {
    return R::err(opened.error());
  }
  auto job = plan_swap_layout(in.install_dir, in.to, in.from, in.top_folder);
  if (!job) return R::err(UpdateError::with_text(C::location_not_updatable, "no_parent"));
  bool created = false;
  if (auto ex = extract_into(in.package, job->staging_dir, created); ex.is_err()) {
    // Only a folder this run created is removed: a failed mkdir leaves whatever was there.
    if (created) remove_tree(job->staging_dir);
    return R::err(ex.error());
  }
  if (auto check = check_staged_tree(job->staged_root); check.is_err()) {
    remove_tree(job->staging_dir);
    return R::err(check.error());
  }
  Breadcrumb crumb{in.from, in.to, PackageKind::portable, utc_stamp(), std::nullopt};
  if (auto w = write_breadcrumb(in.breadcrumb_dir, crumb); w.is_err()) {
    remove_tree(job->staging_dir);
    return R::err(UpdateError::with_text(C::cannot_write, "breadcrumb:" + util::io_kind_text(w.error())));
  }
  return R::ok(std::move(*job));
}

}  // namespace sorvane::update
