#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sorvane::util {
namespace fs = std::filesystem;

namespace {

IoError errno_error(std::string_view what, const fs::path& path, int err) {
  return IoError{fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

}  // namespace

Status<IoError> write_via_tmp(const fs::path& target, std::string_view bytes,
                              std::string_view tmp_suffix) {
  std::error_code ec;
  auto parent = target.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Err(IoError{fmt::format("create {}: {}", parent.string(), ec.message())});
  }
  std::string name = target.filename().string();
  if (name.empty()) name = "credentials";
  fs::path tmp = parent / (name + std::string(tmp_suffix));

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(errno_error("open", tmp, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Err(errno_error("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Err(errno_error("fsync", tmp, err));
  }
  if (::close(fd) != 0) return Err(errno_error("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Err(errno_error("rename", tmp, errno));
  return ok();
}

Result<std::string, IoError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno_error("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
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

Status<IoError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(IoError{fmt::format("create {}: {}", dir.string(), ec.message())});
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Err(errno_error("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Err(IoError{fmt::format("{} is not a folder", dir.string())});
  if (st.st_uid != ::geteuid()) {
    return Err(IoError{fmt::format("{} belongs to another user", dir.string())});
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Err(errno_error("chmod", dir, errno));
  }
  return ok();
}

}  // namespace sorvane::util
