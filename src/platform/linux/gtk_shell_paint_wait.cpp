// A popup (the capsule) changes what the screen shows of it only once its page has painted.
//
// GTK paints a window the moment it is mapped or resized, but the page's frame comes later: a
// hidden web view renders nothing, so on a show GTK draws what the view last had (the look from
// before the hide, at its old size) or, when it has nothing, the window's own grey background;
// on a resize the X server clears the window and GTK draws the view's old frame at the old size
// until the page has rendered at the new one. Without a compositor each of those frames reaches
// the screen.
//
// So a popup is shown mapped but with an empty bounding shape (mapped, the view renders; shaped
// away, nothing of it is on the screen), and a resized one keeps its old look on the screen in a
// window of its own just above it, while the page is asked, through the web view, for two
// animation frames once its viewport has the window's new size: the first is painted at that size
// by the time the second begins. Then the window's look as GTK now draws it becomes its X
// background for one exposure, and the shape goes (and the old look with it) under a server grab,
// so the X server itself paints the new look in the same step that puts the window on the screen.
// A page that paints nothing within the limit still gets its window shown, and a log line says so.
//
// Main thread only.
#include "platform/linux/gtk_shell_impl.hpp"

#include <algorithm>

#include <X11/extensions/shape.h>
#include <cairo-xlib.h>

namespace sorvane::platform::linux_backend {

namespace {

constexpr auto kPaintLimit = std::chrono::milliseconds(2000);

// Resolves true once a frame has been painted at the viewport size asked for, false when the
// limit passes first.
constexpr char kPaintedBody[] = R"JS(
const until = performance.now() + limit;
return await new Promise((done) => {
  const frame = () => {
    if (innerWidth === width && innerHeight === height) requestAnimationFrame(() => done(true));
    else if (performance.now() > until) done(false);
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
});
)JS";

struct PageQuestion {
  GtkShell::Impl* impl;
  std::string label;
  unsigned generation;
  GCancellable* asking;
};

GdkWindow* x11_window(WindowRec& w) {
  GdkWindow* g = w.window ? gdk_of(w) : nullptr;
  return g && GDK_IS_X11_WINDOW(g) ? g : nullptr;
}

Display* xdisplay(GdkWindow* g) {
  return GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g));
}

void set_bounding_shape(GdkWindow* g, const XRectangle* rect) {
  XShapeCombineRectangles(xdisplay(g), GDK_WINDOW_XID(g), ShapeBounding, 0, 0, const_cast<XRectangle*>(rect),
                          rect ? 1 : 0, ShapeSet, Unsorted);
}

void clear_bounding_shape(GdkWindow* g) {
  XShapeCombineMask(xdisplay(g), GDK_WINDOW_XID(g), ShapeBounding, 0, 0, None, ShapeSet);
}

// The size the popup is asked to have, in logical pixels.
std::pair<int, int> requested_size(WindowRec& w) {
  int width = -1, height = -1;
  gtk_widget_get_size_request(w.window, &width, &height);
  return {width > 0 ? width : w.decl.width, height > 0 ? height : w.decl.height};
}

// The window as GTK draws it now, in a pixmap of the window's depth; 0 when GTK's layout is not
// at the window's size (a resize still to be laid out) and so cannot be drawn as it will show.
Pixmap draw_look(WindowRec& w, GdkWindow* g) {
  const int width = gdk_window_get_width(g), height = gdk_window_get_height(g);
  auto [asked_width, asked_height] = requested_size(w);
  if (width <= 0 || height <= 0 || gtk_widget_get_allocated_width(w.window) != width ||
      gtk_widget_get_allocated_height(w.window) != height || asked_width != width || asked_height != height) {
    return 0;
  }
  const int scale = gdk_window_get_scale_factor(g);
  Display* d = xdisplay(g);
  GdkVisual* visual = gdk_window_get_visual(g);
  Pixmap look =
      XCreatePixmap(d, GDK_WINDOW_XID(g), static_cast<unsigned>(width * scale), static_cast<unsigned>(height * scale),
                    static_cast<unsigned>(gdk_visual_get_depth(visual)));
  cairo_surface_t* surface =
      cairo_xlib_surface_create(d, look, GDK_VISUAL_XVISUAL(visual), width * scale, height * scale);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  gtk_widget_draw(w.window, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return look;
}

// A window just above the popup, at its place and size, that shows `look` (painted by the X
// server itself) and lets every click through to the popup.
::Window show_old_look(GdkWindow* g, Pixmap look) {
  Display* d = xdisplay(g);
  const ::Window xid = GDK_WINDOW_XID(g);
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, xid, &attrs) == 0) return 0;
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(d, xid, attrs.root, 0, 0, &x, &y, &child);
  XSetWindowAttributes set{};
  set.override_redirect = True;
  set.background_pixmap = look;
  set.colormap = attrs.colormap;
  set.border_pixel = 0;
  ::Window old_look = XCreateWindow(d, attrs.root, x, y, static_cast<unsigned>(attrs.width),
                                    static_cast<unsigned>(attrs.height), 0, attrs.depth, InputOutput, attrs.visual,
                                    CWOverrideRedirect | CWBackPixmap | CWColormap | CWBorderPixel, &set);
  XShapeCombineRectangles(d, old_look, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XWindowChanges above{};
  above.sibling = xid;
  above.stack_mode = Above;
  XConfigureWindow(d, old_look, CWSibling | CWStackMode, &above);
  XMapWindow(d, old_look);
  return old_look;
}

