// Our own small ZIP code: a streaming writer of stored entries (classic 32-bit fields, no ZIP64,
// no data descriptors, no encryption, no comments, one disk) and a reader that lists any ZIP
// file's central directory, sets aside names that could point outside the archive and hands out
// stored entries by exact name. The timeline archive is written and read with it, and the
// self-update opens its packages with it (walking the entries itself, see zip_stream.hpp).
// A writer or an archive belongs to the one thread that uses it; nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace sorvane::portable {

struct ZipError {
  enum class Kind : std::uint8_t { Io, NotAZip, Corrupt, Compressed, UnsafeName, NoSuchEntry, TooLarge };
  Kind kind = Kind::Io;
  // The I/O error's text, the fixed corrupt message, the entry name, or the too_large message;
  // empty for not_a_zip.
  std::string detail;

  static ZipError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ZipError not_a_zip() { return {Kind::NotAZip, {}}; }
  static ZipError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }
  friend bool operator==(const ZipError&, const ZipError&) = default;
};

// "io", "not_a_zip", "corrupt", "compressed", "unsafe_name", "no_such_entry", "too_large".
std::string_view zip_error_code(ZipError::Kind kind);
inline std::string_view zip_error_code(const ZipError& e) { return zip_error_code(e.kind); }
// The text of a system error as the io detail carries it: "<message> (os error <n>)".
std::string os_error_text(int err);

struct ZipEntry {
  std::string name;
  std::uint64_t size = 0;    // uncompressed size, from the central directory
  std::uint64_t offset = 0;  // local header offset
  std::uint16_t method = 0;  // 0 stored, 8 deflated, anything else as found
  // Read-only facts the self-update's portable form uses: the compressed size (bounds the
  // input of a deflated entry), "version made by" (its high byte is the host: 3 = Unix) and
  // the external attributes (Unix mode in the high 16 bits when the host is Unix).
  std::uint64_t compressed_size = 0;
  std::uint16_t made_by = 0;
  std::uint32_t external_attr = 0;
  // The CRC-32 the central directory declares for the content, checked by every read, and the
  // general-purpose flags (bit 0 or 6: the entry is encrypted, and is never read).
  std::uint32_t crc32 = 0;
  std::uint16_t flags = 0;
  bool encrypted() const { return (flags & 0x0041) != 0; }
  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

// An opened archive. Every read repositions the shared file: one reader at a time.
struct ZipArchive {
  struct File;
  std::shared_ptr<File> file;  // open for reading as long as the archive lives
  std::uint64_t file_length = 0;
  std::vector<ZipEntry> entries;            // file entries in central-directory order
  std::vector<std::string> refused_names;   // names that failed is_safe_entry_name
  std::vector<std::string> directories;     // safe folder names ("…/"), in central-directory order
  // Where the central directory lies in the file.
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_size = 0;

  // The first entry whose name equals `name` byte for byte, looked up in an index of the names
  // (built when the directory is read, or on first use for an archive assembled by hand).
  const ZipEntry* find(std::string_view name) const;
  // The open file descriptor (for the streaming entry reader).
  int fd() const;

 private:
  mutable std::unordered_map<std::string, std::size_t> by_name_;
  mutable std::size_t indexed_ = 0;  // entries covered by by_name_
};

// The safe-name rule: not empty, no backslash and no NUL, not beginning with "/", no drive
// letter (second byte ":"), no component exactly "..".
bool is_safe_entry_name(std::string_view name);

struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  friend bool operator==(const DosStamp&, const DosStamp&) = default;
};
// A Unix time taken as UTC; years before 1980 are written as 1980.
DosStamp dos_stamp(std::int64_t unix_seconds);

// The ZIP checksum (CRC-32, ISO-HDLC), continued from `crc` (0 to start).
std::uint32_t zip_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
std::uint32_t zip_crc32(std::string_view bytes, std::uint32_t crc = 0);

