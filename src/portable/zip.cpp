/*
 * Implements a small ZIP format for the archive commands: a writer that stores members
 * uncompressed, and a reader of the central directory; both refuse ZIP64. Writing is a fixed order
 * of calls on one `ZipWriter`: `zip_create`, then for each member `zip_begin_entry` with its size
 * and CRC already known, `zip_write` of exactly that many bytes and `zip_end_entry`, and last
 * `zip_finish`, which writes the central directory from the records `zip_end_entry` kept. Reading
 * builds a `ZipArchive` from the end record and directory; member bytes are fetched later by
 * offset through the archive's shared descriptor.
 */
#include "portable/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/text.hpp"

namespace sorvane::portable {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint64_t kFourGiB = 4'294'967'296ULL;
constexpr std::size_t kBufferSize = 8192;
constexpr std::size_t kEndRecord = 22;
// The end record may be followed by a comment of up to 65535 bytes, so its signature is searched
// for in at most this many bytes at the file's end.
constexpr std::size_t kMaxTail = kEndRecord + 65'535;
constexpr std::size_t kLocalHeader = 30;
constexpr std::size_t kCentralHeader = 46;
constexpr std::uint16_t kVersion = 20;
constexpr std::size_t kMaxName = 65'535;
constexpr const char* kUnexpectedEof = "unexpected end of file";
// A 32-bit size or offset holding this value means the real figure lives in ZIP64 fields.
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFFu;
constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::uint64_t kZip64Locator = 20;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads exactly n bytes at `at`; io with the system's text, or "unexpected end of file".
util::Status<ZipError> pread_exact(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
  // Loops because `pread` may return fewer bytes than asked; a read of zero before n bytes means
  // the file is shorter than the caller's offsets claim.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return util::Err{ZipError::io(os_error_text(errno))};
    }
    if (got == 0) return util::Err{ZipError::io(kUnexpectedEof)};
    done += static_cast<std::size_t>(got);
  }
  return util::ok();
}

