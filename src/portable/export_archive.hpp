// The timeline export archive: a stored ZIP holding `records.jsonl` (the page's lines, each
// followed by a line feed), `README.txt` and the full-size pictures of the exported rows under
// the member names the page chose. Written to "<target>.tmp" and renamed onto the target only
// when complete, so the target is never left half-written. Also `PortableReply`, the answer
// shape shared by the export and the archive read. Runs on the thread of its command; reads
// the picture files only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "portable/zip.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::portable {

// One picture to include: the archive member name and the row whose stored picture it is.
struct AttachmentRef {
  std::string name;
  std::string row_id;
  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

struct ExportSummary {
  std::string path;
  std::uint64_t records = 0;      // lines given, less the header line
  std::uint64_t attachments = 0;  // pictures actually written
  std::uint64_t bytes = 0;        // the archive's size; 0 when it could not be read
};
util::OrderedJson to_json(const ExportSummary& s);

// {"ok":true,"value":…,"error":null,"detail":null} or {"ok":false,"value":null,"error":code,
// "detail":text}.
util::OrderedJson portable_reply_ok(util::OrderedJson value);
util::OrderedJson portable_reply_err(const ZipError& e);

// The time stamp of every member: now, or 1980-01-01 when the clock reads before 1970.
std::int64_t export_time_now();

util::Result<ExportSummary, ZipError> write_portable_archive(
    const std::string& path, const std::vector<std::string>& lines, const std::string& readme,
    const std::vector<AttachmentRef>& attachments, const std::filesystem::path& pictures_folder,
    std::int64_t unix_seconds = export_time_now());

}  // namespace sorvane::portable