class ZipWriter {
 public:
  struct CentralRecord {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    DosStamp stamp;
  };

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Dropping a writer flushes what is buffered and closes the file; the caller removes a
  // partial file itself.
  ~ZipWriter();

  std::uint64_t offset() const { return offset_; }

 private:
  struct OpenEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    DosStamp stamp;
  };
  explicit ZipWriter(int fd);
  util::Status<ZipError> put(const void* data, std::size_t n);
  util::Status<ZipError> flush();
  void close_file();

  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::vector<CentralRecord> central_;
  std::unique_ptr<OpenEntry> open_;
  std::uint64_t offset_ = 0;
  std::uint64_t written_ = 0;

  friend util::Result<ZipWriter, ZipError> zip_create(const std::string& path);
  friend util::Status<ZipError> zip_begin_entry(ZipWriter& w, std::string_view name,
                                                std::uint64_t size, std::uint32_t crc,
                                                std::int64_t unix_seconds);
  friend util::Status<ZipError> zip_write(ZipWriter& w, std::span<const std::uint8_t> bytes);
  friend util::Status<ZipError> zip_end_entry(ZipWriter& w);
  friend util::Status<ZipError> zip_finish(ZipWriter&& w);
};

// A writer on a newly created file: io "File exists" when anything (a link included) is already
// there.
util::Result<ZipWriter, ZipError> zip_create(const std::string& path);
// unsafe_name, too_large (size or offset at or past 4 GiB, or a name longer than the 16-bit
// length field holds) or io; nothing is written on a refusal.
util::Status<ZipError> zip_begin_entry(ZipWriter& w, std::string_view name, std::uint64_t size,
                                       std::uint32_t crc, std::int64_t unix_seconds);
util::Status<ZipError> zip_write(ZipWriter& w, std::span<const std::uint8_t> bytes);
util::Status<ZipError> zip_write(ZipWriter& w, std::string_view bytes);
// corrupt "end without begin" or "declared size did not match the body" (the entry is dropped).
util::Status<ZipError> zip_end_entry(ZipWriter& w);
// Writes the central directory and the end record and closes the file in every case.
util::Status<ZipError> zip_finish(ZipWriter&& w);

// Opens a ZIP file and reads its central directory: io, not_a_zip or corrupt; too_large for an
// archive that carries ZIP64 markers (a size, an offset or the directory's place written as
// 0xFFFFFFFF, or a ZIP64 end record), which this reader does not follow.
util::Result<ZipArchive, ZipError> read_central_directory(const std::string& path);
// The same over a file the caller already holds open (the archive keeps a duplicate of `fd`, so
// every later read comes from that same file, never from whatever the name points at then).
util::Result<ZipArchive, ZipError> read_central_directory_fd(int fd);
// The bytes of a stored entry: compressed (also for an encrypted entry: "<name> (encrypted)"),
// no_such_entry, corrupt (a missing local header, or content that fails its CRC-32) or io. An
// entry whose data would run past the end of the file is refused before anything is allocated.
util::Result<std::vector<std::uint8_t>, ZipError> read_zip_entry(ZipArchive& archive,
                                                                 std::string_view name);
// corrupt "entry '<name>' does not match its CRC-32".
ZipError crc_mismatch(std::string_view name);
// Checks that the entries' local headers and data, and the central directory, occupy separate
// stretches of the file: corrupt "entries '<a>' and '<b>' overlap" (an archive that unpacks the
// same compressed bytes many times over), "stored entry '<name>' declares two sizes" when a stored
// entry's sizes differ, or the failures of entry_data_offset (the entry's name then in
// `failed_entry` when given). Reads every local header.
util::Status<ZipError> check_entry_layout(ZipArchive& archive, std::string* failed_entry = nullptr);
// Where an entry's data begins: after its local header, name and extra field. corrupt "local
// header signature missing" or io.
util::Result<std::uint64_t, ZipError> entry_data_offset(ZipArchive& archive, const ZipEntry& entry);

}  // namespace sorvane::portable
