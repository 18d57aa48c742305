/*
 * Wraps getrandom and loops a byte source until the buffer is full.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace sorvane::util {

ssize_t system_random(void* buf, std::size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }

Status<int> fill_random(std::span<unsigned char> out, const RandomSource& source) {
  std::size_t done = 0;
  while (done < out.size()) {
    // errno is cleared first so that a source returning -1 without setting errno is reported as
    // EIO. A zero return would otherwise loop forever.
    errno = 0;
    const ssize_t got = source(out.data() + done, out.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(errno != 0 ? errno : EIO);
    if (got == 0) return Err(EIO);
    done += static_cast<std::size_t>(got);
  }
  return ok();
}

}  // namespace sorvane::util