void release(PaintWait& wait) {
  if (wait.timer) g_source_remove(wait.timer);
  wait.timer = 0;
  if (wait.asking) {
    g_cancellable_cancel(wait.asking);
    g_object_unref(wait.asking);
    wait.asking = nullptr;
  }
}

// Puts the page's painted look on the screen: the X server paints it from the window's
// background in the same step that removes the shape and the old look, so no frame shows less.
void reveal(WindowRec& w) {
  PaintWait wait = std::move(*w.paint_wait);
  w.paint_wait.reset();
  release(wait);
  GdkWindow* g = x11_window(w);
  if (!g) return;
  GdkDisplay* gd = gdk_window_get_display(g);
  Display* d = xdisplay(g);
  const ::Window xid = GDK_WINDOW_XID(g);
  gdk_x11_display_error_trap_push(gd);
  Pixmap look = draw_look(w, g);
  gdk_x11_display_grab(gd);
  if (look) XSetWindowBackgroundPixmap(d, xid, look);
  clear_bounding_shape(g);
  if (wait.old_look) XDestroyWindow(d, wait.old_look);
  // Only that one exposure is painted from it: a later one (a resize, a window moved away) would
  // show it stale or tiled.
  if (look) XSetWindowBackgroundPixmap(d, xid, None);
  gdk_x11_display_ungrab(gd);
  if (look) XFreePixmap(d, look);
  XFlush(d);
  gdk_x11_display_error_trap_pop_ignored(gd);
}

void log_no_frame(const WindowRec& w) {
  forensic::forensic_tagged(
      "window", fmt::format("'{}': its page painted no frame at {}x{} within {} ms — shown as it is", w.decl.label,
                            w.paint_wait->width, w.paint_wait->height, kPaintLimit.count()));
}

gboolean on_paint_deadline(gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (!w->paint_wait) return G_SOURCE_REMOVE;
  w->paint_wait->timer = 0;
  log_no_frame(*w);
  reveal(*w);
  return G_SOURCE_REMOVE;
}

void on_page_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageQuestion> question(static_cast<PageQuestion*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool cancelled = g_cancellable_is_cancelled(question->asking);
  g_object_unref(question->asking);
  const bool painted = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  std::string failure = error ? error->message : "";
  if (error) g_error_free(error);
  if (cancelled) return;
  WindowRec* w = question->impl->find(question->label);
  if (!w || !w->paint_wait || w->paint_wait->generation != question->generation) return;
  if (!failure.empty()) {
    forensic::forensic_tagged(
        "window",
        fmt::format("'{}': asking its page for a painted frame FAILED ({}) — shown as it is", w->decl.label, failure));
  } else if (!painted) {
    log_no_frame(*w);
  }
  reveal(*w);
}

// Asks the page (again) for a frame at the wait's size; an answer to an earlier question no
// longer counts.
void ask_page(WindowRec& w) {
  PaintWait& wait = *w.paint_wait;
  if (wait.asking) {
    g_cancellable_cancel(wait.asking);
    g_object_unref(wait.asking);
  }
  wait.asking = g_cancellable_new();
  wait.generation = ++w.paint_generation;
  const gint64 left_ms = std::max<gint64>(0, (wait.deadline_us - g_get_monotonic_time()) / 1000);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "width", "i", wait.width);
  g_variant_dict_insert(&args, "height", "i", wait.height);
  g_variant_dict_insert(&args, "limit", "i", static_cast<gint32>(left_ms));
  auto* question = new PageQuestion{w.impl, w.decl.label, wait.generation, G_CANCELLABLE(g_object_ref(wait.asking))};
  webkit_web_view_call_async_javascript_function(w.view, kPaintedBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 wait.asking, on_page_answer, question);
}

