/*
 * Decodes PNG, JPEG or WebP bytes into BGRA pixels through a gdk-pixbuf loader, and encodes BGRA
 * pixels back to PNG. decode_bgra feeds the bytes to a loader chosen by media type while
 * on_size_prepared, sharing a SizeCheck, refuses pictures over the pixel cap before their pixels
 * are allocated. Only then does reaches_its_end confirm the payload runs to its format's end
 * marker. The frame is then turned upright and copied by to_bgra. encode_png does the reverse swap
 * into an RGBA pixbuf and saves it to memory.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/linux/image_codec_linux.hpp"

namespace sorvane::platform {
namespace {

// JPEG marker codes used by jpeg_reaches_eoi; restarts and the one named kTem carry no length
// field, every other marker does.
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kTem = 0x01;

// Restart markers stand alone with no length, and inside entropy-coded data they do not end the
// scan.
bool is_restart(std::uint8_t m) {
  return m >= 0xD0 && m <= 0xD7;
}

// Bytes are fed in pieces so that the loader parses the header, and the size check stops it,
// before the rest of a large payload is handed over.
constexpr std::size_t kFeedChunk = 64 * 1024;

// Carries the GError code when there is one, else 0; the size fields stay 0 for step failures.
ImageError step_error(const char* step, const GError* error) {
  return ImageError{ImageError::Kind::Step, step,
                    error != nullptr ? static_cast<std::uint32_t>(error->code) : 0u, 0, 0};
}

// The size-prepared handler holds this struct's address, so decode_bgra releases the loader on
// each path before check leaves scope.
struct SizeCheck {
  std::uint64_t max_pixels = 0;
  int width = 0;
  int height = 0;
  bool refused = false;
};

// Runs before the decoder allocates its pixels. Asking for a 0×0 picture makes every loader
// stop with an error instead of allocating.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  // The size is kept even when refused, so size_error can report it.
  check->width = width;
  check->height = height;
  const bool degenerate = width <= 0 || height <= 0;
  // The product is taken in 64 bits so int times int cannot overflow; with max_pixels 1,000,000, a
  // 2000×600 picture (1,200,000) is refused.
  const bool over =
      !degenerate &&
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > check->max_pixels;
  if (degenerate || over) {
    check->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// A negative side clamps to 0 and counts as Degenerate: width -1, height 10 gives Degenerate with
// 0×10; otherwise the cap was exceeded.
ImageError size_error(int width, int height) {
  const auto w = static_cast<std::uint32_t>(std::max(width, 0));
  const auto h = static_cast<std::uint32_t>(std::max(height, 0));
  if (w == 0 || h == 0) return ImageError{ImageError::Kind::Degenerate, {}, 0, w, h};
  return ImageError{ImageError::Kind::PixelCap, {}, 0, w, h};
}

class GdkPixbufCodec final : public ImageCodec {
 public:
  util::Result<DecodedImage, ImageError> decode_bgra(std::span<const std::uint8_t> bytes,
                                                     ImageKind kind,
                                                     std::uint64_t max_pixels) override {
    GError* error = nullptr;
    // The loader is picked by the media type of kind, not by sniffing, so bytes of another format
    // fail to decode.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(std::string(image_media_type(kind)).c_str(), &error);
    if (loader == nullptr) {
      auto e = step_error("gdk-pixbuf loader", error);
      g_clear_error(&error);
      return util::Err{std::move(e)};
    }
    SizeCheck check{max_pixels};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);

    bool fed = true;
    // Stops at the first failed write or once the size check has refused; a 200 KiB payload goes
    // in as 64, 64, 64 and 8 KiB.
    for (std::size_t at = 0; at < bytes.size() && fed && !check.refused; at += kFeedChunk) {
      const std::size_t n = std::min(kFeedChunk, bytes.size() - at);
      fed = gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &error) != 0;
    }
    // Closing is required even after a failure; a refused size makes the close fail too.
    GError* close_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader, &close_error) != 0;
    // Checked before the write and close results, so a capped or empty picture is reported as a
    // size error rather than as the decoder failure it provokes.
    if (check.refused) {
      g_clear_error(&error);
      g_clear_error(&close_error);
      g_object_unref(loader);
      return util::Err{size_error(check.width, check.height)};
    }
    if (!fed || !closed) {
      // The write error is preferred over the close error; when both are null the code is 0.
      auto e = step_error("gdk-pixbuf decoder (unsupported or corrupt payload)",
                          error != nullptr ? error : close_error);
      g_clear_error(&error);
      g_clear_error(&close_error);
      g_object_unref(loader);
      return util::Err{std::move(e)};
    }
    // Even after a successful close, bytes that stop before their format's end marker are refused.
    if (!reaches_its_end(bytes, kind)) {
      g_object_unref(loader);
      return util::Err{step_error("gdk-pixbuf decoder (unsupported or corrupt payload)", nullptr)};
    }

    // The frame stays owned by the loader, which is why the loader is released only after the
    // upright reference is taken.
    GdkPixbuf* frame = gdk_pixbuf_loader_get_pixbuf(loader);
    if (frame == nullptr) {
      g_object_unref(loader);
      return util::Err{step_error("gdk-pixbuf frame", nullptr)};
    }
    // A new reference: the rotated copy, or the same picture when it carries no orientation.
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(frame);
    g_object_unref(loader);
    if (upright == nullptr) return util::Err{step_error("gdk-pixbuf orientation", nullptr)};
    // Dimensions are checked again on the final picture before the copy.
    auto out = to_bgra(upright, max_pixels);
    g_object_unref(upright);
    return out;
  }

  util::Result<std::vector<std::uint8_t>, ImageError> encode_png(
      const DecodedImage& image) override {
    const std::size_t expected = static_cast<std::size_t>(image.width) * image.height * 4;
    // A row of width*4 bytes must fit an int, hence width at most G_MAXINT/4; the size must also
    // match exactly, e.g. 3×2 needs 24 bytes.
    if (image.width == 0 || image.height == 0 || image.bgra.size() != expected ||
        image.width > static_cast<std::uint32_t>(G_MAXINT / 4) ||
        image.height > static_cast<std::uint32_t>(G_MAXINT)) {
      return util::Err{ImageError{ImageError::Kind::Degenerate, {}, 0, image.width, image.height}};
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                       static_cast<int>(image.height));
    if (pixbuf == nullptr) return util::Err{step_error("gdk-pixbuf PNG encoder", nullptr)};
    // Pixbuf rows may be padded, so destination rows step by rowstride while source rows are
    // tightly width*4.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      const std::uint8_t* src = image.bgra.data() + static_cast<std::size_t>(y) * image.width * 4;
      guchar* dst = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      for (std::uint32_t x = 0; x < image.width; ++x, src += 4, dst += 4) {
        // Blue and red swap places; green and alpha stay.
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = src[3];
      }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool saved =
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr) != 0;
    g_object_unref(pixbuf);
    if (!saved) {
      auto e = step_error("gdk-pixbuf PNG encoder", error);
      g_clear_error(&error);
      return util::Err{std::move(e)};
    }
    // The PNG is copied out of the GLib buffer, which must be released with g_free.
    std::vector<std::uint8_t> png(reinterpret_cast<std::uint8_t*>(buffer),
                                  reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return util::Ok{std::move(png)};
  }

 private:
  static util::Result<DecodedImage, ImageError> to_bgra(GdkPixbuf* pixbuf,
                                                        std::uint64_t max_pixels) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels) {
      return util::Err{size_error(width, height)};
    }
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != 0;
    // Only 8-bit RGB with 3 channels, or 4 with alpha, is copied; any other layout is a step
    // error.
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels != (alpha ? 4 : 3)) {
      return util::Err{step_error("gdk-pixbuf convert to BGRA", nullptr)};
    }
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    // A failed allocation becomes an error instead of escaping as an exception.
    try {
      image.bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    } catch (const std::bad_alloc&) {
      return util::Err{step_error("gdk-pixbuf copy pixels", nullptr)};
    }
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::uint8_t* dst = image.bgra.data();
    for (int y = 0; y < height; ++y) {
      const guchar* src = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      for (int x = 0; x < width; ++x, src += channels, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        // Pictures without alpha come out fully opaque.
        dst[3] = alpha ? src[3] : 0xFF;
      }
    }
    return util::Ok{std::move(image)};
  }
};

}  // namespace

// Walks the segments from the start marker, returning true only on reaching the end marker and
// false on any malformed or truncated step.
bool jpeg_reaches_eoi(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 2 || b[0] != kMarker || b[1] != kSoi) return false;
  std::size_t pos = 2;
  while (pos < n) {
    if (b[pos] != kMarker) return false;
    while (pos < n && b[pos] == kMarker) ++pos;  // fill bytes before a marker
    if (pos >= n) return false;
    const std::uint8_t marker = b[pos++];
    if (marker == kEoi) return true;
    if (is_restart(marker) || marker == kTem) continue;
    if (pos + 2 > n) return false;
    // The big-endian length counts its own two bytes, so below 2 is invalid; FF E0 00 10 skips 16
    // bytes from the length field.
    const std::size_t length = (static_cast<std::size_t>(b[pos]) << 8) | b[pos + 1];
    if (length < 2 || pos + length > n) return false;
    pos += length;
    if (marker != kSos) continue;
    // Entropy-coded data: runs to the next marker that is neither a stuffed zero nor a restart.
    while (pos < n) {
      if (b[pos] != kMarker) {
        ++pos;
        continue;
      }
      // A trailing lone marker byte means the data was cut short.
      if (pos + 1 >= n) return false;
      const std::uint8_t next = b[pos + 1];
      // Stuffed zeros and restarts belong to the scan; a repeated marker byte advances one so fill
      // is handled; any other marker ends the scan and the outer loop reads it at pos.
      if (next == 0x00 || is_restart(next)) {
        pos += 2;
      } else if (next == kMarker) {
        ++pos;
      } else {
        break;
      }
    }
  }
  // The bytes ran out before an end marker.
  return false;
}

bool png_reaches_iend(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() < sizeof kSignature ||
      !std::equal(std::begin(kSignature), std::end(kSignature), b.begin())) {
    return false;
  }
  std::size_t pos = sizeof kSignature;
  // Each chunk needs 8 bytes for its length and type before anything else is read.
  while (pos + 8 <= b.size()) {
    const std::size_t length = (static_cast<std::size_t>(b[pos]) << 24) |
                               (static_cast<std::size_t>(b[pos + 1]) << 16) |
                               (static_cast<std::size_t>(b[pos + 2]) << 8) | b[pos + 3];
    const bool iend = std::memcmp(b.data() + pos + 4, "IEND", 4) == 0;
    // Data plus the 4-byte CRC must fit; subtractions avoid overflow. A 13-byte chunk at pos 8
    // needs 25 bytes, leaving pos at 33.
    if (length > b.size() - pos - 8 || b.size() - pos - 8 - length < 4) return false;
    pos += 8 + length + 4;  // length, type, data, CRC
    // The end chunk counts only once it fits whole; bytes after it are allowed.
    if (iend) return true;
  }
  return false;
}

bool reaches_its_end(std::span<const std::uint8_t> bytes, ImageKind kind) {
  switch (kind) {
    case ImageKind::Png:
      return png_reaches_iend(bytes);
    case ImageKind::Jpeg:
      return jpeg_reaches_eoi(bytes);
    case ImageKind::Webp: {
      // The RIFF header states the size of the file after its first 8 bytes.
      if (bytes.size() < 12) return false;
      // Little-endian 32-bit size.
      const std::size_t riff = bytes[4] | (static_cast<std::size_t>(bytes[5]) << 8) |
                               (static_cast<std::size_t>(bytes[6]) << 16) |
                               (static_cast<std::size_t>(bytes[7]) << 24);
      // A 1000-byte file passes with a stated size of 992 but fails with 1000; extra trailing
      // bytes are accepted.
      return riff <= bytes.size() - 8;
    }
  }
  // Reached only for a kind value outside the listed cases.
  return false;
}

// Each call makes a new codec; the class holds no fields.
std::shared_ptr<ImageCodec> make_gdk_pixbuf_codec() {
  return std::make_shared<GdkPixbufCodec>();
}

}  // namespace sorvane::platform
