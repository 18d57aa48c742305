/*
 * Stores, finds, reads and deletes the pictures of timeline rows as files named from the row id,
 * and serves them as data URLs or clipboard entries. store_row_picture validates the base64
 * payload with inject::check_image_payload, writes the raw bytes to a ".part" file and renames
 * that file over the final name. find_row_picture is the one lookup shared by picture_data_url,
 * remove_row_pictures and load_row_picture, so it must use the same stem and extension rules as
 * storing. The command bodies at the end bind these functions to timeline_images_dir().
 */
#include "socket/row_pictures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "forensic/app_dirs.hpp"
#include "forensic/forensic_log.hpp"
#include "inject/clipboard_paste.hpp"
#include "inject/clipboard_snapshot.hpp"
#include "util/files.hpp"

namespace sorvane::socket {
namespace {

namespace fs = std::filesystem;
using platform::ImageKind;

// Indexed by six-bit values 0 to 63 in base64_encode.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The order in which find_row_picture tries extensions; when a row has files of several kinds, the
// earlier kind here wins.
constexpr ImageKind kSearchOrder[] = {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp};

// The system message for an errno value, used as RowPictureError::system_text.
std::string system_text(int err) {
  return std::generic_category().message(err);
}

RowPictureError file_error(std::string stage, fs::path path, std::string text) {
  RowPictureError e;
  e.kind = RowPictureError::Kind::File;
  e.stage = std::move(stage);
  e.path = std::move(path);
  e.system_text = std::move(text);
  return e;
}

// Creates or truncates `path` (0600) and writes every byte; errno of the failed call otherwise.
int write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_NOFOLLOW makes open fail when `path` is a symbolic link. Mode 0600 applies only when the
  // file is created; an existing file keeps its mode and is truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at `done`; an interrupted call
  // (EINTR) is retried without advancing.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported as the error, and the descriptor is not closed a second time.
  if (::close(fd) != 0) return errno;
  return 0;
}

// The inverse of picture_extension, matched exactly, so ".PNG" or ".jpeg" give none.
std::optional<ImageKind> kind_of_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".png") return ImageKind::Png;
  if (ext == ".jpg") return ImageKind::Jpeg;
  if (ext == ".webp") return ImageKind::Webp;
  return std::nullopt;
}

// The read error is dropped; callers treat none as "no usable original".
std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  auto r = util::read_own_file(path);
  if (r.is_err()) return std::nullopt;
  const std::string& s = r.value();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace

