// The gdk-pixbuf picture codec: BGRA decoding of the three kinds, the orientation of phone
// photos, the pixel cap checked before the pixels exist, cut-off and foreign payloads, and the
// PNG encoder.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/linux/image_codec_linux.hpp"
#include "support/test_env.hpp"

namespace sorvane::platform {
namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
  const std::string s = testing::read_all(testing::source_dir() / "tests/fixtures/images" / name);
  return {s.begin(), s.end()};
}

std::array<std::uint8_t, 4> pixel(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.bgra[at], image.bgra[at + 1], image.bgra[at + 2], image.bgra[at + 3]};
}

// JPEG is lossy: colours within a small distance.
MATCHER_P(NearBgra, expected, "") {
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::abs(int(arg[i]) - int(expected[i])) > 6) return false;
  }
  return true;
}

constexpr std::uint64_t kCap = 64'000'000;

TEST(ImageCodec, DecodesEachKindToBgraRowsFromTheTop) {
  auto codec = make_gdk_pixbuf_codec();

  auto png = codec->decode_bgra(fixture("alpha.png"), ImageKind::Png, kCap);
  ASSERT_TRUE(png.is_ok());
  EXPECT_EQ(png.value().width, 2u);
  EXPECT_EQ(png.value().height, 2u);
  // Straight (not premultiplied) alpha, as the file holds it.
  EXPECT_EQ(png.value().bgra, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 255, 0, 0,  //
                                                         255, 0, 0, 128, 30, 20, 10, 255}));

  auto jpeg = codec->decode_bgra(fixture("photo.jpg"), ImageKind::Jpeg, kCap);
  ASSERT_TRUE(jpeg.is_ok());
  EXPECT_EQ(jpeg.value().width, 4u);
  EXPECT_EQ(jpeg.value().height, 2u);
  EXPECT_THAT(pixel(jpeg.value(), 3, 1), NearBgra(std::array<std::uint8_t, 4>{40, 30, 200, 255}));

  auto webp = codec->decode_bgra(fixture("pic.webp"), ImageKind::Webp, kCap);
  ASSERT_TRUE(webp.is_ok());
  EXPECT_EQ(webp.value().width, 3u);
  EXPECT_EQ(webp.value().height, 2u);
  EXPECT_EQ(pixel(webp.value(), 2, 1), (std::array<std::uint8_t, 4>{100, 200, 10, 255}));
}

TEST(ImageCodec, PhonePhotoIsTurnedUprightByItsExifOrientation) {
  // 4×2 with a blue pixel top left, tagged "rotate 90° clockwise to view".
  auto r = make_gdk_pixbuf_codec()->decode_bgra(fixture("rotated.jpg"), ImageKind::Jpeg, kCap);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value().width, 2u);
  EXPECT_EQ(r.value().height, 4u);
  EXPECT_THAT(pixel(r.value(), 1, 0), NearBgra(std::array<std::uint8_t, 4>{220, 40, 20, 255}));
  EXPECT_THAT(pixel(r.value(), 0, 0), NearBgra(std::array<std::uint8_t, 4>{40, 30, 200, 255}));
}

TEST(ImageCodec, PixelCapIsInclusive) {
  auto codec = make_gdk_pixbuf_codec();
  EXPECT_TRUE(codec->decode_bgra(fixture("photo.jpg"), ImageKind::Jpeg, 8).is_ok());
  auto r = codec->decode_bgra(fixture("photo.jpg"), ImageKind::Jpeg, 7);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, ImageError::Kind::PixelCap);
  EXPECT_EQ(r.error().width, 4u);
  EXPECT_EQ(r.error().height, 2u);
}

// Caps the address space a little above what the process maps now, so that an allocation of
// the picture's pixels (about 190 MB here) cannot succeed.
void limit_address_space() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * 4096 + 96ull * 1024 * 1024;
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(90);
}

[[noreturn]] void decode_huge_header_and_exit(std::uint64_t cap) {
  const auto bytes = fixture("huge_8000x8001.png");
  auto codec = make_gdk_pixbuf_codec();
  limit_address_space();
  auto r = codec->decode_bgra(bytes, ImageKind::Png, cap);
  if (r.is_ok()) std::_Exit(1);
  const ImageError& e = r.error();
  if (e.kind == ImageError::Kind::PixelCap && e.width == 8000 && e.height == 8001) std::_Exit(0);
  // Exit status 10 + the error's code: 11 is gdk-pixbuf's "insufficient memory".
  if (e.kind == ImageError::Kind::Step) std::_Exit(10 + static_cast<int>(e.code));
  std::_Exit(2);
}

