// The program's icon, drawn at run time: the corners stay clear, the body has the brand colour,
// the microphone is white, and the windows get a big and a small size.
#include <gtest/gtest.h>

#include "shell/app_icon.hpp"
#include "shell/context.hpp"

namespace sorvane::shell {
namespace {

std::array<std::uint8_t, 4> pixel(const platform::Image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.rgba[(std::size_t{y} * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(AppIcon, ClearCornersBrandBodyWhiteMicrophone) {
  for (std::uint32_t size : {16u, 32u, 64u, 256u}) {
    auto img = draw_app_icon(size);
    ASSERT_EQ(img.rgba.size(), std::size_t{size} * size * 4);
    EXPECT_EQ(pixel(img, 0, 0)[3], 0) << size;
    EXPECT_EQ(pixel(img, size - 1, size - 1)[3], 0) << size;
    auto body = pixel(img, size / 8, size / 2);
    EXPECT_EQ(body, (std::array<std::uint8_t, 4>{0x4f, 0x46, 0xe5, 255})) << size;
    auto mic = pixel(img, size / 2, size * 12 / 32);
    EXPECT_EQ(mic, (std::array<std::uint8_t, 4>{255, 255, 255, 255})) << size;
  }
}

TEST(AppIcon, TheContextCarriesTheBigAndTheSmallSize) {
  auto ctx = make_context();
  ASSERT_TRUE(ctx.default_window_icon);
  ASSERT_EQ(ctx.default_window_icon->size(), 2u);
  EXPECT_EQ(ctx.default_window_icon->at(0).width, 64u);
  EXPECT_EQ(ctx.default_window_icon->at(1).width, 32u);
}

}  // namespace
}  // namespace sorvane::shell