// Example: 5 bytes reserve (5 + 2) / 3 * 4 = 8 characters. The one full group of 3 bytes gives 4
// symbols, and the 2 leftover bytes give 3 symbols plus one "=". For the single byte "M" (0x4D), g
// = 0x4D0000 yields indices 19 and 16, i.e. "TQ", followed by "==".
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(kAlphabet[(g >> 6) & 63]);
    out.push_back(kAlphabet[g & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t g = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) g |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(g >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Reinterprets the characters as bytes in place, without copying them.
std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

fs::path timeline_images_dir() {
  return forensic::diagnostic_file_path("timeline-images");
}

// Examples: "a/b" gives "a_b"; "é1" (two UTF-8 bytes) gives "_1"; "" gives "_"; ".." gives "_..".
// A stem therefore never starts a hidden file name or contains a folder separator.
std::string picture_file_stem(std::string_view row_id) {
  std::string stem;
  for (std::size_t i = 0; i < row_id.size();) {
    const auto c = static_cast<unsigned char>(row_id[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      stem.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    stem.push_back('_');
    ++i;
    while (i < row_id.size() && (static_cast<unsigned char>(row_id[i]) & 0xC0) == 0x80) ++i;
  }
  if (stem.empty()) return "_";
  if (stem.front() == '.') stem.insert(stem.begin(), '_');
  return stem;
}

std::string_view picture_extension(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png:
      return "png";
    case ImageKind::Jpeg:
      return "jpg";
    case ImageKind::Webp:
      return "webp";
  }
  // Reached only for a value outside the three enumerators, which is then named as png.
  return "png";
}

// A file error reads as "<stage> <path>: <system text>", for instance "rename <folder>/r1.png:
// Permission denied".
std::string describe_row_picture_error(const RowPictureError& e) {
  if (e.kind == RowPictureError::Kind::Payload)
    return inject::describe_image_payload_error(e.payload);
  return fmt::format("{} {}: {}", e.stage, e.path.string(), e.system_text);
}

util::Result<fs::path, RowPictureError> store_row_picture(const fs::path& folder,
                                                          std::string_view row_id,
                                                          std::string_view image_b64,
                                                          std::string_view image_mime) {
  // Every failure passes through this lambda, so it is logged with the row id before it is
  // returned.
  auto fail = [&](RowPictureError e) -> util::Result<fs::path, RowPictureError> {
    forensic::forensic_tagged("timeline", fmt::format("row {} picture NOT kept — {}", row_id,
                                                      describe_row_picture_error(e)));
    return util::Err{std::move(e)};
  };
  // The payload is checked before any folder or file is touched, so a bad picture leaves the disk
  // unchanged.
  auto checked = inject::check_image_payload(image_b64, image_mime);
  if (checked.is_err()) {
    RowPictureError e;
    e.payload = std::move(checked).error();
    return fail(std::move(e));
  }
  if (auto made = util::create_private_dirs(folder); made.is_err()) {
    return fail(file_error("mkdir", folder, made.error().text));
  }
  // A link in the folder's place is never followed: pictures stay inside the program's folder.
  std::error_code ec;
  // A failed status lookup leaves its error in `ec` and also counts as "not a folder".
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    return fail(file_error("mkdir", folder, "not a folder"));
  }

  // Row "r1" with a JPEG payload gives "<folder>/r1.jpg", with the temporary file
  // "<folder>/r1.jpg.part".
  const fs::path final_path = folder / fmt::format("{}.{}", picture_file_stem(row_id),
                                                   picture_extension(checked.value().kind));
  const fs::path part_path = fs::path(final_path).concat(".part");
  if (const int err = write_whole_file(part_path, checked.value().bytes); err != 0) {
    return fail(file_error("write", part_path, system_text(err)));
  }
  // The rename swaps in the new file in one step within the folder, so a reader through
  // find_row_picture sees either the old file or the new one. When the rename fails, the temporary
  // file is unlinked.
  if (::rename(part_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(part_path.c_str());
    return fail(file_error("rename", final_path, system_text(err)));
  }
  return util::Ok{final_path};
}

// The failure detail is available only in the log line written by store_row_picture.
bool keep_row_picture(std::string_view row_id, std::string_view image_b64,
                      std::string_view image_mime) {
  return store_row_picture(timeline_images_dir(), row_id, image_b64, image_mime).is_ok();
}

// Using symlink_status on both the folder and each candidate means a link is never returned, even
// one that points at a regular file.
std::optional<fs::path> find_row_picture(const fs::path& folder, std::string_view row_id) {
  std::error_code folder_ec;
  if (!fs::is_directory(fs::symlink_status(folder, folder_ec))) return std::nullopt;
  const std::string stem = picture_file_stem(row_id);
  for (ImageKind kind : kSearchOrder) {
    fs::path candidate = folder / fmt::format("{}.{}", stem, picture_extension(kind));
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

// The media type comes from the file's extension, not from the bytes that were read.
std::optional<std::string> picture_data_url(const fs::path& folder, std::string_view row_id) {
  const auto path = find_row_picture(folder, row_id);
  if (!path) return std::nullopt;
  const auto kind = kind_of_extension(*path);
  if (!kind) return std::nullopt;
  auto bytes = util::read_own_file(*path);
  if (bytes.is_err()) return std::nullopt;
  return fmt::format("data:{};base64,{}", inject::image_media_type(*kind),
                     base64_encode(std::string_view(bytes.value())));
}

// Per id, only the one file that find_row_picture picks is removed. An id whose file is already
// gone, or whose removal fails, is not counted.
std::size_t remove_row_pictures(const fs::path& folder, std::span<const std::string> row_ids) {
  std::size_t removed = 0;
  for (const std::string& id : row_ids) {
    const auto path = find_row_picture(folder, id);
    if (!path) continue;
    std::error_code ec;
    if (fs::remove(*path, ec) && !ec) ++removed;
  }
  return removed;
}

std::string_view picture_source_word(PictureSource source) {
  return source == PictureSource::Original ? "original" : "thumbnail";
}

// An original that cannot be read falls through to the thumbnail instead of failing. The thumbnail
// is always checked as "image/png", and its check error text is returned unchanged.
util::Result<LoadedPicture, std::string> load_row_picture(
    const fs::path& folder, std::string_view row_id, const std::optional<std::string>& thumbnail) {
  if (const auto path = find_row_picture(folder, row_id)) {
    const auto kind = kind_of_extension(*path);
    auto bytes = kind ? read_bytes(*path) : std::nullopt;
    if (bytes) return util::Ok{LoadedPicture{std::move(*bytes), *kind, PictureSource::Original}};
  }
  if (thumbnail) {
    auto checked = inject::check_image_payload(*thumbnail, "image/png");
    if (checked.is_err()) return util::Err{inject::describe_image_payload_error(checked.error())};
    return util::Ok{
        LoadedPicture{std::move(checked).value().bytes, ImageKind::Png, PictureSource::Thumbnail}};
  }
  return util::Err{
      std::string("copy image: this row has neither an original on disk nor a preview")};
}

util::Result<ClipboardPicture, std::string> decode_row_picture_for_clipboard(
    const fs::path& folder, std::string_view row_id, const std::optional<std::string>& thumbnail) {
  auto loaded = load_row_picture(folder, row_id, thumbnail);
  if (loaded.is_err()) return util::Err{std::move(loaded).error()};
  // The stored file is not checked again: its extension picks the decoder, never its bytes.
  auto entries = inject::image_clipboard_entries(loaded.value().bytes, loaded.value().kind);
  if (entries.is_err()) return util::Err{inject::describe_image_payload_error(entries.error())};
  return util::Ok{ClipboardPicture{std::move(entries).value(), loaded.value().source}};
}

std::optional<std::string> timeline_image(std::string_view id) {
  return picture_data_url(timeline_images_dir(), id);
}

// Logs only when at least one file was deleted.
std::size_t timeline_images_drop(std::span<const std::string> ids) {
  const std::size_t removed = remove_row_pictures(timeline_images_dir(), ids);
  if (removed > 0) {
    forensic::forensic_tagged(
        "timeline", fmt::format("{} trimmed row picture(s) removed with their rows", removed));
  }
  return removed;
}

// The lock is taken over even when an earlier holder left it poisoned. It is released before the
// log line is written.
util::Result<std::string, std::string> capsule_copy_image(std::string_view id,
                                                          const std::optional<std::string>& thumb) {
  auto picture = decode_row_picture_for_clipboard(timeline_images_dir(), id, thumb);
  if (picture.is_err()) return util::Err{std::move(picture).error()};
  {
    auto lock = inject::clipboard_lock().lock();
    if (lock.was_poisoned()) lock.take_over();
    auto written = inject::restore_clipboard_snapshot(picture.value().entries);
    if (written.is_err()) return util::Err{written.error().display()};
  }
  const std::string_view source = picture_source_word(picture.value().source);
  forensic::forensic_tagged("shell", fmt::format("capsule_copy_image row={} wrote={}", id, source));
  return util::Ok{std::string(source)};
}

}  // namespace sorvane::socket
