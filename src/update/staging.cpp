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
#include "update/download.hpp"
#include "update/preflight.hpp"
#include "update/prefs.hpp"
#include "update/unique_fd.hpp"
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

UpdateError unreadable(std::string detail) { return UpdateError::with_text(C::archive_unreadable, std::move(detail)); }

// A reader's failure as the update reports it: "io" (its own text dropped), "not_a_zip",
// "corrupt:<message>" or "too_large:<message>".
UpdateError unreadable(const portable::ZipError& e) {
  switch (e.kind) {
    case portable::ZipError::Kind::NotAZip: return unreadable("not_a_zip");
    case portable::ZipError::Kind::Corrupt: return unreadable("corrupt:" + e.detail);
    case portable::ZipError::Kind::TooLarge: return unreadable("too_large:" + e.detail);
    default: return unreadable("io");
  }
}

// The central directory of the open package, with its set-aside names refused.
util::Result<portable::ZipArchive, UpdateError> open_checked(int fd) {
  using R = util::Result<portable::ZipArchive, UpdateError>;
  auto archive = portable::read_central_directory_fd(fd);
  if (archive.is_err()) return R::err(unreadable(archive.error()));
  if (!archive.value().refused_names.empty()) {
    return R::err(UpdateError::archive_unsafe_entry(archive.value().refused_names));
  }
  return R::ok(std::move(archive).value());
}


// The package opened once for reading; a link under its name is refused.
util::Result<int, int> open_package(const fs::path& package) {
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return util::Result<int, int>::err(errno);
  return util::Result<int, int>::ok(fd);
}

util::Result<portable::ZipArchive, UpdateError> open_checked(const fs::path& package) {
  using R = util::Result<portable::ZipArchive, UpdateError>;
  auto fd = open_package(package);
  if (fd.is_err()) return R::err(unreadable("io"));
  UniqueFd held(fd.value());
  return open_checked(held.get());
}

// What deflate can make of one byte at most: no honest package unpacks to more than this many
// times its own length.
constexpr std::uint64_t kMaxInflateRatio = 1032;

