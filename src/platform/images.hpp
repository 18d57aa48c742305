// Pictures: decoding PNG, JPEG and WebP bytes into 32-bit BGRA pixels and encoding pixels as PNG.
// The bytes come from the phone, so a decoder is told the kind (it never guesses a format from
// the bytes) and refuses a picture over the pixel cap before it allocates the pixels.
// Any thread; no shared state.
#pragma once

#include <string_view>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace sorvane::platform {

enum class ImageKind : std::uint8_t { Png, Jpeg, Webp };

// "image/png", "image/jpeg" or "image/webp".
inline std::string_view image_media_type(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png:
      return "image/png";
    case ImageKind::Jpeg:
      return "image/jpeg";
    case ImageKind::Webp:
      return "image/webp";
  }
  return "image/png";
}

struct DecodedImage {
  // width × height × 4 bytes, B G R A per pixel, rows from the top, stride width × 4.
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ImageError {
  enum class Kind : std::uint8_t {
    Step,        // a decoder or encoder step failed: `step` and `code`
    Degenerate,  // width or height 0
    PixelCap,    // width × height over the cap
  };
  Kind kind = Kind::Step;
  std::string step;
  std::uint32_t code = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // Decodes the first frame of a picture of the given kind.
  virtual util::Result<DecodedImage, ImageError> decode_bgra(std::span<const std::uint8_t> bytes,
                                                            ImageKind kind,
                                                            std::uint64_t max_pixels) = 0;
  // Encodes pixels (with their alpha) as a PNG file.
  virtual util::Result<std::vector<std::uint8_t>, ImageError> encode_png(
      const DecodedImage& image) = 0;
};

}  // namespace sorvane::platform
