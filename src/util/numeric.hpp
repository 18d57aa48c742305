// Whole numbers from JSON doubles. A page sends window positions and sizes as any JSON number;
// converting a double outside the int range (1e300, infinity) or NaN to int is undefined, so every
// such value is rounded and clamped here first. Any thread.
#pragma once

#include <cmath>
#include <limits>

namespace sorvane::util {

// `v` rounded to the nearest whole number and clamped to [lo, hi]; NaN gives `fallback` (itself
// clamped).
inline int clamp_round_to_int(double v, int lo = std::numeric_limits<int>::min(),
                              int hi = std::numeric_limits<int>::max(), int fallback = 0) {
  auto clamp = [lo, hi](double x) {
    if (x <= static_cast<double>(lo)) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<int>(x);
  };
  if (std::isnan(v)) return clamp(static_cast<double>(fallback));
  return clamp(std::round(v));
}

}  // namespace sorvane::util
