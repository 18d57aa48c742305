/*
 * Streams one entry's content. open rejects encrypted entries and methods other than 0 and 8,
 * finds where the data begins and bounds the input by the entry's size and the file's end. read
 * then trims each request to what is left of the declared size, fills it through the stored or the
 * deflated path and adds what came out to a running CRC-32. Both paths read with pread at in_pos_,
 * so the descriptor's own file position is left alone, and in_left_ shrinks as bytes are taken.
 * Once ended_ is set, every later read returns 0.
 */
#include "portable/zip_stream.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace sorvane::portable {
namespace {
// Size of the one compressed-input buffer each deflated reader holds.
constexpr std::size_t kInputBuffer = 32 * 1024;
}  // namespace

struct ZipEntryReader::Inflater {
  z_stream z{};
  std::vector<std::uint8_t> in;
  // Set only after inflateInit2 succeeds, so the destructor calls inflateEnd only on a stream zlib
  // actually started.
  bool live = false;
  Inflater() : in(kInputBuffer) {}
  ~Inflater() {
    if (live) ::inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

util::Result<ZipEntryReader, ZipError> ZipEntryReader::open(ZipArchive& archive,
                                                            const ZipEntry& entry) {
  if (entry.encrypted()) return util::Err{ZipError{ZipError::Kind::Compressed, entry.name + " (encrypted)"}};
  if (entry.method != 0 && entry.method != 8) {
    return util::Err{ZipError{ZipError::Kind::Compressed, entry.name}};
  }
  auto data = entry_data_offset(archive, entry);
  if (data.is_err()) return util::Err{std::move(data).error()};
  ZipEntryReader r;
  r.fd_ = archive.fd();
  r.in_pos_ = data.value();
  // Bytes from the data's start to the file's end, or 0 when the data offset lies at or past the
  // end; this caps in_left_ so a truncated file is never read past its end.
  const std::uint64_t in_file =
      archive.file_length > r.in_pos_ ? archive.file_length - r.in_pos_ : 0;
  r.limit_ = entry.size;
  r.expected_crc_ = entry.crc32;
  if (entry.method == 0) {
    r.in_left_ = std::min(entry.size, in_file);
  } else {
    r.in_left_ = std::min(entry.compressed_size, in_file);
    r.inflater_ = std::make_unique<Inflater>();
    // Negative window bits: raw deflate, no zlib or gzip wrapper.
    if (::inflateInit2(&r.inflater_->z, -15) != Z_OK) {
      return util::Err{ZipError::io("zlib could not start an inflate stream")};
    }
    r.inflater_->live = true;
  }
  return util::Ok{std::move(r)};
}

util::Result<std::size_t, std::error_code> ZipEntryReader::read(std::span<std::uint8_t> out) {
  if (ended_ || out.empty() || produced_ >= limit_) return util::Ok{std::size_t{0}};
  const std::uint64_t room = limit_ - produced_;
  // This trim makes the declared size a hard limit: with limit 100 and 90 produced, a 4096-byte
  // buffer is cut to 10.
  if (out.size() > room) out = out.first(static_cast<std::size_t>(room));
  auto got = inflater_ ? read_deflated(out) : read_stored(out);
  // Only bytes actually produced enter the CRC, so checksum_matches holds only after every byte
  // has passed through read.
  if (got.is_ok()) crc_ = zip_crc32(out.first(got.value()), crc_);
  return got;
}

util::Result<std::size_t, std::error_code> ZipEntryReader::read_stored(std::span<std::uint8_t> out) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), in_left_));
  if (want == 0) {
    ended_ = true;
    return util::Ok{std::size_t{0}};
  }
  while (true) {
    const ssize_t got = ::pread(fd_, out.data(), want, static_cast<off_t>(in_pos_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Err{std::error_code(errno, std::generic_category())};
    }
    if (got == 0) {
      ended_ = true;
      return util::Ok{std::size_t{0}};
    }
    const auto n = static_cast<std::size_t>(got);
    in_pos_ += n;
    in_left_ -= n;
    produced_ += n;
    return util::Ok{n};
  }
}

util::Result<std::size_t, std::error_code> ZipEntryReader::read_deflated(
    std::span<std::uint8_t> out) {
  z_stream& z = inflater_->z;
  z.next_out = out.data();
  // avail_out is a 32-bit uInt, so a larger span is capped at 1 GiB per call.
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
  const uInt asked = z.avail_out;
  // Repeats until inflate produces at least one byte or stops, so a call may return fewer bytes
  // than asked but returns 0 only when the data is over.
  while (z.avail_out == asked) {
    if (z.avail_in == 0 && in_left_ > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(in_left_, inflater_->in.size()));
      ssize_t got = 0;
      do {
        got = ::pread(fd_, inflater_->in.data(), want, static_cast<off_t>(in_pos_));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return util::Err{std::error_code(errno, std::generic_category())};
      if (got == 0) {
        in_left_ = 0;  // the file is shorter than when it was opened
      } else {
        in_pos_ += static_cast<std::uint64_t>(got);
        in_left_ -= static_cast<std::uint64_t>(got);
        z.next_in = inflater_->in.data();
        z.avail_in = static_cast<uInt>(got);
      }
    }
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    // Z_BUF_ERROR means no progress. With no input buffered and more left in the file, the loop
    // goes back to read more. With input still buffered, it falls through and is reported as
    // damaged data.
    if (rc == Z_BUF_ERROR) {
      if (z.avail_in == 0 && in_left_ == 0) {
        // The compressed data ended before its final block: a short entry.
        ended_ = true;
        break;
      }
      if (z.avail_in == 0) continue;
    }
    if (rc != Z_OK) {
      if (rc == Z_MEM_ERROR) return util::Err{std::make_error_code(std::errc::not_enough_memory)};
      return util::Err{std::make_error_code(std::errc::invalid_argument)};
    }
  }
  // Bytes written this call, possibly 0 when the stream ended without new output.
  const std::size_t n = asked - z.avail_out;
  produced_ += n;
  return util::Ok{n};
}

}  // namespace sorvane::portable
