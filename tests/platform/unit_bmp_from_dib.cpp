// A device-independent bitmap goes out on X11 as a BMP file: the file header in front, with the
// pixel offset past the header, the colour masks and the palette.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/linux/x11_clipboard_facet.hpp"

namespace sorvane::platform::linux_backend {
namespace {

// Builds minimal device-independent bitmaps and checks how bmp_file_from_dib wraps them. dib
// zero-fills header plus rest bytes and writes only the header size, bit count, compression and
// colours-used fields at offsets 0, 14, 16 and 32, and u32_at reads a field back the same way. The
// first test expects a 14-byte file header in front, whose offset at byte 10 skips the header,
// masks and palette. The second expects files, short buffers and headers that overrun the data to
// come back unchanged.
std::vector<std::uint8_t> dib(std::uint32_t header, std::uint16_t bits, std::uint32_t compression,
                              std::uint32_t colours_used, std::size_t rest) {
  std::vector<std::uint8_t> out(header + rest, 0);
  std::memcpy(out.data(), &header, 4);
  std::memcpy(out.data() + 14, &bits, 2);
  std::memcpy(out.data() + 16, &compression, 4);
  std::memcpy(out.data() + 32, &colours_used, 4);
  return out;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(BmpFromDib, FileHeaderPointsPastHeaderMasksAndPalette) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> in;
    // Expected pixel offset: 14 plus the header, plus 12 for three masks after a 40-byte
    // BI_BITFIELDS header, plus 4 bytes per palette entry, so 8-bit with colours_used 0 adds 256 ×
    // 4 = 1024 and with 16 adds 64.
    std::uint32_t offset;
  } cases[] = {
      {"24-bit, no palette", dib(40, 24, 0, 0, 12), 54},
      {"32-bit with BI_BITFIELDS masks", dib(40, 32, 3, 0, 12 + 16), 54 + 12},
      {"8-bit with a full palette", dib(40, 8, 0, 0, 1024 + 4), 54 + 1024},
      {"8-bit with 16 colours used", dib(40, 8, 0, 16, 64 + 4), 54 + 64},
      {"V5 header, 32-bit", dib(124, 32, 3, 0, 16), 14 + 124},
  };
  for (const auto& c : cases) {
    auto file = bmp_file_from_dib(c.in);
    ASSERT_EQ(file.size(), c.in.size() + 14) << c.what;
    EXPECT_EQ(file[0], 'B') << c.what;
    EXPECT_EQ(file[1], 'M') << c.what;
    EXPECT_EQ(u32_at(file, 2), file.size()) << c.what;
    EXPECT_EQ(u32_at(file, 10), c.offset) << c.what;
    EXPECT_TRUE(std::equal(c.in.begin(), c.in.end(), file.begin() + 14)) << c.what;
  }
}

TEST(BmpFromDib, FilesAndShortOrBrokenHeadersPassUnchanged) {
  auto file = bmp_file_from_dib(dib(40, 24, 0, 0, 12));
  EXPECT_EQ(bmp_file_from_dib(file), file) << "already a file";
  std::vector<std::uint8_t> short_one(20, 1);
  EXPECT_EQ(bmp_file_from_dib(short_one), short_one);
  auto huge_header = dib(40, 24, 0, 0, 12);
  std::uint32_t lie = 4000;
  std::memcpy(huge_header.data(), &lie, 4);
  EXPECT_EQ(bmp_file_from_dib(huge_header), huge_header);
  EXPECT_EQ(bmp_file_from_dib(dib(40, 8, 0, 0, 12)), dib(40, 8, 0, 0, 12))
      << "a palette longer than the data";
}

}  // namespace
}  // namespace sorvane::platform::linux_backend
