/*
 * Maps errno values, and error codes of the generic or system category, to short lower-case kind
 * words. Related errno values share one word, and any value not listed falls through to
 * "uncategorized error". os_error_text pairs the system's message for an errno with its number.
 */
#include "util/io_kind.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sorvane::util {

std::string io_kind_text(int e) {
  switch (e) {
    case ENOENT: return "entity not found";
    // EACCES and EPERM share one word, so callers cannot tell them apart from the text.
    case EACCES:
    case EPERM: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    case EAGAIN: return "operation would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input parameter";
    case ETIMEDOUT: return "timed out";
    case ENOSPC: return "no storage space";
    case ESPIPE: return "seek on unseekable file";
    case EDQUOT: return "quota exceeded";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "invalid filename";
    case E2BIG: return "argument list too long";
    case EINTR: return "operation interrupted";
    // ENOSYS and EOPNOTSUPP both read "unsupported".
    case ENOSYS:
    case EOPNOTSUPP: return "unsupported";
    case ENOMEM: return "out of memory";
    case EINPROGRESS: return "in progress";
    // Any errno missing from this switch, including 0, lands here.
    default: return "uncategorized error";
  }
}

std::string io_kind_text(const std::error_code& ec) {
  // Error codes of both categories carry errno values on POSIX, so they share the switch above.
  // Any other category, such as a library's own codes, has no mapping.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_kind_text(ec.value());
  }
  return "uncategorized error";
}

// The system's message for ENOENT, followed by " (os error N)" with ENOENT's number.
std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace sorvane::util
