/*
 * Records what the screen shows at one window's place, frame after frame, from a thread with its
 * own X connection. The constructor installs an Xlib error handler that ignores every error, then
 * starts the thread on `State::run`. `run` puts a check-patterned backdrop under all windows and
 * waits for a window with the wanted title to be mapped. For each such map, `watch` adds a `Show`
 * and keeps calling `read` until the window is unmapped, destroyed or can no longer be read.
 * `shows` and the picture count are shared under `mu`. The destructor sets `stop`, joins the
 * thread, and then puts back the earlier error handler.
 */
#include "support/x11_screen_frames.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace sorvane::testing {

namespace {

// The backdrop's two colours in 0xRRGGBB form. `read` trims a frame by comparing its pixels with
// these, and `backdrop_colour` does the same comparison for the tests.
constexpr std::uint32_t kCheckA = 0xff00ff;
constexpr std::uint32_t kCheckB = 0x00ff00;
// Side of one check square in pixels. The tile painted in `run` is 2*kCheck pixels square.
constexpr int kCheck = 8;
// Limit on refused-frame pictures for one ScreenFrames, counted over all of its shows together.
constexpr int kMostPictures = 24;

// Colour the backdrop shows at screen point (x, y). The backdrop window sits at the root's origin,
// so the tile lines up with screen coordinates and its top-left square is kCheckB. For example,
// (0,0) and (8,8) give kCheckB, while (8,0) and (0,8) give kCheckA.
std::uint32_t backdrop_at(int x, int y) {
  return ((x / kCheck) % 2 == (y / kCheck) % 2) ? kCheckB : kCheckA;
}

// Returns an empty text when the window has no name or XFetchName fails; in that case the name
// buffer is not freed.
std::string title_of(Display* d, ::Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// Writes a binary PPM, taking each pixel's three low bytes as red, green and blue. If the file
// cannot be opened, nothing is written and no error is reported.
void write_ppm(const std::filesystem::path& path, const ScreenFrames::Frame& f) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  std::fprintf(out, "P6\n%d %d\n255\n", f.width, f.height);
  for (std::uint32_t p : f.pixels) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
    std::fwrite(rgb, 1, 3, out);
  }
  std::fclose(out);
}

// Two frames are the same only when position, size and every pixel match. `watch` uses this to
// skip reads that repeat the previous frame.
bool same(const ScreenFrames::Frame& a, const ScreenFrames::Frame& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

}  // namespace

// State shared by the owning object and the watcher thread; each holds a shared_ptr to it. `stop`
// and `ready` are atomics, while `shows` and `pictures_written` are changed only under `mu`. The
// screen size is written by the thread before `ready` is set and is read only on that thread.
struct ScreenFrames::State {
  std::string title;
  Judge judge;
  std::filesystem::path pictures;
  mutable std::mutex mu;
  std::vector<Show> shows;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  int pictures_written = 0;
  int reach = 0;
  int screen_width = 0, screen_height = 0;
  std::thread thread;
  // Error handler that was in place before the constructor; the destructor restores it.
  XErrorHandler before = nullptr;

  void run();
  void watch(Display* d, ::Window root, ::Window window);
  // Reads the window's area from the screen; nothing once the window is no longer shown.
  std::optional<Frame> read(Display* d, ::Window root, ::Window window);
};

bool ScreenFrames::backdrop_colour(std::uint32_t pixel) {
  return pixel == kCheckA || pixel == kCheckB;
}

