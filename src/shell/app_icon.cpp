#include "shell/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace sorvane::shell {
namespace {

// Signed distance to a rounded box centred at (cx, cy), half sizes (hx, hy), corner radius r.
float rounded_box(float x, float y, float cx, float cy, float hx, float hy, float r) {
  float qx = std::fabs(x - cx) - hx + r;
  float qy = std::fabs(y - cy) - hy + r;
  float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - r;
}

// In a 32 x 32 design space: is the point on the white microphone?
bool on_mic(float x, float y) {
  if (rounded_box(x, y, 16, 12.5f, 3.2f, 6.0f, 3.2f) <= 0) return true;  // the head
  float d = std::hypot(x - 16, y - 14.5f);                                // the cradle: lower half ring
  if (y >= 14.5f && std::fabs(d - 7.0f) <= 1.1f) return true;
  if (std::fabs(x - 16) <= 1.1f && y >= 21.0f && y <= 25.0f) return true;  // the stem
  return std::fabs(y - 25.0f) <= 1.1f && std::fabs(x - 16) <= 4.0f;       // the foot
}

}  // namespace

platform::Image draw_app_icon(std::uint32_t size) {
  platform::Image img;
  img.width = size;
  img.height = size;
  img.rgba.assign(std::size_t{size} * size * 4, 0);
  constexpr int kSub = 4;
  const float scale = 32.0f / static_cast<float>(size);
  for (std::uint32_t r = 0; r < size; ++r) {
    for (std::uint32_t c = 0; c < size; ++c) {
      int box = 0, white = 0;
      for (int j = 0; j < kSub; ++j) {
        for (int i = 0; i < kSub; ++i) {
          float x = (static_cast<float>(c) + (i + 0.5f) / kSub) * scale;
          float y = (static_cast<float>(r) + (j + 0.5f) / kSub) * scale;
          if (rounded_box(x, y, 16, 16, 15.5f, 15.5f, 7.0f) > 0) continue;
          ++box;
          if (on_mic(x, y)) ++white;
        }
      }
      if (box == 0) continue;
      // Brand #4f46e5 blended with white by the share of samples on the microphone.
      float w = static_cast<float>(white) / static_cast<float>(box);
      auto* px = &img.rgba[(std::size_t{r} * size + c) * 4];
      px[0] = static_cast<std::uint8_t>(std::lround(0x4f + (255 - 0x4f) * w));
      px[1] = static_cast<std::uint8_t>(std::lround(0x46 + (255 - 0x46) * w));
      px[2] = static_cast<std::uint8_t>(std::lround(0xe5 + (255 - 0xe5) * w));
      px[3] = static_cast<std::uint8_t>(std::lround(255.0f * static_cast<float>(box) / (kSub * kSub)));
    }
  }
  return img;
}

std::vector<platform::Image> app_icons() { return {draw_app_icon(64), draw_app_icon(32)}; }

}  // namespace sorvane::shell