// Answers 0 once all n bytes are written, or the errno of the first failed write; a short write
// continues where it stopped.
int write_all(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, data + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts in 400-year eras of 146097 days, with years taken to start on the first of March so
  // that the leap day falls last; that is why January and February move into the next year at the
  // end. Example: z = 0 gives 1970, month 1, day 1.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string_view zip_error_code(ZipError::Kind kind) {
  switch (kind) {
    case ZipError::Kind::Io:
      return "io";
    case ZipError::Kind::NotAZip:
      return "not_a_zip";
    case ZipError::Kind::Corrupt:
      return "corrupt";
    case ZipError::Kind::Compressed:
      return "compressed";
    case ZipError::Kind::UnsafeName:
      return "unsafe_name";
    case ZipError::Kind::NoSuchEntry:
      return "no_such_entry";
    case ZipError::Kind::TooLarge:
      return "too_large";
  }
  return "io";
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// ---- names, times, checksums

bool is_safe_entry_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

DosStamp dos_stamp(std::int64_t t) {
  // Splits into whole days and seconds of the day, stepping one day back when the remainder is
  // negative so the split rounds down: t = -1 gives day -1 and second 86399, that is 1969-12-31
  // 23:59:59.
  std::int64_t days = t / 86'400;
  std::int64_t secs = t % 86'400;
  if (secs < 0) {
    secs += 86'400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  // Only the year is clamped, so a time before 1980 keeps its month and day: t = 0 gives
  // 1980-01-01, date 0*512 + 1*32 + 1 = 33.
  if (year < 1980) year = 1980;
  const auto hour = static_cast<std::uint32_t>(secs / 3600);
  const auto minute = static_cast<std::uint32_t>(secs % 3600 / 60);
  const auto second = static_cast<std::uint32_t>(secs % 60);
  DosStamp s;
  // Hours sit in bits 11-15, minutes in 5-10 and halved seconds in 0-4, so an odd second rounds
  // down: 12:34:57 gives 12*2048 + 34*32 + 28 = 25692.
  s.time = static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2);
  s.date = static_cast<std::uint16_t>(static_cast<std::uint64_t>(year - 1980) * 512 + month * 32 + day);
  return s;
}

std::uint32_t zip_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // `crc32_z` takes a `size_t` length, so long spans need no splitting; passing the previous
  // result as `crc` continues one checksum across calls.
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

std::uint32_t zip_crc32(std::string_view bytes, std::uint32_t crc) {
  return zip_crc32(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                   crc);
}

// ---- writer

ZipWriter::ZipWriter(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

// The moved-from writer is left with fd -1, so its destructor neither flushes nor closes the file
// this writer now owns.
ZipWriter::ZipWriter(ZipWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      central_(std::move(o.central_)),
      open_(std::move(o.open_)),
      offset_(o.offset_),
      written_(o.written_) {}

ZipWriter& ZipWriter::operator=(ZipWriter&& o) noexcept {
  if (this != &o) {
    close_file();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    central_ = std::move(o.central_);
    open_ = std::move(o.open_);
    offset_ = o.offset_;
    written_ = o.written_;
  }
  return *this;
}

ZipWriter::~ZipWriter() { close_file(); }

void ZipWriter::close_file() {
  // Buffered bytes are written before the close, but a failure there goes unreported; `zip_finish`
  // flushes and closes on its own so that it can report errors.
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  fd_ = -1;
}

util::Status<ZipError> ZipWriter::flush() {
  if (buf_.empty()) return util::ok();
  const int err = write_all(fd_, buf_.data(), buf_.size());
  buf_.clear();
  if (err != 0) return util::Err{ZipError::io(os_error_text(err))};
  return util::ok();
}

util::Status<ZipError> ZipWriter::put(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Buffered bytes always go out first, keeping the file in call order. With the 8192-byte buffer,
  // 8000 buffered plus 500 new flushes the 8000 and buffers the 500; a 10000-byte piece flushes
  // the buffer and is written straight through.
  if (buf_.size() + n > kBufferSize) {
    if (auto f = flush(); f.is_err()) return f;
  }
  if (n >= kBufferSize) {
    if (const int err = write_all(fd_, p, n); err != 0)
      return util::Err{ZipError::io(os_error_text(err))};
    return util::ok();
  }
  buf_.insert(buf_.end(), p, p + n);
  return util::ok();
}

util::Result<ZipWriter, ZipError> zip_create(const std::string& path) {
  // Exclusive and never through a link: a file or link already under this name is not ours to
  // write into.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::Err{ZipError::io(os_error_text(errno))};
  return util::Ok{ZipWriter(fd)};
}

util::Status<ZipError> zip_begin_entry(ZipWriter& w, std::string_view name, std::uint64_t size,
                                       std::uint32_t crc, std::int64_t unix_seconds) {
  // Every check comes before the header is written, so a refused entry leaves both the file and
  // the writer as they were.
  if (!is_safe_entry_name(name)) {
    return util::Err{ZipError{ZipError::Kind::UnsafeName, std::string(name)}};
  }
  if (size >= kFourGiB) {
    return util::Err{ZipError{
        ZipError::Kind::TooLarge,
        fmt::format("entry '{}' is {} bytes — this writer has no ZIP64 support (4 GiB limit)",
                    name, size)}};
  }
  if (w.offset_ >= kFourGiB) {
    return util::Err{ZipError{
        ZipError::Kind::TooLarge,
        fmt::format("archive offset {} for entry '{}' exceeds the ZIP32 4 GiB limit (no ZIP64 "
                    "support)",
                    w.offset_, name)}};
  }
  // The name's length is a 16-bit field: a longer name would write a header that lies about
  // where the entry's bytes begin.
  if (name.size() > kMaxName) {
    return util::Err{ZipError{
        ZipError::Kind::TooLarge,
        fmt::format("entry name of {} bytes exceeds the ZIP limit of 65535 bytes", name.size())}};
  }
  // Header layout: signature, version needed, flags, method 0, time, date, CRC, then the size
  // twice (stored bytes are their own compressed form), the name length and no extra field; 30
  // bytes before the name.
  const DosStamp stamp = dos_stamp(unix_seconds);
  std::vector<std::uint8_t> header;
  header.reserve(kLocalHeader + name.size());
  put32(header, kLocalSig);
  put16(header, kVersion);
  put16(header, 0);  // flags
  put16(header, 0);  // stored
  put16(header, stamp.time);
  put16(header, stamp.date);
  put32(header, crc);
  put32(header, static_cast<std::uint32_t>(size));
  put32(header, static_cast<std::uint32_t>(size));
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);  // extra field
  header.insert(header.end(), name.begin(), name.end());
  if (auto r = w.put(header.data(), header.size()); r.is_err()) return r;

  auto entry = std::make_unique<ZipWriter::OpenEntry>();
  entry->name = std::string(name);
  entry->size = size;
  // The offset is taken before it advances past the header, so the central record will point at
  // this local header.
  entry->offset = w.offset_;
  entry->crc = crc;
  entry->stamp = stamp;
  w.open_ = std::move(entry);
  w.offset_ += header.size();
  w.written_ = 0;
  return util::ok();
}

util::Status<ZipError> zip_write(ZipWriter& w, std::span<const std::uint8_t> bytes) {
  if (auto r = w.put(bytes.data(), bytes.size()); r.is_err()) return r;
  w.offset_ += bytes.size();
  w.written_ += bytes.size();
  return util::ok();
}

util::Status<ZipError> zip_write(ZipWriter& w, std::string_view bytes) {
  return zip_write(w, std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

util::Status<ZipError> zip_end_entry(ZipWriter& w) {
  if (!w.open_) return util::Err{ZipError::corrupt("end without begin")};
  // The entry leaves `open_` before the size check, so even after a mismatch no entry stays open,
  // and the bad entry gets no central record.
  std::unique_ptr<ZipWriter::OpenEntry> entry = std::move(w.open_);
  if (w.written_ != entry->size) {
    return util::Err{ZipError::corrupt("declared size did not match the body")};
  }
  w.central_.push_back(
      {std::move(entry->name), entry->size, entry->offset, entry->crc, entry->stamp});
  return util::ok();
}

util::Status<ZipError> zip_finish(ZipWriter&& writer) {
  ZipWriter w = std::move(writer);  // closed when this returns, whatever happens
  if (w.open_) return util::Err{ZipError::corrupt("finish with an entry still open")};

  const std::uint64_t start = w.offset_;
  std::vector<std::uint8_t> header;
  for (const auto& rec : w.central_) {
    if (rec.size >= kFourGiB || rec.offset >= kFourGiB) {
      return util::Err{ZipError{
          ZipError::Kind::TooLarge,
          fmt::format("entry '{}' (size={}, offset={}) exceeds the ZIP32 4 GiB limit (no ZIP64 "
                      "support)",
                      rec.name, rec.size, rec.offset)}};
    }
    header.clear();
    put32(header, kCentralSig);
    put16(header, kVersion);  // made by: version 2.0, host 0
    put16(header, kVersion);
    put16(header, 0);  // flags
    put16(header, 0);  // stored
    put16(header, rec.stamp.time);
    put16(header, rec.stamp.date);
    put32(header, rec.crc);
    put32(header, static_cast<std::uint32_t>(rec.size));
    put32(header, static_cast<std::uint32_t>(rec.size));
    put16(header, static_cast<std::uint16_t>(rec.name.size()));
    put16(header, 0);  // extra field
    put16(header, 0);  // comment
    put16(header, 0);  // disk
    put16(header, 0);  // internal attributes
    put32(header, 0);  // external attributes
    put32(header, static_cast<std::uint32_t>(rec.offset));
    header.insert(header.end(), rec.name.begin(), rec.name.end());
    if (auto r = w.put(header.data(), header.size()); r.is_err()) return r;
    w.offset_ += header.size();
  }
  const std::uint64_t size = w.offset_ - start;
  if (start >= kFourGiB || size >= kFourGiB) {
    return util::Err{ZipError{
        ZipError::Kind::TooLarge,
        fmt::format("central directory (start={}, size={}) exceeds the ZIP32 4 GiB limit (no "
                    "ZIP64 support)",
                    start, size)}};
  }
  if (w.central_.size() > 65'535) {
    return util::Err{ZipError{
        ZipError::Kind::TooLarge,
        fmt::format("{} entries exceeds the ZIP32 65535-entry limit (no ZIP64 support)",
                    w.central_.size())}};
  }
  const auto count = static_cast<std::uint16_t>(w.central_.size());
  header.clear();
  put32(header, kEndSig);
  // Disk numbers are 0, and the entry count is written twice, for this disk and for the whole
  // archive, since the archive is a single file.
  put16(header, 0);
  put16(header, 0);
  put16(header, count);
  put16(header, count);
  put32(header, static_cast<std::uint32_t>(size));
  put32(header, static_cast<std::uint32_t>(start));
  put16(header, 0);  // comment
  if (auto r = w.put(header.data(), header.size()); r.is_err()) return r;
  w.offset_ += header.size();
  if (auto r = w.flush(); r.is_err()) return r;
  const int fd = std::exchange(w.fd_, -1);
  // The close is checked as well, since `close` can report a write error that the writes
  // themselves did not.
  if (::close(fd) != 0) return util::Err{ZipError::io(os_error_text(errno))};
  return util::ok();
}

// ---- reader

struct ZipArchive::File {
  // Owns the archive's descriptor and closes it on destruction; held by `shared_ptr`, so the file
  // stays open while any copy of the archive lives.
  int fd = -1;
  explicit File(int f) : fd(f) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

const ZipEntry* ZipArchive::find(std::string_view name) const {
  // The name index is rebuilt whenever the entry count differs from the count it was built for;
  // with duplicate names, `try_emplace` keeps the first entry.
  if (indexed_ != entries.size()) {
    by_name_.clear();
    by_name_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) by_name_.try_emplace(entries[i].name, i);
    indexed_ = entries.size();
  }
  const auto it = by_name_.find(std::string(name));
  if (it == by_name_.end() || it->second >= entries.size()) return nullptr;
  const ZipEntry& e = entries[it->second];
  // Confirming the name guards against entries changed in place after indexing, which the count
  // alone does not reveal.
  return e.name == name ? &e : nullptr;
}

int ZipArchive::fd() const { return file ? file->fd : -1; }

util::Result<ZipArchive, ZipError> read_central_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Err{ZipError::io(os_error_text(errno))};
  // The archive works on its own duplicate of `fd`, so closing the original here leaves the
  // archive's copy open.
  auto archive = read_central_directory_fd(fd);
  ::close(fd);
  return archive;
}

util::Result<ZipArchive, ZipError> read_central_directory_fd(int given) {
  // Duplicates the caller's descriptor, so the caller keeps and closes its own; once the `File`
  // owns the duplicate, every early return below closes it.
  const int fd = ::fcntl(given, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return util::Err{ZipError::io(os_error_text(errno))};
  ZipArchive archive;
  archive.file = std::make_shared<ZipArchive::File>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::Err{ZipError::io(os_error_text(errno))};
  if (S_ISDIR(st.st_mode)) return util::Err{ZipError::io(os_error_text(EISDIR))};
  const auto length = static_cast<std::uint64_t>(st.st_size);
  archive.file_length = length;
  if (length < kEndRecord) return util::Err{ZipError::not_a_zip()};

  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxTail));
  std::vector<std::uint8_t> tail(tail_len);
  if (auto r = pread_exact(fd, tail.data(), tail_len, length - tail_len); r.is_err())
    return util::Err{std::move(r).error()};

  // Searches backwards from the last place a whole 22-byte record fits, so the signature nearest
  // the end wins. For example, a 100-byte file is read whole and the search starts at byte 78.
  std::size_t pos = tail_len - kEndRecord;
  bool found = false;
  while (true) {
    if (le32(&tail[pos]) == kEndSig) {
      found = true;
      break;
    }
    if (pos == 0) break;
    --pos;
  }
  if (!found) return util::Err{ZipError::not_a_zip()};
  const std::uint8_t* end = &tail[pos];
  const std::uint16_t count = le16(end + 10);
  const std::uint64_t dir_size = le32(end + 12);
  const std::uint64_t dir_offset = le32(end + 16);
  // A ZIP64 archive keeps its real figures elsewhere: reading the 32-bit ones would take a 5 GiB
  // entry for a 4 GiB one. Its end record says so by a locator just before it, or by markers.
  const bool zip64_locator =
      (length - tail_len + pos >= kZip64Locator) &&
      [&] {
        // The locator's position is taken from the end record's position in the file; a failed
        // read of it counts as no locator.
        std::uint8_t loc[4];
        return pread_exact(fd, loc, 4, length - tail_len + pos - kZip64Locator).is_ok() &&
               le32(loc) == kZip64LocatorSig;
      }();
  if (zip64_locator || dir_size == kZip64Marker || dir_offset == kZip64Marker) {
    return util::Err{ZipError{ZipError::Kind::TooLarge,
                              "the archive's end record uses ZIP64 fields (0xFFFFFFFF or a ZIP64 "
                              "locator) — this reader has no ZIP64 support"}};
  }
  // Both values are below 4 GiB, so their sum cannot overflow 64 bits.
  if (dir_offset + dir_size > length) {
    return util::Err{ZipError::corrupt("central directory runs past the file")};
  }
  archive.directory_offset = dir_offset;
  archive.directory_size = dir_size;
  std::vector<std::uint8_t> dir(static_cast<std::size_t>(dir_size));
  if (auto r = pread_exact(fd, dir.data(), dir.size(), dir_offset); r.is_err())
    return util::Err{std::move(r).error()};

  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each header needs its 46 fixed bytes inside the directory and the central signature; a count
    // larger than the headers present fails here.
    if (at + kCentralHeader > dir.size() || le32(&dir[at]) != kCentralSig) {
      return util::Err{ZipError::corrupt("central directory entry is malformed")};
    }
    const std::uint8_t* h = &dir[at];
    ZipEntry e;
    e.made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    const std::uint16_t name_len = le16(h + 28);
    const std::uint16_t extra_len = le16(h + 30);
    const std::uint16_t comment_len = le16(h + 32);
    e.external_attr = le32(h + 38);
    e.offset = le32(h + 42);
    // Only the name is bounds-checked here; extra and comment lengths are stepped over, and an
    // overrun is caught by the next header's check or by the final size check.
    if (at + kCentralHeader + name_len > dir.size()) {
      return util::Err{ZipError::corrupt("central directory entry name runs past the record")};
    }
    e.name = util::utf8_lossy(std::string_view(
        reinterpret_cast<const char*>(h + kCentralHeader), name_len));
    at += kCentralHeader + name_len + extra_len + comment_len;
    if (e.compressed_size == kZip64Marker || e.size == kZip64Marker || e.offset == kZip64Marker) {
      return util::Err{ZipError{
          ZipError::Kind::TooLarge,
          fmt::format("entry '{}' uses ZIP64 fields (0xFFFFFFFF) — this reader has no ZIP64 support",
                      e.name)}};
    }
    // A refused name is kept for reporting rather than failing the read; a safe name is never
    // empty, so `back()` is defined.
    if (!is_safe_entry_name(e.name)) {
      archive.refused_names.push_back(std::move(e.name));
    } else if (e.name.back() == '/') {
      archive.directories.push_back(std::move(e.name));
    } else {
      archive.entries.push_back(std::move(e));
    }
  }
  // Headers beyond the count (an archive with more entries than the end record can count) would
  // be dropped without a word: such a directory is refused whole.
  if (at != dir.size()) return util::Err{ZipError::corrupt("central directory entry is malformed")};
  (void)archive.find({});  // builds the name index
  return util::Ok{std::move(archive)};
}

util::Result<std::uint64_t, ZipError> entry_data_offset(ZipArchive& archive, const ZipEntry& entry) {
  std::uint8_t header[kLocalHeader];
  if (auto r = pread_exact(archive.fd(), header, kLocalHeader, entry.offset); r.is_err())
    return util::Err{std::move(r).error()};
  if (le32(header) != kLocalSig) return util::Err{ZipError::corrupt("local header signature missing")};
  // Data starts after the 30-byte local header plus the local name length (at 26) and extra length
  // (at 28), which may differ from the central directory's; offset 100, name 9 and extra 0 give
  // 139.
  return util::Ok{entry.offset + kLocalHeader + le16(header + 26) + le16(header + 28)};
}

util::Result<std::vector<std::uint8_t>, ZipError> read_zip_entry(ZipArchive& archive,
                                                                 std::string_view name) {
  const ZipEntry* entry = archive.find(name);
  if (entry == nullptr) return util::Err{ZipError{ZipError::Kind::NoSuchEntry, std::string(name)}};
  // Encryption is checked before the method, so an encrypted stored entry is reported as
  // encrypted; both cases use the Compressed kind.
  if (entry->encrypted()) {
    return util::Err{ZipError{ZipError::Kind::Compressed, fmt::format("{} (encrypted)", name)}};
  }
  if (entry->method != 0) return util::Err{ZipError{ZipError::Kind::Compressed, std::string(name)}};
  auto data = entry_data_offset(archive, *entry);
  if (data.is_err()) return util::Err{std::move(data).error()};
  // The declared size is only a claim: check it against the file before allocating for it.
  if (data.value() + entry->size > archive.file_length) {
    return util::Err{ZipError::io(kUnexpectedEof)};
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry->size));
  if (auto r = pread_exact(archive.fd(), bytes.data(), bytes.size(), data.value()); r.is_err())
    return util::Err{std::move(r).error()};
  if (zip_crc32(bytes) != entry->crc32) return util::Err{crc_mismatch(entry->name)};
  return util::Ok{std::move(bytes)};
}

