// The pictures of timeline rows: a picture the phone sends for pasting is also kept on disk,
// one file per row id in the folder `timeline-images` beside the forensic log, so the page can
// show it at full size, copy it from the capsule, re-inject it or export it. Storing goes
// through a ".part" file and a rename, so a reader sees no file or a whole one. Also the bodies
// of the picture commands of the pages, and the base64 encoder of the pictures.
// Any thread (command tasks, socket callbacks); the only shared state is the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inject/image_payload.hpp"
#include "platform/clipboard.hpp"
#include "platform/images.hpp"
#include "util/result.hpp"

namespace sorvane::socket {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The folder `timeline-images` beside the forensic log (asked afresh on every call).
std::filesystem::path timeline_images_dir();

// The file name of a row's picture without its extension: ASCII letters, digits, "-", "." and
// "_" stay, every other character becomes one "_"; never empty, never beginning with ".".
std::string picture_file_stem(std::string_view row_id);
// "png", "jpg", "webp".
std::string_view picture_extension(platform::ImageKind kind);

struct RowPictureError {
  enum class Kind : std::uint8_t { Payload, File };
  Kind kind = Kind::Payload;
  inject::ImagePayloadError payload;
  std::string stage;  // "mkdir", "write" or "rename"
  std::filesystem::path path;
  std::string system_text;
};
std::string describe_row_picture_error(const RowPictureError& error);

// Checks the payload and stores its bytes as they came (nothing re-encoded) under the row's
// stem and the picture's extension, replacing a file of the same name. A failure is logged.
util::Result<std::filesystem::path, RowPictureError> store_row_picture(
    const std::filesystem::path& folder, std::string_view row_id, std::string_view image_b64,
    std::string_view image_mime);
// `store_row_picture` into `timeline_images_dir()`; true when the picture is on disk.
bool keep_row_picture(std::string_view row_id, std::string_view image_b64,
                      std::string_view image_mime);

// The row's picture file: the png, else the jpg, else the webp; none when there is none.
std::optional<std::filesystem::path> find_row_picture(const std::filesystem::path& folder,
                                                      std::string_view row_id);
// "data:<media type>;base64,<bytes>"; none when there is no picture or it cannot be read.
std::optional<std::string> picture_data_url(const std::filesystem::path& folder,
                                            std::string_view row_id);
// Deletes the pictures of these rows; answers how many files were deleted.
std::size_t remove_row_pictures(const std::filesystem::path& folder,
                                std::span<const std::string> row_ids);

enum class PictureSource : std::uint8_t { Original, Thumbnail };
// "original", "thumbnail".
std::string_view picture_source_word(PictureSource source);

struct LoadedPicture {
  std::vector<std::uint8_t> bytes;
  platform::ImageKind kind = platform::ImageKind::Png;
  PictureSource source = PictureSource::Original;
};

// The stored original; without one, the page's preview (`thumbnail`, base64 of a PNG).
util::Result<LoadedPicture, std::string> load_row_picture(
    const std::filesystem::path& folder, std::string_view row_id,
    const std::optional<std::string>& thumbnail);

struct ClipboardPicture {
  std::vector<platform::ClipboardEntry> entries;
  PictureSource source = PictureSource::Original;
};
// The clipboard entries of the row's picture: the same formats as a pasted picture.
util::Result<ClipboardPicture, std::string> decode_row_picture_for_clipboard(
    const std::filesystem::path& folder, std::string_view row_id,
    const std::optional<std::string>& thumbnail);

// ---- command bodies (the router parses the arguments and sends the answers)

// `timeline_image`: the row's picture as a data URL, or none (null).
std::optional<std::string> timeline_image(std::string_view id);
// `timeline_images_drop`: removes the pictures of trimmed rows; answers how many were deleted.
std::size_t timeline_images_drop(std::span<const std::string> ids);
// `capsule_copy_image`: puts the row's picture (the original, else the page's preview `thumb`)
// on the clipboard in place of its content, under the clipboard lock so that a running paste's
// restore cannot overwrite the copy. Answers "original" or "thumbnail", or the error text.
util::Result<std::string, std::string> capsule_copy_image(std::string_view id,
                                                          const std::optional<std::string>& thumb);

}  // namespace sorvane::socket
