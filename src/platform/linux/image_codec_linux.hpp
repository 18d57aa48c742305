// The Linux picture codec: gdk-pixbuf with the loader chosen by the picture's kind (the bytes
// never pick a loader themselves, so phone bytes reach only the PNG, JPEG and WebP decoders).
// The size announced by the picture's header is checked against the pixel cap from the loader's
// "size-prepared" signal, before the decoder allocates any pixels. A payload must run to its
// format's end (JPEG EOI, PNG IEND, the RIFF size of a WebP): gdk-pixbuf fills a cut-off JPEG or
// PNG with gray and reports no error. The orientation a
// phone photo carries in its EXIF data is applied, so the picture is upright.
// Any thread; no shared state (gdk-pixbuf's loaders are thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/images.hpp"

namespace sorvane::platform {

std::shared_ptr<ImageCodec> make_gdk_pixbuf_codec();

// True when a JPEG's marker segments and entropy-coded data run, without being cut off, up to
// an EOI marker (data after the EOI is allowed: some phones append their own).
bool jpeg_reaches_eoi(std::span<const std::uint8_t> bytes);
// True when a PNG's chunks run, without being cut off, up to its IEND chunk.
bool png_reaches_iend(std::span<const std::uint8_t> bytes);
// Whether a payload of this kind reaches its end (the checks above; a WebP's RIFF size).
bool reaches_its_end(std::span<const std::uint8_t> bytes, ImageKind kind);

}  // namespace sorvane::platform
