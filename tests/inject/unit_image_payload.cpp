// Picture payloads: the strict base64 and media-type checks, decoding under the pixel cap, the
// DIB flattened on white, and the clipboard entries of each kind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inject/image_payload.hpp"
#include "platform/linux/image_codec_linux.hpp"
#include "socket/row_pictures.hpp"
#include "support/sim_desktop.hpp"
#include "support/test_env.hpp"

namespace sorvane::inject {
namespace {

using platform::ImageKind;

// Reads a file from the image fixture folder under the source tree, returning its raw bytes in a
// string.
std::string fixture(const std::string& name) {
  return testing::read_all(testing::source_dir() / "tests/fixtures/images" / name);
}
// The same fixture encoded as base64 text, which is the form a picture payload arrives in.
std::string b64_fixture(const std::string& name) {
  return socket::base64_encode(fixture(name));
}

// Runs each test on a simulated desktop with the gdk-pixbuf codec plugged in, so decoding goes
// through that codec while formats and windows come from the simulation. sim_ is declared before
// scoped_, so it already exists when the constructor's initializer calls desktop().
class ImagePayload : public ::testing::Test {
 protected:
  ImagePayload() : scoped_(desktop()) {}
  platform::Desktop desktop() {
    auto d = sim_->desktop();
    d.images = platform::make_gdk_pixbuf_codec();
    return d;
  }
  std::shared_ptr<testing::SimDesktop> sim_ = testing::SimDesktop::create();
  testing::ScopedDesktop scoped_;
};

// Turns one build attempt into a single string: the display text of the error, or "(accepted)"
// when entries were built. This lets a table of inputs be compared against expected messages.
std::string error_text(std::string_view b64, std::string_view mime) {
  auto r = build_image_clipboard_entries(b64, mime);
  return r.is_err() ? describe_image_payload_error(r.error()) : "(accepted)";
}

TEST(ImageB64, DecodesCanonicalTextOnly) {
  EXPECT_EQ(decode_image_b64("YWJj").value(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(decode_image_b64("YWI=").value(), (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(decode_image_b64("YQ==").value(), (std::vector<std::uint8_t>{'a'}));
  // The unused low bits of the last character are not examined.
  EXPECT_EQ(decode_image_b64("YR==").value(), (std::vector<std::uint8_t>{'a'}));

  // Each of these is refused: the empty string, lengths that are not a multiple of four, a line
  // break, spaces, '-' and '_', and padding anywhere but the last one or two characters.
  for (std::string_view bad : {"", "YWJ", "YWJjYQ", "YW\nJj", "YW-j", "YW_j",
                               "Y===", "====", "YQ=a", "Y=Jj", "YWJj ", "YWJjY Q=="}) {
    auto r = decode_image_b64(bad);
    ASSERT_TRUE(r.is_err()) << bad;
    EXPECT_EQ(describe_image_payload_error(r.error()), "image_b64 is not canonical base64") << bad;
  }
}

TEST(ImageB64, CapIsOnTheLengthOfTheText) {
  // From the message below, kMaxImageB64 is 5500000. A string of that many 'A's is valid base64
  // and decodes to 5500000 / 4 * 3 = 4125000 bytes.
  const std::string at_cap(kMaxImageB64, 'A');
  auto ok = decode_image_b64(at_cap);
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value().size(), kMaxImageB64 / 4 * 3);
  // Over the cap, the length is refused before the text is looked at.
  auto over = decode_image_b64(at_cap + "!");
  ASSERT_TRUE(over.is_err());
  EXPECT_EQ(describe_image_payload_error(over.error()),
            "image_b64 5500001 chars exceeds cap 5500000; rejected");
}

TEST_F(ImagePayload, MediaTypeMustBeExactAndAgreeWithTheBytes) {
  const std::string png = b64_fixture("alpha.png");
  // Matching is exact. A different case, the alias image/jpg, a parameter, a leading space or an
  // empty value are all refused, and the message quotes the value as it was given.
  for (std::string_view mime : {"image/PNG", "image/jpg", "image/png; x=1", "", " image/png"}) {
    EXPECT_EQ(error_text(png, mime), fmt::format("image_mime {} is not png/jpeg/webp", mime));
  }
  // A supported type that disagrees with the detected signature is refused, and the message names
  // both the claimed and the detected type.
  EXPECT_EQ(error_text(b64_fixture("photo.jpg"), "image/png"),
            "image_mime says image/png but the bytes are image/jpeg");
  EXPECT_EQ(error_text(png, "image/webp"),
            "image_mime says image/webp but the bytes are image/png");
  // Valid base64 whose bytes match no signature passes the media-type check and then fails at
  // decoding.
  EXPECT_EQ(error_text(socket::base64_encode("not a picture at all"), "image/png"),
            "image decode failed: payload matches no supported image signature");
  // The media type is judged before the text.
  EXPECT_EQ(error_text("%%%", "image/gif"), "image_mime image/gif is not png/jpeg/webp");
}

TEST_F(ImagePayload, PngIsOfferedAsItselfAndAsADibFlattenedOnWhite) {
  const std::string png = fixture("alpha.png");
  // A PNG gives exactly two entries in a fixed order: the original bytes unchanged under the png
  // format, then a DIB.
  auto entries = build_image_clipboard_entries(socket::base64_encode(png), "image/png");
  ASSERT_TRUE(entries.is_ok());
  ASSERT_EQ(entries.value().size(), 2u);
  EXPECT_EQ(entries.value()[0].format, sim_->formats.png);
  EXPECT_EQ(entries.value()[0].bytes, std::vector<std::uint8_t>(png.begin(), png.end()));
  EXPECT_EQ(entries.value()[1].format, sim_->formats.dib);

  // 2×2: top row opaque red and fully transparent green; bottom row blue at alpha 128 and an
  // opaque (10,20,30).
  const std::vector<std::uint8_t> dib = {
      40,   0,    0,   0,   2,    0,    0,   0,   2, 0, 0, 0, 1, 0, 32, 0,
      0,    0,    0,   0,   16,   0,    0,   0,                             //
      0x13, 0x0B, 0,   0,   0x13, 0x0B, 0,   0,   0, 0, 0, 0, 0, 0, 0,  0,  //
      255,  127,  127, 255, 30,   20,   10,  255,                           // bottom row first
      0,    0,    255, 255, 255,  255,  255, 255  // the transparent pixel turns white
  };
  // The whole DIB, header included, must equal the hand-built table byte for byte.
  EXPECT_EQ(entries.value()[1].bytes, dib);
}

TEST_F(ImagePayload, JpegAndWebpAreOfferedAsADibOnly) {
  for (auto [name, mime] : {std::pair{"photo.jpg", "image/jpeg"}, {"pic.webp", "image/webp"}}) {
    auto entries = build_image_clipboard_entries(b64_fixture(name), mime);
    ASSERT_TRUE(entries.is_ok()) << name;
    // Only PNG keeps its own bytes. The other kinds produce a single DIB entry.
    ASSERT_EQ(entries.value().size(), 1u) << name;
    EXPECT_EQ(entries.value()[0].format, sim_->formats.dib) << name;
  }
}

TEST_F(ImagePayload, CutOffPictureIsRefusedAsADecodeFailure) {
  std::string jpeg = fixture("photo.jpg");
  // Cutting off the last 20 bytes truncates the JPEG. The codec's own error text is carried inside
  // the decode-failure message.
  jpeg.resize(jpeg.size() - 20);
  EXPECT_EQ(error_text(socket::base64_encode(jpeg), "image/jpeg"),
            "image decode failed: gdk-pixbuf decoder (unsupported or corrupt payload): "
            "hr=0x00000000");
}

TEST_F(ImagePayload, PixelCapAcceptsExactly8000By8000AndRefuses8000By8001) {
  // The cap is 8000 × 8000 = 64000000 pixels. One extra row gives 8000 × 8001 = 64008000, which is
  // 8000 over the cap and is refused.
  EXPECT_EQ(error_text(b64_fixture("huge_8000x8001.png"), "image/png"),
            "decoded image is 8000x8001 (64008000 px) exceeds cap 64000000 px; rejected");
  const std::string at_cap = fixture("cap_8000x8000.png");
  // The picture exactly at the cap is decoded directly with wic_decode_bgra, and the test checks
  // that it succeeds at full size.
  auto decoded = wic_decode_bgra(
      std::span(reinterpret_cast<const std::uint8_t*>(at_cap.data()), at_cap.size()),
      ImageKind::Png);
  ASSERT_TRUE(decoded.is_ok());
  EXPECT_EQ(decoded.value().width, 8000u);
  EXPECT_EQ(decoded.value().height, 8000u);
}

TEST(ImagePayloadErrors, DisplayTexts) {
  ImagePayloadError degenerate{ImagePayloadError::Kind::DecodeFailed};
  degenerate.message = "degenerate size 0x5";
  EXPECT_EQ(describe_image_payload_error(degenerate), "image decode failed: degenerate size 0x5");

  // A codec stub whose decode always returns a Degenerate error. It shows how wic_decode_bgra
  // turns a codec error into an ImagePayloadError. encode_png only returns a default error and
  // plays no part in this check.
  struct ZeroCodec final : platform::ImageCodec {
    util::Result<platform::DecodedImage, platform::ImageError> decode_bgra(
        std::span<const std::uint8_t>, ImageKind, std::uint64_t) override {
      return util::Err{platform::ImageError{platform::ImageError::Kind::Degenerate, {}, 0, 0, 5}};
    }
    util::Result<std::vector<std::uint8_t>, platform::ImageError> encode_png(
        const platform::DecodedImage&) override {
      return util::Err{platform::ImageError{}};
    }
  } zero;
  auto r = wic_decode_bgra(zero, {}, ImageKind::Png);
  ASSERT_TRUE(r.is_err());
  // The converted error must equal the DecodeFailed error built above, including its message.
  EXPECT_EQ(r.error(), degenerate);
}

}  // namespace
}  // namespace sorvane::inject