void begin_wait(WindowRec& w, int width, int height, ::Window old_look) {
  PaintWait wait;
  wait.deadline_us =
      g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(kPaintLimit).count();
  wait.width = width;
  wait.height = height;
  wait.old_look = old_look;
  wait.timer = g_timeout_add(static_cast<guint>(kPaintLimit.count()), on_paint_deadline, &w);
  w.paint_wait = std::move(wait);
  ask_page(w);
}

void apply_size(WindowRec& w, int width, int height) {
  gtk_widget_set_size_request(w.window, width, height);
  gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

}  // namespace

bool shape_hides_all(Display* display, ::Window xid) {
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(display, &event_base, &error_base)) return false;
  Bool bounding = False, clip = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  if (!XShapeQueryExtents(display, xid, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch)) return false;
  return bounding && (bw == 0 || bh == 0);
}

void show_when_painted(WindowRec& w) {
  GdkWindow* g = x11_window(w);
  if (!g || !w.view || gtk_widget_get_visible(w.window)) {
    gtk_widget_show(w.window);
    return;
  }
  set_bounding_shape(g, nullptr);
  auto [width, height] = requested_size(w);
  gtk_widget_show(w.window);
  begin_wait(w, width, height, 0);
}

void resize_when_painted(WindowRec& w, int width, int height) {
  GdkWindow* g = x11_window(w);
  if (w.paint_wait) {
    // The look already waited for is overtaken: the page is asked again for the new size.
    apply_size(w, width, height);
    w.paint_wait->width = width;
    w.paint_wait->height = height;
    ask_page(w);
    return;
  }
  if (!g || !w.view || !gtk_widget_get_mapped(w.window) ||
      (gdk_window_get_width(g) == width && gdk_window_get_height(g) == height)) {
    apply_size(w, width, height);
    return;
  }
  GdkDisplay* gd = gdk_window_get_display(g);
  gdk_x11_display_error_trap_push(gd);
  ::Window old_look = 0;
  if (Pixmap look = draw_look(w, g)) {
    old_look = show_old_look(g, look);
    XFreePixmap(xdisplay(g), look);
  }
  if (old_look) {
    // Whatever GTK draws at the new size stays off the screen until the page has painted there.
    const int scale = gdk_window_get_scale_factor(g);
    XRectangle shown{0, 0, static_cast<unsigned short>(gdk_window_get_width(g) * scale),
                     static_cast<unsigned short>(gdk_window_get_height(g) * scale)};
    set_bounding_shape(g, &shown);
  }
  XFlush(xdisplay(g));
  gdk_x11_display_error_trap_pop_ignored(gd);
  apply_size(w, width, height);
  if (old_look) begin_wait(w, width, height, old_look);
}

void drop_paint_wait(WindowRec& w) {
  if (!w.paint_wait) return;
  PaintWait wait = std::move(*w.paint_wait);
  w.paint_wait.reset();
  release(wait);
  // A window being destroyed has no native window left, but its old look must still go.
  GdkWindow* g = x11_window(w);
  GdkDisplay* gd = g ? gdk_window_get_display(g) : gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd)) return;
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  gdk_x11_display_error_trap_push(gd);
  if (wait.old_look) XDestroyWindow(d, wait.old_look);
  if (g) clear_bounding_shape(g);
  XFlush(d);
  gdk_x11_display_error_trap_pop_ignored(gd);
}

void move_window(WindowRec& w, int x, int y) {
  GdkWindow* g = x11_window(w);
  if (!g || !w.paint_wait || !w.paint_wait->old_look) {
    gtk_window_move(GTK_WINDOW(w.window), x, y);
    return;
  }
  // The old look moves with the window, in one step for every other client.
  GdkDisplay* gd = gdk_window_get_display(g);
  const int scale = gdk_window_get_scale_factor(g);
  gdk_x11_display_error_trap_push(gd);
  gdk_x11_display_grab(gd);
  gtk_window_move(GTK_WINDOW(w.window), x, y);
  XMoveWindow(xdisplay(g), w.paint_wait->old_look, x * scale, y * scale);
  gdk_x11_display_ungrab(gd);
  XFlush(xdisplay(g));
  gdk_x11_display_error_trap_pop_ignored(gd);
}

}  // namespace sorvane::platform::linux_backend
