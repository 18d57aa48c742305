// A picture from the phone: the strict checks of its base64 text and media type, decoding it to
// BGRA pixels under the pixel cap (through the desktop's picture codec), the device-independent
// bitmap flattened on white that every picture is offered as, and the clipboard entries of a
// picture paste. The same checks and builders serve the stored row pictures.
// Any thread; no shared state (the codec and the clipboard formats come from the desktop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/images.hpp"
#include "util/result.hpp"

namespace sorvane::inject {

// The longest `image_b64` accepted, in bytes of text.
inline constexpr std::size_t kMaxImageB64 = 5'500'000;
// The most pixels (width × height) a decoded picture may have.
inline constexpr std::uint64_t kMaxImagePixels = 64'000'000;

// "image/png", "image/jpeg", "image/webp".
using platform::image_media_type;

struct ImagePayloadError {
  enum class Kind : std::uint8_t {
    OverCap,          // `length`: the text's length
    NotCanonical,     //
    MimeNotAccepted,  // `mime`: the given media type
    MimeMismatch,     // `mime`: declared; `detected`: the bytes' media type
    DecodeFailed,     // `message`
    PixelCap,         // `width`, `height`
  };
  Kind kind = Kind::NotCanonical;
  std::size_t length = 0;
  std::string mime;
  std::string detected;
  std::string message;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ImagePayloadError&, const ImagePayloadError&) = default;
};

std::string describe_image_payload_error(const ImagePayloadError& error);

// A payload that passed `check_image_payload`: its kind and its bytes after base64.
struct CheckedImage {
  platform::ImageKind kind = platform::ImageKind::Png;
  std::vector<std::uint8_t> bytes;
};

// Strict, canonical base64 (standard alphabet, "=" padding, no line breaks), at most
// `kMaxImageB64` characters.
util::Result<std::vector<std::uint8_t>, ImagePayloadError> decode_image_b64(std::string_view text);

// The media type must be exactly one of the three; the bytes' signature must agree with it.
util::Result<CheckedImage, ImagePayloadError> check_image_payload(std::string_view image_b64,
                                                                  std::string_view image_mime);

// Decodes the first frame, upright, into BGRA; refuses more than `kMaxImagePixels` before any
// pixels are allocated. The first form uses the process's desktop codec.
util::Result<platform::DecodedImage, ImagePayloadError> wic_decode_bgra(
    std::span<const std::uint8_t> bytes, platform::ImageKind kind);
util::Result<platform::DecodedImage, ImagePayloadError> wic_decode_bgra(
    platform::ImageCodec& codec, std::span<const std::uint8_t> bytes, platform::ImageKind kind);

// A BITMAPINFOHEADER (32 bits, bottom-up, 2835 pixels per metre) followed by the rows, each pixel
// flattened onto white, so the bitmap carries no transparency.
std::vector<std::uint8_t> bgra_to_dib(const platform::DecodedImage& image);

// The clipboard format of a PNG file, the same id for the life of the process.
platform::ClipFormat png_format_init();

// The entries of a picture, in offer order: for a PNG its bytes as received under the PNG
// format, then for every kind the DIB of the decoded picture. The picture must decode even when
// its own bytes are offered as well.
util::Result<std::vector<platform::ClipboardEntry>, ImagePayloadError>
build_image_clipboard_entries(std::string_view image_b64, std::string_view image_mime);

// The entries of bytes already checked (or trusted) to be a picture of `kind`.
util::Result<std::vector<platform::ClipboardEntry>, ImagePayloadError> image_clipboard_entries(
    std::span<const std::uint8_t> bytes, platform::ImageKind kind);

}  // namespace sorvane::inject
