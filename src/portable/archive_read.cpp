/*
 * Reads a timeline archive back and reports on pictures already on disk. read_portable_archive
 * opens the zip's central directory and lists the `att/` members and refused names. It then reads
 * `records.jsonl` whole and splits it into lines. restore_pictures opens the archive again, checks
 * each requested member's name and declared size, and hands the bytes, base64-encoded, to the row
 * picture store under the row's id. picture_size and picture_digest look up a row's stored file
 * through the same store.
 */
#include "portable/archive_read.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "forensic/forensic_log.hpp"
#include "inject/image_payload.hpp"
#include "portable/file_bytes.hpp"
#include "socket/machine_identity.hpp"
#include "socket/row_pictures.hpp"
#include "util/text.hpp"

namespace sorvane::portable {
namespace {

namespace fs = std::filesystem;

// The largest picture the row picture store takes: its base64 cap, decoded.
constexpr std::uint64_t kMaxPictureBytes = inject::kMaxImageB64 / 4 * 3;

// Every message from this file is tagged "portable" in the forensic log.
void log(std::string_view message) { forensic::forensic_tagged("portable", message); }

constexpr std::string_view kRecordsName = "records.jsonl";

std::string extension_of(const fs::path& p) {
  std::string ext = p.extension().string();
  // `pic.png` gives `png`; a file with no extension gives an empty string.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  // The view borrows the vector's bytes and is valid only while that vector lives.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

util::OrderedJson to_json(const ArchiveRead& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["lines"] = r.lines;
  j["attachments"] = r.attachments;
  j["refused_names"] = r.refused_names;
  return j;
}

util::OrderedJson to_json(const PictureSize& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = p.id;
  j["bytes"] = p.bytes;
  j["ext"] = p.ext;
  return j;
}

util::OrderedJson to_json(const PictureDigest& d) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = d.id;
  j["sha16"] = d.sha16;
  j["ext"] = d.ext;
  j["bytes"] = d.bytes;
  return j;
}

util::OrderedJson to_json(const RestoreCounts& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["landed"] = r.landed;
  j["failed"] = r.failed;
  return j;
}

std::vector<std::string> split_record_lines(std::string_view bytes) {
  const std::string text = util::utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Using `<=` lets the piece after the last line feed be examined. For `a\r\n\n b\n` the result
  // is `a` and ` b`, with inner blanks kept.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!util::trim_unicode(piece).empty()) lines.emplace_back(piece);
    start = end + 1;
  }
  return lines;
}

util::Result<ArchiveRead, ZipError> read_portable_archive(const std::string& path) {
  auto opened = read_central_directory(path);
  if (opened.is_err()) return util::Err{std::move(opened).error()};
  ZipArchive& archive = opened.value();
  ArchiveRead read;
  for (const auto& e : archive.entries) {
    // Zero-size entries, such as directories, are not listed as attachments.
    if (util::starts_with(e.name, "att/") && e.size != 0) read.attachments.push_back(e.name);
  }
  read.refused_names = archive.refused_names;
  // Read whole and then split: a claim of gigabytes is refused before anything is allocated.
  if (const ZipEntry* e = archive.find(kRecordsName); e != nullptr && e->size > kMaxRecordsBytes) {
    return util::Err{ZipError{ZipError::Kind::TooLarge,
                              fmt::format("{} is {} bytes — an archive's records are read up to {} bytes",
                                          kRecordsName, e->size, kMaxRecordsBytes)}};
  }
  auto records = read_zip_entry(archive, kRecordsName);
  if (records.is_err()) return util::Err{std::move(records).error()};
  read.lines = split_record_lines(as_text(records.value()));
  return util::Ok{std::move(read)};
}

std::optional<PictureSize> picture_size(const fs::path& folder, std::string_view row_id) {
  const auto file = socket::find_row_picture(folder, row_id);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::nullopt;
  return PictureSize{std::string(row_id), static_cast<std::uint64_t>(st.st_size),
                     extension_of(*file)};
}

std::optional<PictureDigest> picture_digest(const fs::path& folder, std::string_view row_id) {
  const auto file = socket::find_row_picture(folder, row_id);
  if (!file) return std::nullopt;
  auto bytes = read_file_bytes(*file);
  if (bytes.is_err()) return std::nullopt;
  std::string ext = extension_of(*file);
  // Unlike picture_size, a stored file without an extension gives no digest.
  if (ext.empty()) return std::nullopt;
  const auto digest = socket::sha256(as_text(bytes.value()));
  std::string sha16;
  // Eight digest bytes give 16 lowercase hex characters.
  for (int i = 0; i < 8; ++i) sha16 += fmt::format("{:02x}", digest[i]);
  return PictureDigest{std::string(row_id), std::move(sha16), std::move(ext),
                       static_cast<std::uint64_t>(bytes.value().size())};
}

std::optional<std::string_view> picture_type_of_member(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // A dot at position 0, as in `att/.png`, means there is no stem. `x.PNG` is no picture, while
  // `att/a.tar.png` is one because only the last extension counts.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = last.substr(dot + 1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

RestoreCounts restore_pictures(const std::string& path, const std::vector<AttachmentRef>& items,
                               const fs::path& folder) {
  RestoreCounts counts;
  auto opened = read_central_directory(path);
  if (opened.is_err()) {
    log(fmt::format("import: archive unreadable — {}", opened.error().detail));
    // Nothing was read, so every requested item counts as failed.
    counts.failed = items.size();
    return counts;
  }
  ZipArchive& archive = opened.value();
  for (const auto& item : items) {
    const auto type = picture_type_of_member(item.name);
    if (!type) {
      log(fmt::format("import: {} is not a picture name, skipped", item.name));
      ++counts.failed;
      continue;
    }
    // A member larger than any picture the store takes is refused before it is read, so an
    // archive cannot make the import hold gigabytes in memory.
    if (const ZipEntry* e = archive.find(item.name); e != nullptr && e->size > kMaxPictureBytes) {
      log(fmt::format("import: {} not restored — too_large entry '{}' is {} bytes, a picture "
                      "holds at most {} bytes",
                      item.name, item.name, e->size, kMaxPictureBytes));
      ++counts.failed;
      continue;
    }
    auto bytes = read_zip_entry(archive, item.name);
    if (bytes.is_err()) {
      log(fmt::format("import: {} not restored — {} {}", item.name,
                      zip_error_code(bytes.error()), bytes.error().detail));
      ++counts.failed;
      continue;
    }
    // The store takes base64 text with its type, and the file lands under item.row_id, never under
    // the member's name.
    const std::string b64 = socket::base64_encode(std::span<const std::uint8_t>(bytes.value()));
    if (socket::store_row_picture(folder, item.row_id, b64, *type).is_ok()) {
      ++counts.landed;
    } else {
      // A refusal by the store is counted as failed but not logged here.
      ++counts.failed;
    }
  }
  log(fmt::format("import restored {} picture(s), {} failed", counts.landed, counts.failed));
  return counts;
}

}  // namespace sorvane::portable