// Returns nullopt when the window is not viewable or its position cannot be translated, and
// `watch` then ends the show. Returns an empty Frame (width 0) when the window is partly off the
// screen or the image read fails; `watch` skips that read without counting it.
std::optional<ScreenFrames::Frame> ScreenFrames::State::read(Display* d, ::Window root, ::Window window) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, window, &attrs) == 0 || attrs.map_state != IsViewable) return std::nullopt;
  Frame f;
  ::Window child = 0;
  if (!XTranslateCoordinates(d, window, root, 0, 0, &f.x, &f.y, &child)) return std::nullopt;
  f.width = attrs.width;
  // Reads `reach` rows, or the window's height when that is more, cut at the screen's bottom edge.
  // Example: on a 1080-row screen with height 100 and reach 300, y=900 gives min(300,180)=180
  // rows, which is fine. y=1000 gives 80 rows, fewer than 100, so the test below returns an empty
  // frame.
  f.height = std::min(std::max(attrs.height, reach), screen_height - f.y);
  // Only a window wholly on the screen can be read back in one piece.
  if (f.x < 0 || f.y < 0 || f.x + f.width > screen_width || f.height < attrs.height) return Frame{};
  XImage* image =
      XGetImage(d, root, f.x, f.y, static_cast<unsigned>(f.width), static_cast<unsigned>(f.height), AllPlanes, ZPixmap);
  if (image == nullptr) return Frame{};
  f.pixels.resize(static_cast<std::size_t>(f.width) * f.height);
  for (int y = 0; y < f.height; ++y) {
    auto* row = f.pixels.data() + static_cast<std::size_t>(y) * f.width;
    // Fast path for 32-bit pixels in least-significant-byte-first order: the row is copied whole
    // and the top byte is masked off. Every other layout goes through XGetPixel one pixel at a
    // time.
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
      std::memcpy(row, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(f.width) * 4);
      for (int x = 0; x < f.width; ++x) row[x] &= 0xffffff;
    } else {
      for (int x = 0; x < f.width; ++x) row[x] = static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xffffff;
    }
  }
  XDestroyImage(image);
  // Cut above the rows at the bottom that show only the backdrop.
  int shown = f.height;
  // Walks up from the bottom row and stops at the first row that has any pixel differing from
  // backdrop_at at its screen position. When every row is backdrop, the height becomes 0, which
  // means nothing had reached the screen yet.
  for (; shown > 0; --shown) {
    bool backdrop = true;
    for (int x = 0; x < f.width && backdrop; ++x)
      backdrop = f.at(x, shown - 1) == backdrop_at(f.x + x, f.y + shown - 1);
    if (!backdrop) break;
  }
  f.height = shown;
  f.pixels.resize(static_cast<std::size_t>(f.width) * f.height);
  return f;
}

// Runs on the watcher thread for one map and blocks `run` until the show ends. The index is fixed
// at the start so this show's entry is always updated. Fault times are measured from `mapped`.
void ScreenFrames::State::watch(Display* d, ::Window root, ::Window window) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mu);
    shows.emplace_back();
    index = shows.size() - 1;
  }
  const auto mapped = std::chrono::steady_clock::now();
  Frame last, first_ok;
  bool have_first = false;
  // Reads frames back to back with no sleep until stop, unmap, destroy, or an unreadable window.
  // Every event read here that is not about this window's end is consumed and dropped.
  while (!stop) {
    // Events after the unmap stay queued: a map that follows at once is the next show.
    bool unmapped = false;
    while (!unmapped && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      unmapped = (e.type == UnmapNotify && e.xunmap.window == window) ||
                 (e.type == DestroyNotify && e.xdestroywindow.window == window);
    }
    std::optional<Frame> frame = unmapped ? std::nullopt : read(d, root, window);
    if (!frame) break;
    // Off-screen or failed reads (width 0) and repeats of the previous frame are neither counted
    // nor judged. `continue` goes back to the stop test.
    if (frame->width == 0 || same(*frame, last)) continue;
    last = *frame;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mapped);
    // The judge runs outside the lock and on this thread. Backdrop-only frames are not passed to
    // it.
    std::string fault = frame->height == 0 ? std::string() : judge(*frame);
    std::lock_guard lock(mu);
    Show& show = shows[index];
    ++show.frames;
    // Backdrop-only frames add to `frames` and to nothing else.
    if (frame->height == 0) continue;
    if (!fault.empty()) {
      show.faults.push_back(std::to_string(ms.count()) + " ms: " + fault);
      // Picture files are named show<n>-<ms>ms.ppm, where n counts from 1. Once kMostPictures have
      // been written, refused frames are still recorded in `faults` but no picture is saved.
      if (pictures_written < kMostPictures) {
        std::error_code ec;
        std::filesystem::create_directories(pictures, ec);
        write_ppm(pictures / ("show" + std::to_string(index + 1) + "-" + std::to_string(ms.count()) + "ms.ppm"),
                  *frame);
        ++pictures_written;
      }
      continue;
    }
    ++show.judged_ok;
    show.sizes_ok.emplace_back(frame->width, frame->height);
    if (!have_first) {
      first_ok = *frame;
      have_first = true;
    } else if (!same(*frame, first_ok)) {
      show.changed = true;
    }
  }
  std::lock_guard lock(mu);
  // Set however the loop ended: unmap, destroy, unreadable window, or stop.
  shows[index].ended = true;
}

