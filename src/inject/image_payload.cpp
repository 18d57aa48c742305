#include "inject/image_payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/desktop.hpp"

namespace sorvane::inject {
namespace {

using platform::ImageKind;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

ImagePayloadError not_canonical() {
  return {ImagePayloadError::Kind::NotCanonical};
}

ImagePayloadError decode_failed(std::string message) {
  ImagePayloadError e{ImagePayloadError::Kind::DecodeFailed};
  e.message = std::move(message);
  return e;
}

// 0-63 for a character of the standard alphabet, -1 otherwise.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<ImageKind> sniff_kind(std::span<const std::uint8_t> b) {
  if (b.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin())) {
    return ImageKind::Png;
  }
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageKind::Jpeg;
  if (b.size() >= 12 && std::equal(b.begin(), b.begin() + 4, "RIFF") &&
      std::equal(b.begin() + 8, b.begin() + 12, "WEBP")) {
    return ImageKind::Webp;
  }
  return std::nullopt;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string describe_image_payload_error(const ImagePayloadError& e) {
  using K = ImagePayloadError::Kind;
  switch (e.kind) {
    case K::OverCap:
      return fmt::format("image_b64 {} chars exceeds cap {}; rejected", e.length, kMaxImageB64);
    case K::NotCanonical:
      return "image_b64 is not canonical base64";
    case K::MimeNotAccepted:
      return fmt::format("image_mime {} is not png/jpeg/webp", e.mime);
    case K::MimeMismatch:
      return fmt::format("image_mime says {} but the bytes are {}", e.mime, e.detected);
    case K::DecodeFailed:
      return fmt::format("image decode failed: {}", e.message);
    case K::PixelCap:
      return fmt::format("decoded image is {}x{} ({} px) exceeds cap {} px; rejected", e.width,
                         e.height, static_cast<std::uint64_t>(e.width) * e.height, kMaxImagePixels);
  }
  return {};
}

util::Result<std::vector<std::uint8_t>, ImagePayloadError> decode_image_b64(std::string_view text) {
  if (text.size() > kMaxImageB64) {
    ImagePayloadError e{ImagePayloadError::Kind::OverCap};
    e.length = text.size();
    return util::Err{std::move(e)};
  }
  if (text.empty() || text.size() % 4 != 0) return util::Err{not_canonical()};
  const std::size_t padding =
      static_cast<std::size_t>(text.end() - std::find_if(text.rbegin(), text.rend(), [](char c) {
                                              return c != '=';
                                            }).base());
  if (padding > 2) return util::Err{not_canonical()};
  const std::string_view body = text.substr(0, text.size() - padding);
  if (!std::all_of(body.begin(), body.end(), [](char c) { return b64_value(c) >= 0; })) {
    return util::Err{not_canonical()};
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      group = (group << 6) | static_cast<std::uint32_t>(c == '=' ? 0 : b64_value(c));
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }
  out.resize(out.size() - padding);
  return util::Ok{std::move(out)};
}

util::Result<CheckedImage, ImagePayloadError> check_image_payload(std::string_view image_b64,
                                                                  std::string_view image_mime) {
  std::optional<ImageKind> declared;
  for (ImageKind k : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp}) {
    if (image_mime == image_media_type(k)) declared = k;
  }
  if (!declared) {
    ImagePayloadError e{ImagePayloadError::Kind::MimeNotAccepted};
    e.mime = std::string(image_mime);
    return util::Err{std::move(e)};
  }
  auto bytes = decode_image_b64(image_b64);
  if (bytes.is_err()) return util::Err{std::move(bytes).error()};
  const auto found = sniff_kind(bytes.value());
  if (!found) return util::Err{decode_failed("payload matches no supported image signature")};
  if (*found != *declared) {
    ImagePayloadError e{ImagePayloadError::Kind::MimeMismatch};
    e.mime = std::string(image_mime);
    e.detected = std::string(image_media_type(*found));
    return util::Err{std::move(e)};
  }
  return util::Ok{CheckedImage{*found, std::move(bytes).value()}};
}

util::Result<platform::DecodedImage, ImagePayloadError> wic_decode_bgra(
    std::span<const std::uint8_t> bytes, ImageKind kind) {
  auto codec = platform::current_desktop().images;
  return wic_decode_bgra(*codec, bytes, kind);
}

util::Result<platform::DecodedImage, ImagePayloadError> wic_decode_bgra(
    platform::ImageCodec& codec, std::span<const std::uint8_t> bytes, ImageKind kind) {
  auto decoded = codec.decode_bgra(bytes, kind, kMaxImagePixels);
  if (decoded.is_ok()) return util::Ok{std::move(decoded).value()};
  const platform::ImageError& e = decoded.error();
  switch (e.kind) {
    case platform::ImageError::Kind::PixelCap: {
      ImagePayloadError p{ImagePayloadError::Kind::PixelCap};
      p.width = e.width;
      p.height = e.height;
      return util::Err{std::move(p)};
    }
    case platform::ImageError::Kind::Degenerate:
      return util::Err{decode_failed(fmt::format("degenerate size {}x{}", e.width, e.height))};
    case platform::ImageError::Kind::Step:
      break;
  }
  return util::Err{decode_failed(fmt::format("{}: hr=0x{:08X}", e.step, e.code))};
}

std::vector<std::uint8_t> bgra_to_dib(const platform::DecodedImage& image) {
  const std::uint32_t row_bytes = image.width * 4;
  const std::uint32_t size_image = row_bytes * image.height;
  std::vector<std::uint8_t> out;
  out.reserve(40 + static_cast<std::size_t>(size_image));
  put_u32(out, 40);
  put_u32(out, image.width);
  put_u32(out, image.height);  // positive: bottom-up rows
  put_u16(out, 1);
  put_u16(out, 32);
  put_u32(out, 0);  // BI_RGB
  put_u32(out, size_image);
  put_u32(out, 2835);
  put_u32(out, 2835);
  put_u32(out, 0);
  put_u32(out, 0);
  for (std::uint32_t row = image.height; row-- > 0;) {
    const std::uint8_t* p = image.bgra.data() + static_cast<std::size_t>(row) * row_bytes;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
      const std::uint32_t a = p[3];
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t flat = (p[c] * a + (255 - a) * 255 + 127) / 255;
        out.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(255, flat)));
      }
      out.push_back(255);
    }
  }
  return out;
}

platform::ClipFormat png_format_init() {
  // The desktop registers its formats once; the id stays for the process's life.
  return platform::current_desktop().clipboard->formats().png;
}

util::Result<std::vector<platform::ClipboardEntry>, ImagePayloadError> image_clipboard_entries(
    std::span<const std::uint8_t> bytes, ImageKind kind) {
  auto decoded = wic_decode_bgra(bytes, kind);
  if (decoded.is_err()) return util::Err{std::move(decoded).error()};
  std::vector<platform::ClipboardEntry> entries;
  if (kind == ImageKind::Png) {
    entries.push_back({png_format_init(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  const auto dib_format = platform::current_desktop().clipboard->formats().dib;
  entries.push_back({dib_format, bgra_to_dib(decoded.value())});
  return util::Ok{std::move(entries)};
}

util::Result<std::vector<platform::ClipboardEntry>, ImagePayloadError>
build_image_clipboard_entries(std::string_view image_b64, std::string_view image_mime) {
  auto checked = check_image_payload(image_b64, image_mime);
  if (checked.is_err()) return util::Err{std::move(checked).error()};
  return image_clipboard_entries(checked.value().bytes, checked.value().kind);
}

}  // namespace sorvane::inject
