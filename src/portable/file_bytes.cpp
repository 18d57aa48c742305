/*
 * Reads a whole file into memory in 64 KiB chunks, retrying interrupted reads and turning an open
 * or read failure into the system's error text.
 */
#include "portable/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "portable/zip.hpp"

namespace sorvane::portable {

util::Result<std::vector<std::uint8_t>, std::string> read_file_bytes(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Err{os_error_text(errno)};
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The size from `fstat` only reserves room; reading stops at end of file, whatever that size
  // said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return util::Err{os_error_text(err)};
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return util::Ok{std::move(out)};
}

}  // namespace sorvane::portable