// Returns at once when no display can be opened, and `ready` then stays false. The tile is filled
// with kCheckA, then kCheckB is painted in its top-left and bottom-right squares, which matches
// backdrop_at. The backdrop is override-redirect, so the window manager leaves it alone. The
// pixmap can be freed after the window is created because the server keeps its own reference as
// the background.
void ScreenFrames::State::run() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  const int screen = DefaultScreen(d);
  const ::Window root = RootWindow(d, screen);
  screen_width = DisplayWidth(d, screen);
  screen_height = DisplayHeight(d, screen);
  Pixmap check = XCreatePixmap(d, root, 2 * kCheck, 2 * kCheck, static_cast<unsigned>(DefaultDepth(d, screen)));
  GC gc = XCreateGC(d, check, 0, nullptr);
  XSetForeground(d, gc, kCheckA);
  XFillRectangle(d, check, gc, 0, 0, 2 * kCheck, 2 * kCheck);
  XSetForeground(d, gc, kCheckB);
  XFillRectangle(d, check, gc, 0, 0, kCheck, kCheck);
  XFillRectangle(d, check, gc, kCheck, kCheck, kCheck, kCheck);
  XFreeGC(d, gc);
  XSetWindowAttributes set{};
  set.override_redirect = True;
  set.background_pixmap = check;
  ::Window backdrop = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                    static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect | CWBackPixmap, &set);
  XFreePixmap(d, check);
  // Under every window there is, and under every window mapped later.
  XMapWindow(d, backdrop);
  XLowerWindow(d, backdrop);
  // SubstructureNotifyMask on the root reports MapNotify for the root's children.
  XSelectInput(d, root, SubstructureNotifyMask);
  // The sync makes the backdrop mapped and the event selection active before `ready` tells the
  // test it may map its window.
  XSync(d, False);
  ready = true;
  // Drains queued events, then waits on the connection for at most 50 ms. So while no show is
  // running, `stop` is seen within about 50 ms.
  while (!stop) {
    while (XPending(d) > 0 && !stop) {
      XEvent e;
      XNextEvent(d, &e);
      // `watch` blocks here for the whole show, so maps of other windows during a show are
      // consumed by `watch`, not handled here.
      if (e.type == MapNotify && title_of(d, e.xmap.window) == title) watch(d, root, e.xmap.window);
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  XDestroyWindow(d, backdrop);
  XCloseDisplay(d);
}

// The error handler is process-wide Xlib state, so it is set before the thread starts sending
// requests. Returning 0 ignores the error. The thread's lambda holds its own copy of the
// shared_ptr.
ScreenFrames::ScreenFrames(std::string title, int reach, Judge judge, std::filesystem::path pictures)
    : state_(std::make_shared<State>()) {
  state_->title = std::move(title);
  state_->reach = reach;
  state_->judge = std::move(judge);
  state_->pictures = std::move(pictures);
  // A window that goes between two requests must not end the test process.
  state_->before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  state_->thread = std::thread([s = state_] { s->run(); });
}

// Joins before restoring the handler, so errors from the thread's last requests are still ignored.
// The thread sees `stop` after its current read or its current poll of up to 50 ms.
ScreenFrames::~ScreenFrames() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  XSetErrorHandler(state_->before);
}

bool ScreenFrames::ready() const {
  return state_->ready;
}

// Copies under the lock, so the caller gets a consistent snapshot while the thread keeps
// appending.
std::vector<ScreenFrames::Show> ScreenFrames::shows() const {
  std::lock_guard lock(state_->mu);
  return state_->shows;
}

}  // namespace sorvane::testing
