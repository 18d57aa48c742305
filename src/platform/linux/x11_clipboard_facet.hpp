// The clipboard facet of the desktop on X11 (platform::Clipboard), over the clipboard thread of
// x11_clipboard.hpp. Formats are target atoms: text is UTF8_STRING (UTF-8 bytes), pictures are
// image/png, and a device-independent bitmap goes out as image/bmp (the file header is added when
// a reader asks). There is no derived bitmap form on X11. Any thread.
#pragma once

#include <memory>

#include "platform/clipboard.hpp"
#include "platform/desktop_error.hpp"
#include "util/result.hpp"

namespace sorvane::platform::linux_backend {

// The facet; an error (kind NotImplemented) when no X display with XFixes can be opened.
util::Result<std::shared_ptr<Clipboard>, DesktopError> make_x11_clipboard();

// A BMP file made of a device-independent bitmap (BITMAPINFOHEADER or a later header, optional
// masks and palette, then the rows): the 14-byte file header in front. Bytes that already are a
// file ("BM") or are too short for a header come back unchanged.
std::vector<std::uint8_t> bmp_file_from_dib(const std::vector<std::uint8_t>& dib);

}  // namespace sorvane::platform::linux_backend