// Before anything is written: no encrypted entry, entries that do not share bytes, and a
// declared total that the package can really hold.
S check_entries(portable::ZipArchive& archive) {
  std::uint64_t declared = 0;
  for (const auto& e : archive.entries) {
    if (e.encrypted()) return S::err(unreadable("encrypted:" + e.name));
    declared += e.size;
  }
  std::string failed_entry;
  if (auto layout = portable::check_entry_layout(archive, &failed_entry); layout.is_err()) {
    if (failed_entry.empty()) return S::err(unreadable(layout.error()));
    // Its local header: missing ("local_header:<name>"), or not readable at all.
    if (layout.error().kind == portable::ZipError::Kind::Corrupt) return S::err(unreadable("local_header:" + failed_entry));
    const bool ended = layout.error().detail == util::kIoUnexpectedEof;
    return failed(C::extract_failed, fmt::format("header:{}", ended ? util::kIoUnexpectedEof : util::kIoOther));
  }
  const std::uint64_t can_hold = archive.file_length * kMaxInflateRatio;
  if (declared > can_hold) {
    return S::err(unreadable(fmt::format("too_large:{} bytes declared, more than a {}-byte package can hold",
                                         declared, archive.file_length)));
  }
  return util::ok();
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

S extract_entry(portable::ZipArchive& archive, const portable::ZipEntry& entry, const fs::path& staging_dir,
                std::vector<std::uint8_t>& buffer) {
  const int package_fd = archive.fd();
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
  if (!reader.value().checksum_matches()) return failed(C::archive_unreadable, "crc:" + entry.name);
  if (auto mode = entry_mode(entry)) {
    if (::fchmod(out, *mode) != 0) return extract_failed("create", errno);
  }
  return util::ok();
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

S check_layout(const portable::ZipArchive& archive, std::string_view top_folder) {
  std::set<std::string> tops;
  for (const auto& e : archive.entries) {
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

}  // namespace

S open_package_zip(const fs::path& package, std::string_view top_folder) {
  auto archive = open_checked(package);
  if (archive.is_err()) return S::err(std::move(archive).error());
  return check_layout(archive.value(), top_folder);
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
S extract_into(portable::ZipArchive& archive, const fs::path& staging_dir, bool& created) {
  if (auto checked = check_entries(archive); checked.is_err()) return checked;
  // Alone and exclusively: whatever already sits under this name (a planted link included) is
  // a failure, never something to unpack into.
  if (::mkdir(staging_dir.c_str(), 0755) != 0) return extract_failed("mkdir", errno);
  created = true;
  // Every folder the archive names, empty ones included: the new tree is the package's tree.
  for (const auto& dir : archive.directories) {
    auto parts = safe_parts(dir);
    if (!parts) return S::err(UpdateError::archive_unsafe_entry({dir}));
    fs::path target = staging_dir;
    for (const auto& p : *parts) target /= p;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return failed(C::extract_failed, "mkdir:" + util::io_kind_text(ec));
  }
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (const auto& entry : archive.entries) {
    auto done = extract_entry(archive, entry, staging_dir, buffer);
    if (done.is_err()) return done;
  }
  return util::ok();
}

}  // namespace

S extract_update_zip(const fs::path& package, const fs::path& staging_dir) {
  auto fd = open_package(package);
  if (fd.is_err()) return extract_failed("open", fd.error());
  UniqueFd held(fd.value());
  auto archive = open_checked(held.get());
  if (archive.is_err()) return S::err(std::move(archive).error());
  bool created = false;
  return extract_into(archive.value(), staging_dir, created);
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

bool holds_portable_installation(const fs::path& dir) {
  auto present = [&](std::string_view rel) {
    struct stat st {};
    const fs::path p = dir / fs::path(std::string(rel));
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  };
  return std::all_of(kRequiredStagedFiles.begin(), kRequiredStagedFiles.end(), present) &&
         present(kPagesIndex);
}

util::Result<SwapJob, UpdateError> stage_portable_update(const StageInputs& in) {
  using R = util::Result<SwapJob, UpdateError>;
  if (auto probe = preflight_probe(in.install_dir); probe.is_err()) return R::err(probe.error());
  if (!holds_portable_installation(in.install_dir)) {
    return R::err(UpdateError::with_text(C::location_not_updatable, std::string(kNotAnInstallation)));
  }
  // One open of the package serves the check of its digest and everything unpacked after it, so
  // what is staged is the file that was verified, not whatever its name points at later.
  auto fd = open_package(in.package);
  if (fd.is_err()) return R::err(UpdateError::with_text(C::extract_failed, "open:" + util::io_kind_text(fd.error())));
  UniqueFd package(fd.value());
  struct stat before {};
  if (::fstat(package.get(), &before) != 0) {
    return R::err(UpdateError::with_text(C::cannot_hash, "stat:" + util::io_kind_text(errno)));
  }
  if (!S_ISREG(before.st_mode)) {
    return R::err(UpdateError::with_text(C::cannot_hash, "stat:" + util::io_kind_text(EINVAL)));
  }
  if (in.expected_sha256) {
    auto digest = sha256_fd(package.get());
    if (digest.is_err()) {
      return R::err(UpdateError::with_text(C::cannot_hash, "read:" + util::io_kind_text(digest.error())));
    }
    if (in.expected_size && digest.value().size != *in.expected_size) {
      return R::err(UpdateError::size_mismatch(*in.expected_size, digest.value().size));
    }
    if (digest.value().sha256 != *in.expected_sha256) {
      return R::err(UpdateError::hash_mismatch(*in.expected_sha256, digest.value().sha256));
    }
  }
  auto archive = open_checked(package.get());
  if (archive.is_err()) return R::err(std::move(archive).error());
  if (auto layout = check_layout(archive.value(), in.top_folder); layout.is_err()) return R::err(layout.error());
  auto job = plan_swap_layout(in.install_dir, in.to, in.from, in.top_folder);
  if (!job) return R::err(UpdateError::with_text(C::location_not_updatable, "no_parent"));
  bool created = false;
  auto ex = extract_into(archive.value(), job->staging_dir, created);
  // The file was written to while it was unpacked: what landed is not what was checked. That is
  // the failure to tell even when the unpacking itself failed on what the writer left (a
  // checksum that no longer matches, an entry cut short).
  struct stat after {};
  if (::fstat(package.get(), &after) != 0 || after.st_size != before.st_size ||
      after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
    ex = S::err(unreadable("changed_while_staging"));
  }
  if (ex.is_err()) {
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