TEST(ImageCodecDeathTest, HeaderOverTheCapIsRefusedBeforeThePixelsAreAllocated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(decode_huge_header_and_exit(kCap), ::testing::ExitedWithCode(0), "");
  // The same header with the cap lifted makes the decoder ask for the pixels, which the limit
  // refuses: the refusal above came before that allocation.
  EXPECT_EXIT(decode_huge_header_and_exit(std::numeric_limits<std::uint64_t>::max()),
              ::testing::ExitedWithCode(11), "");
}

TEST(ImageCodec, CutOffAndForeignPayloadsAreRefusedAsCorrupt) {
  auto codec = make_gdk_pixbuf_codec();
  const auto jpeg = fixture("photo.jpg");
  const auto png = fixture("alpha.png");
  const auto webp = fixture("pic.webp");
  auto cut = [](const std::vector<std::uint8_t>& v, std::size_t n) {
    return std::vector<std::uint8_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ImageKind kind;
  };
  const std::vector<Case> cases = {
      {"JPEG without its last two bytes (EOI)", cut(jpeg, jpeg.size() - 2), ImageKind::Jpeg},
      {"JPEG cut in its entropy data", cut(jpeg, jpeg.size() - 6), ImageKind::Jpeg},
      {"JPEG cut in its headers", cut(jpeg, 40), ImageKind::Jpeg},
      {"PNG cut in IDAT", cut(png, 45), ImageKind::Png},
      {"PNG without its IEND chunk", cut(png, png.size() - 12), ImageKind::Png},
      {"WebP cut short", cut(webp, webp.size() - 8), ImageKind::Webp},
      {"PNG bytes told to be a JPEG", png, ImageKind::Jpeg},
      {"JPEG bytes told to be a PNG", jpeg, ImageKind::Png},
      {"text", {'h', 'e', 'l', 'l', 'o'}, ImageKind::Png},
      {"nothing", {}, ImageKind::Webp},
  };
  for (const auto& c : cases) {
    auto r = codec->decode_bgra(c.bytes, c.kind, kCap);
    ASSERT_TRUE(r.is_err()) << c.name;
    EXPECT_EQ(r.error().kind, ImageError::Kind::Step) << c.name;
    EXPECT_EQ(r.error().step, "gdk-pixbuf decoder (unsupported or corrupt payload)") << c.name;
  }
}

TEST(ImageCodec, JpegEndIsFoundPastTheThumbnailAndBeforeTrailingData) {
  auto jpeg = fixture("rotated.jpg");
  EXPECT_TRUE(jpeg_reaches_eoi(jpeg));
  // Data a phone appends after the EOI does not matter.
  auto trailing = jpeg;
  for (char c : std::string("SEFT trailer")) trailing.push_back(static_cast<std::uint8_t>(c));
  EXPECT_TRUE(jpeg_reaches_eoi(trailing));
  EXPECT_TRUE(make_gdk_pixbuf_codec()->decode_bgra(trailing, ImageKind::Jpeg, kCap).is_ok());
  // An EOI inside a marker segment (an embedded thumbnail's) is not the end of the picture.
  std::vector<std::uint8_t> fake = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD9, 0x00, 0x00};
  EXPECT_FALSE(jpeg_reaches_eoi(fake));
  fake.insert(fake.end(), {0xFF, 0xD9});
  EXPECT_TRUE(jpeg_reaches_eoi(fake));
}

TEST(ImageCodec, PngEncodingKeepsEveryPixelAndItsAlpha) {
  auto codec = make_gdk_pixbuf_codec();
  auto decoded = codec->decode_bgra(fixture("alpha.png"), ImageKind::Png, kCap);
  ASSERT_TRUE(decoded.is_ok());
  auto png = codec->encode_png(decoded.value());
  ASSERT_TRUE(png.is_ok());
  auto again = codec->decode_bgra(png.value(), ImageKind::Png, kCap);
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(again.value().bgra, decoded.value().bgra);
  EXPECT_TRUE(codec->encode_png(DecodedImage{{1, 2, 3}, 1, 1}).is_err());
}

}  // namespace
}  // namespace sorvane::platform
