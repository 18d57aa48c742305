/*
 * Whole-file reads, durable writes through a uniquely named temporary sibling, and creation of
 * 0700 folders, all on POSIX calls that report errno. Failures become IoError texts of the form
 * "<step> <path>: <strerror>". write_via_tmp first creates the parent folder, then writes, fsyncs
 * and closes the temporary file, renames it over the target, and syncs the folder. Each later step
 * runs only if the one before it succeeded.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sorvane::util {
namespace fs = std::filesystem;

namespace {

IoError errno_error(std::string_view what, const fs::path& path, int err) {
  return IoError{fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

// Distinguishes the temporary files of the threads of one process; the pid those of processes.
std::atomic<std::uint64_t> g_tmp_serial{0};

// Example: name "swap-job.json", suffix ".tmp", pid 4242 and serial 7 give
// "swap-job.json.tmp.4242-7" inside parent.
fs::path unique_tmp_path(const fs::path& parent, const std::string& name,
                         std::string_view suffix) {
  return parent / fmt::format("{}{}.{}-{}", name, suffix, ::getpid(),
                              g_tmp_serial.fetch_add(1, std::memory_order_relaxed));
}

// Makes the entries of a folder (a rename into it) durable. A file system that cannot flush a
// folder says EINVAL; there is nothing more to do there.
int sync_folder(const fs::path& dir) {
  // A target without a folder part has an empty parent, which means the current folder.
  const fs::path& d = dir.empty() ? fs::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  return err;
}

// fstat on the open descriptor checks the same file that is then read, not whatever the path names
// later.
Result<std::string, IoError> read_regular(const fs::path& path, int extra_flags) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return Err(errno_error("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err(errno_error("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(IoError{fmt::format("open {}: not a regular file", path.string())});
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. Any other error closes the descriptor and reports
    // errno, which was saved before close could change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err(errno_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Ok(std::move(out));
}

}  // namespace

// Creates one prefix at a time: "/a/b" tries "/", then "/a", then "/a/b". EEXIST is accepted even
// for a non-folder, which is why the final stat checks the type.
std::error_code make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  struct stat st{};
  // stat follows links, so a link to a folder passes here.
  if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code make_own_private_dir(const fs::path& dir) {
  if (auto ec = make_private_dirs(dir)) return ec;
  struct stat st{};
  // lstat does not follow links, so a link to a folder that make_private_dirs accepted is refused
  // here.
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  // Only group or other bits trigger chmod: 0500 stays, 0755 becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

Status<IoError> create_private_dirs(const fs::path& dir) {
  if (auto ec = make_private_dirs(dir)) {
    return Err(IoError{fmt::format("create {}: {}", dir.string(), ec.message())});
  }
  return ok();
}

Status<IoError> write_via_tmp(const fs::path& target, std::string_view bytes,
                              std::string_view tmp_suffix) {
  auto parent = target.parent_path();
  if (auto made = create_private_dirs(parent); made.is_err()) return made;
  std::string name = target.filename().string();
  if (name.empty()) name = "credentials";
  const fs::path tmp = unique_tmp_path(parent, name, tmp_suffix);

  // O_EXCL and O_NOFOLLOW make the open fail if anything, including a link, already has the
  // temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(errno_error("open", tmp, errno));
  // Closes only while fd is still open, always removes the temporary file, and names the target
  // for a failed rename but the temporary file for every other step.
  auto fail = [&](std::string_view what, int err) -> Status<IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Err(errno_error(what, what == "rename" ? target : tmp, err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 would loop forever, so it is reported as EIO.
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the rename, so the target never names a file whose content is not
  // on disk yet.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  int closed = ::close(fd);
  // fd is cleared before checking close, so fail does not close it a second time.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // The rename has already happened, so the target holds the new content even when this sync
  // fails.
  if (int err = sync_folder(parent); err != 0) return Err(errno_error("fsync", parent, err));
  return ok();
}

Result<std::string, IoError> read_file(const fs::path& path) {
  return read_regular(path, 0);
}

Result<std::string, IoError> read_own_file(const fs::path& path) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link.
  return read_regular(path, O_NOFOLLOW);
}

Status<IoError> ensure_private_dir(const fs::path& dir) {
  if (auto made = create_private_dirs(dir); made.is_err()) return made;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Err(errno_error("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Err(IoError{fmt::format("{} is not a folder", dir.string())});
  if (st.st_uid != ::geteuid()) {
    return Err(IoError{fmt::format("{} belongs to another user", dir.string())});
  }
  // Unlike make_own_private_dir, any mode other than exactly 0700 is reset, so 0500 becomes 0700
  // too.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Err(errno_error("chmod", dir, errno));
  }
  return ok();
}

}  // namespace sorvane::util