ZipError crc_mismatch(std::string_view name) {
  return ZipError::corrupt(fmt::format("entry '{}' does not match its CRC-32", name));
}

util::Status<ZipError> check_entry_layout(ZipArchive& archive, std::string* failed_entry) {
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    const std::string* name;
  };
  // Static so its address stays valid in a span; the entry spans point into `archive.entries`,
  // which must not change during the check.
  static const std::string kDirectory = "(central directory)";
  std::vector<Span> spans;
  spans.reserve(archive.entries.size() + 1);
  for (const auto& e : archive.entries) {
    // A stored entry's bytes are its body, so two different sizes mean its header disagrees with
    // itself.
    if (e.method == 0 && e.compressed_size != e.size) {
      return util::Err{ZipError::corrupt(fmt::format("stored entry '{}' declares two sizes", e.name))};
    }
    auto data = entry_data_offset(archive, e);
    if (data.is_err()) {
      // Only an unreadable local header, or one without its signature, names the failing entry
      // through `failed_entry`; the other failures leave it untouched.
      if (failed_entry != nullptr) *failed_entry = e.name;
      return util::Err{std::move(data).error()};
    }
    const std::uint64_t stored = e.method == 0 ? e.size : e.compressed_size;
    // Each span runs from the local header to the end of the stored bytes, cut at the file's end,
    // so a body claimed past the end still takes part in the overlap test.
    spans.push_back({e.offset, std::min(data.value() + stored, archive.file_length), &e.name});
  }
  spans.push_back({archive.directory_offset, archive.directory_offset + archive.directory_size, &kDirectory});
  // Once the spans are sorted by start, comparing each with the one before it finds any overlap;
  // an entry over bytes 0 to 150 and another starting at 100 are refused.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) {
      return util::Err{ZipError::corrupt(
          fmt::format("entries '{}' and '{}' overlap", *spans[i - 1].name, *spans[i].name))};
    }
  }
  return util::ok();
}

}  // namespace sorvane::portable
