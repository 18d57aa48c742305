/*
 * Computes SHA-256 with OpenSSL's EVP interface, reading 64 KiB pieces at explicit offsets.
 * sha256_file opens the path and hands the descriptor to sha256_fd, which also counts the bytes it
 * read.
 */
#include "update/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "update/unique_fd.hpp"

namespace sorvane::update {
namespace fs = std::filesystem;
namespace {
constexpr std::size_t kPiece = 65'536;
}  // namespace

util::Result<std::string, std::error_code> sha256_file(const fs::path& path) {
  using R = util::Result<std::string, std::error_code>;
  // O_CLOEXEC keeps the descriptor out of spawned programs; UniqueFd closes it on every return
  // path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return R::err(std::error_code(errno, std::generic_category()));
  auto digest = sha256_fd(fd.get());
  if (digest.is_err()) return R::err(digest.error());
  return R::ok(std::move(digest).value().sha256);
}

util::Result<FileDigest, std::error_code> sha256_fd(int fd) {
  using R = util::Result<FileDigest, std::error_code>;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    // A failed context allocation or init has no errno, so it is reported as not_enough_memory.
    return R::err(std::make_error_code(std::errc::not_enough_memory));
  }
  std::unique_ptr<char[]> buf(new char[kPiece]);
  FileDigest out;
  for (;;) {
    // pread at the running byte count reads from offset 0 whatever the file position is, and
    // leaves that position untouched; EINTR retries the same piece and a zero return ends the
    // loop.
    ssize_t n = ::pread(fd, buf.get(), kPiece, static_cast<off_t>(out.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return R::err(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    out.size += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits per byte, high nibble first: 32 digest bytes give 64 lower-case characters.
  out.sha256.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.sha256.push_back(kHex[digest[i] >> 4]);
    out.sha256.push_back(kHex[digest[i] & 0xf]);
  }
  return R::ok(std::move(out));
}

}  // namespace sorvane::update
