// Streaming an entry's content out of an opened archive: stored entries straight from the file,
// deflated ones (method 8) through zlib's raw inflate, with the declared uncompressed size as a
// hard limit on what comes out and the compressed size (and the file's end) as a limit on what
// goes in. Memory stays at one 32 KiB input buffer and zlib's window, whatever the entry claims.
// This is what the self-update's extractor copies package entries with. One thread per reader;
// it shares the archive's file, so one reader at a time per archive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "portable/zip.hpp"
#include "util/result.hpp"

namespace sorvane::portable {

class ZipEntryReader {
 public:
  // Checks the entry's local header and prepares its source: corrupt "local header signature
  // missing", io, or compressed (the entry name) for a method other than 0 and 8 and for an
  // encrypted entry ("<name> (encrypted)").
  static util::Result<ZipEntryReader, ZipError> open(ZipArchive& archive, const ZipEntry& entry);

  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to out.size() bytes of content; 0 once the declared size is reached or the data ended
  // (a short entry: compare produced() with the declared size). Damaged compressed data is
  // std::errc::invalid_argument; a failed read of the file is its errno.
  util::Result<std::size_t, std::error_code> read(std::span<std::uint8_t> out);
  std::uint64_t produced() const { return produced_; }
  // Once all of the declared size was produced: whether it matches the entry's CRC-32.
  bool checksum_matches() const { return crc_ == expected_crc_; }

 private:
  struct Inflater;
  ZipEntryReader() = default;
  util::Result<std::size_t, std::error_code> read_stored(std::span<std::uint8_t> out);
  util::Result<std::size_t, std::error_code> read_deflated(std::span<std::uint8_t> out);

  int fd_ = -1;
  std::uint64_t in_pos_ = 0;   // next byte of the file to read
  std::uint64_t in_left_ = 0;  // bytes of the entry's data not yet read from the file
  std::uint64_t limit_ = 0;    // declared uncompressed size
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  std::uint32_t expected_crc_ = 0;
  bool ended_ = false;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace sorvane::portable
