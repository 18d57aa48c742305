// The import side of the timeline archive and the picture facts the export panel needs: the
// lines of an archive's `records.jsonl` with its picture members and refused names; the size,
// type and short content digest of the pictures already stored for given rows; and the restore
// of pictures from an archive into the pictures folder. A restored picture is stored under the
// row's file stem only (never under a name taken from the archive), through the row picture
// store, which checks its signature. Runs on the thread of its command; each call opens its own
// archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portable/export_archive.hpp"
#include "portable/zip.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sorvane::portable {

struct ArchiveRead {
  std::vector<std::string> lines;
  std::vector<std::string> attachments;    // "att/…" file entries with a size above 0
  std::vector<std::string> refused_names;  // names that failed the safe-name rule
};
util::OrderedJson to_json(const ArchiveRead& r);

struct PictureSize {
  std::string id;
  std::uint64_t bytes = 0;
  std::string ext;
};
util::OrderedJson to_json(const PictureSize& p);

// A stored picture's digest record (`Attachment` on the page's side).
struct PictureDigest {
  std::string id;
  std::string sha16;  // the first 8 bytes of the SHA-256 of the content, lowercase hex
  std::string ext;
  std::uint64_t bytes = 0;
};
util::OrderedJson to_json(const PictureDigest& d);

struct RestoreCounts {
  std::uint64_t landed = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const RestoreCounts&, const RestoreCounts&) = default;
};
util::OrderedJson to_json(const RestoreCounts& r);

// The lines of `records.jsonl`: decoded as UTF-8 (invalid sequences become U+FFFD), split at
// each line feed, trailing carriage returns removed, blank (Unicode white space) lines dropped.
std::vector<std::string> split_record_lines(std::string_view bytes);

// The most of `records.jsonl` an import reads: far above what the timeline's 2,000 rows fill.
inline constexpr std::uint64_t kMaxRecordsBytes = 64ull << 20;

// too_large when records.jsonl declares more than kMaxRecordsBytes; else the failures of the
// reader unchanged.
util::Result<ArchiveRead, ZipError> read_portable_archive(const std::string& path);

std::optional<PictureSize> picture_size(const std::filesystem::path& folder,
                                        std::string_view row_id);
std::optional<PictureDigest> picture_digest(const std::filesystem::path& folder,
                                            std::string_view row_id);

// The picture type an archive member's name stands for: "image/png", "image/jpeg",
// "image/webp", or none (the extension decides, in lower case only).
std::optional<std::string_view> picture_type_of_member(std::string_view name);

// Never fails: an unreadable archive counts every item as failed.
RestoreCounts restore_pictures(const std::string& path, const std::vector<AttachmentRef>& items,
                               const std::filesystem::path& folder);

}  // namespace sorvane::portable
