// What the screen shows at one window's place, frame after frame, as fast as an X client can read
// it back: a thread with a connection of its own puts a backdrop under every window (a window of its
// own, painted by the X server with a check pattern of two colours no page uses), watches the root
// for the window titled `title` to be mapped, and from each map until the window is unmapped reads
// the screen from the window's top-left corner, as wide as the window and `reach` pixels down (or the
// window's height when that is more), again and again. A frame is cut above the rows at its bottom
// that show only the backdrop, so it holds what the screen shows there, whatever window drew it.
// Each distinct frame goes to `judge`, which answers an empty text when the frame is acceptable, else
// why not; a frame that shows only the backdrop (nothing reached the screen yet) is not judged. Test
// thread for the public members; `judge` runs on the watcher's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::testing {

class ScreenFrames {
 public:
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;  // on the screen; height 0: only the backdrop
    std::vector<std::uint32_t> pixels;        // 0xRRGGBB, rows from the top
    std::uint32_t at(int px, int py) const { return pixels[static_cast<std::size_t>(py) * width + px]; }
  };
  // Empty when `frame` is acceptable, else the reason.
  using Judge = std::function<std::string(const Frame& frame)>;

  struct Show {
    std::size_t frames = 0;                     // distinct frames read, the backdrop-only ones included
    std::size_t judged_ok = 0;                  // frames the judge accepted
    std::vector<std::string> faults;            // "<ms after the map>: <reason>", one per refused frame
    std::vector<std::pair<int, int>> sizes_ok;  // the sizes of the accepted frames, in order
    // Whether an accepted frame differed from the first accepted one.
    bool changed = false;
    bool ended = false;  // the window was unmapped
  };

  // Refused frames are written as PPM pictures into `pictures` (created when needed).
  ScreenFrames(std::string title, int reach, Judge judge, std::filesystem::path pictures);
  ~ScreenFrames();
  ScreenFrames(const ScreenFrames&) = delete;
  ScreenFrames& operator=(const ScreenFrames&) = delete;

  // Whether the thread is up, its backdrop mapped and the root watched.
  bool ready() const;
  // A copy of every show so far, the first map first.
  std::vector<Show> shows() const;
  // Whether the pixel is one of the backdrop's two colours.
  static bool backdrop_colour(std::uint32_t pixel);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sorvane::testing
