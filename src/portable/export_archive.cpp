/*
 * Writes the export archive. `write_portable_archive` clears any stale temporary file, has
 * `write_members` stream every member into it through the ZIP writer, and only then renames it
 * onto the target. Each member's size and CRC-32 go into its header before its bytes, so they are
 * worked out first: the lines are walked once for the checksum and again for writing, and each
 * picture is read whole into memory. A writer failure abandons the whole archive and removes the
 * temporary file; a missing or unreadable picture only drops its member.
 */
#include "portable/export_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "forensic/forensic_log.hpp"
#include "portable/file_bytes.hpp"
#include "socket/row_pictures.hpp"

namespace sorvane::portable {
namespace {

namespace fs = std::filesystem;

void log(std::string_view message) { forensic::forensic_tagged("portable", message); }

std::uint64_t file_length(const std::string& path) {
  struct stat st {};
  // A file that cannot be looked at reports 0 bytes rather than failing an archive that is already
  // written.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

util::Result<ExportSummary, ZipError> write_members(const std::string& tmp,
                                                    const std::vector<std::string>& lines,
                                                    const std::string& readme,
                                                    const std::vector<AttachmentRef>& attachments,
                                                    const fs::path& folder, std::int64_t when) {
  // On any early return below, the writer's destructor flushes and closes the temporary file, and
  // the caller then removes it.
  auto created = zip_create(tmp);
  if (created.is_err()) return util::Err{std::move(created).error()};
  ZipWriter w = std::move(created).value();

  // records.jsonl: size and CRC over the lines and their line feeds first, then the bytes.
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  // Each line counts one byte more for its line feed, so lines "a" and "bc" give a size of 5; the
  // CRC is chained over lines and feeds in the same order they are written below, so the header
  // matches the body.
  for (const auto& line : lines) {
    size += line.size() + 1;
    crc = zip_crc32(line, crc);
    crc = zip_crc32(std::string_view("\n"), crc);
  }
  if (auto r = zip_begin_entry(w, "records.jsonl", size, crc, when); r.is_err())
    return util::Err{std::move(r).error()};
  for (const auto& line : lines) {
    if (auto r = zip_write(w, line); r.is_err()) return util::Err{std::move(r).error()};
    if (auto r = zip_write(w, std::string_view("\n")); r.is_err())
      return util::Err{std::move(r).error()};
  }
  if (auto r = zip_end_entry(w); r.is_err()) return util::Err{std::move(r).error()};

  if (auto r = zip_begin_entry(w, "README.txt", readme.size(), zip_crc32(readme), when);
      r.is_err())
    return util::Err{std::move(r).error()};
  if (auto r = zip_write(w, readme); r.is_err()) return util::Err{std::move(r).error()};
  if (auto r = zip_end_entry(w); r.is_err()) return util::Err{std::move(r).error()};

  std::vector<AttachmentRef> refs = attachments;
  // The stable sort followed by `unique` keeps, for each member name, the first reference given,
  // so a name the page repeats is written once, from its first row.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const AttachmentRef& a, const AttachmentRef& b) { return a.name < b.name; });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const AttachmentRef& a, const AttachmentRef& b) {
                           return a.name == b.name;
                         }),
             refs.end());

  ExportSummary summary;
  for (const auto& ref : refs) {
    const auto picture = socket::find_row_picture(folder, ref.row_id);
    if (!picture) {
      log(fmt::format("export: row {} picture is gone, member skipped", ref.row_id));
      continue;
    }
    auto bytes = read_file_bytes(*picture);
    if (bytes.is_err()) {
      log(fmt::format("export: row {} picture unreadable — {}", ref.row_id, bytes.error()));
      continue;
    }
    const auto& data = bytes.value();
    // From here on a failure is the writer's and ends the whole export, unlike a missing picture,
    // which only skips its member.
    if (auto r = zip_begin_entry(w, ref.name, data.size(), zip_crc32(data), when); r.is_err())
      return util::Err{std::move(r).error()};
    if (auto r = zip_write(w, data); r.is_err()) return util::Err{std::move(r).error()};
    if (auto r = zip_end_entry(w); r.is_err()) return util::Err{std::move(r).error()};
    ++summary.attachments;
  }
  if (auto r = zip_finish(std::move(w)); r.is_err()) return util::Err{std::move(r).error()};
  // A header line plus three record lines gives 3 records; no lines at all gives 0 rather than
  // wrapping below zero.
  summary.records = lines.empty() ? 0 : lines.size() - 1;
  // Measured on the temporary file, which becomes the target by rename, so the size is the
  // target's too.
  summary.bytes = file_length(tmp);
  return util::Ok{std::move(summary)};
}

}  // namespace

util::OrderedJson to_json(const ExportSummary& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["path"] = s.path;
  j["records"] = s.records;
  j["attachments"] = s.attachments;
  j["bytes"] = s.bytes;
  return j;
}

util::OrderedJson portable_reply_ok(util::OrderedJson value) {
  util::OrderedJson j = util::OrderedJson::object();
  j["ok"] = true;
  j["value"] = std::move(value);
  j["error"] = nullptr;
  j["detail"] = nullptr;
  return j;
}

util::OrderedJson portable_reply_err(const ZipError& e) {
  util::OrderedJson j = util::OrderedJson::object();
  j["ok"] = false;
  j["value"] = nullptr;
  j["error"] = std::string(zip_error_code(e));
  j["detail"] = e.detail;
  return j;
}

std::int64_t export_time_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 315'532'800 : secs;
}

util::Result<ExportSummary, ZipError> write_portable_archive(
    const std::string& path, const std::vector<std::string>& lines, const std::string& readme,
    const std::vector<AttachmentRef>& attachments, const fs::path& pictures_folder,
    std::int64_t unix_seconds) {
  // The temporary file sits in the target's own folder, so the final rename stays within one file
  // system and replaces the target in one step.
  const std::string tmp = path + ".tmp";
  // What an earlier export left under this name (or a link planted there) is removed, never
  // written through; the writer then creates the file exclusively.
  if (struct stat st {}; ::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(tmp.c_str());
  auto written = write_members(tmp, lines, readme, attachments, pictures_folder, unix_seconds);
  if (written.is_err()) {
    ::unlink(tmp.c_str());
    return written;
  }
  // `rename` replaces an existing target; when it fails, the finished temporary file is deleted so
  // nothing is left beside the target.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return util::Err{ZipError::io(fmt::format(
        "export succeeded but could not be moved into place at {}: {}", path, os_error_text(err)))};
  }
  ExportSummary summary = std::move(written).value();
  // The path is set only after the move, so a summary that carries a path names a file already in
  // place.
  summary.path = path;
  log(fmt::format("export wrote {} ({} records, {} pictures, {} bytes)", path, summary.records,
                  summary.attachments, summary.bytes));
  return util::Ok{std::move(summary)};
}

}  // namespace sorvane::portable
