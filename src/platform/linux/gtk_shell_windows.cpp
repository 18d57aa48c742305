// Window operations: showing, moving, sizing, focus, icons and the page a window shows; the move
// loop of our own for windows no window manager handles; and the native view and style read back
// from the X server. Each operation may be called from any thread: `request` and `query` run it on
// the main thread, where GTK is touched.
#include "platform/linux/gtk_shell_impl.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace sorvane::platform::linux_backend {

// Null until the widget is realized, so every caller checks the result before using it.
GdkWindow* gdk_of(WindowRec& w) { return gtk_widget_get_window(w.window); }

// Used as the timestamp for presenting a window and for starting a window-manager move; with no
// native window yet it falls back to GDK_CURRENT_TIME.
guint32 server_time(WindowRec& w) {
  GdkWindow* g = gdk_of(w);
  return g ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME;
}

void apply_input_shape(WindowRec& w) {
  // An empty region makes no point of the window take input, so every click goes through to what
  // lies below; a null region removes the input shape and the whole window takes input again. It
  // must be called again whenever `ignore_cursor` changes.
  if (w.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w.window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(w.window, nullptr);
  }
}

namespace {

// Only a drag started by `start_dragging` holds the seat grab, so the ungrab happens only when
// `dragging` was set; the flag is cleared first, so a second call does nothing.
void end_own_drag(WindowRec& w) {
  if (!w.dragging) return;
  w.dragging = false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
  if (seat) gdk_seat_ungrab(seat);
}

}  // namespace

gboolean on_drag_motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  // FALSE lets the motion reach the page's own handlers when no drag of ours is running.
  if (!w->dragging) return FALSE;
  // A release that came before the grab leaves no button down: the drag is over.
  if ((e->state & GDK_BUTTON1_MASK) == 0) {
    end_own_drag(*w);
    return TRUE;
  }
  // New position is the start position plus how far the pointer has moved: a window begun at (100,
  // 50) with the pointer at (120, 60), and the pointer now at (130, 75), moves to (110, 65).
  // `move_window` carries a popup's old look along.
  move_window(*w, w->drag_window_x + static_cast<int>(e->x_root) - w->drag_pointer_x,
             w->drag_window_y + static_cast<int>(e->y_root) - w->drag_pointer_y);
  return TRUE;
}

gboolean on_drag_release(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  if (!w->dragging) return FALSE;
  end_own_drag(*w);
  return TRUE;
}

// Another grab has taken the pointer, so ours is already gone and only the flag is cleared; FALSE
// lets other handlers see the event too.
gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->dragging = false;
  return FALSE;
}

ShellStatus GtkShell::show(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    // A popup goes through the paint wait so nothing stale or grey reaches the screen; other
    // windows are shown at once.
    if (w.decl.popup) {
      show_when_painted(w);
    } else {
      gtk_widget_show(w.window);
    }
    return util::ok();
  });
}

ShellStatus GtkShell::hide(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    // A look still waiting for its page goes with the window, in one step for every other client.
    GdkDisplay* gd = gtk_widget_get_display(w.window);
    // The grab is taken only when a paint wait exists, since only then is there an old look and a
    // bounding shape that `drop_paint_wait` removes alongside the unmap.
    const bool grab = w.paint_wait.has_value() && GDK_IS_X11_DISPLAY(gd);
    if (grab) gdk_x11_display_grab(gd);
    gtk_widget_hide(w.window);
    drop_paint_wait(w);
    if (grab) gdk_x11_display_ungrab(gd);
    // The unmap is processed by the server before the hide answers, so whoever reads the
    // window's map state next reads the state the hide left.
    if (GdkWindow* g = gdk_of(w); g && GDK_IS_X11_WINDOW(g)) {
      XSync(gdk_x11_display_get_xdisplay(gdk_window_get_display(g)), False);
    }
    return util::ok();
  });
}

ShellStatus GtkShell::unminimize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::set_focus(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    // A window set unfocusable with `set_focusable` or `apply_unactivatable_style` reports an
    // error instead of being presented.
    if (!gtk_window_get_accept_focus(GTK_WINDOW(w.window))) {
      return util::Err(fmt::format("window '{}' does not take the focus", w.decl.label));
    }
    gtk_window_present_with_time(GTK_WINDOW(w.window), server_time(w));
    return util::ok();
  });
}

ShellStatus GtkShell::minimize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::maximize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_maximize(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::unmaximize(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    gtk_window_unmaximize(GTK_WINDOW(w.window));
    return util::ok();
  });
}

ShellStatus GtkShell::set_position(const std::string& label, double x, double y) {
  return impl_->request(label, [x, y](WindowRec& w) -> ShellStatus {
    // Page numbers are doubles: rounded and clamped, so 1e300 or NaN never reaches an int.
    constexpr int kFar = 1 << 20;
    // Coordinates are logical pixels and are clamped to ±1048576 (2^20).
    move_window(w, util::clamp_round_to_int(x, -kFar, kFar), util::clamp_round_to_int(y, -kFar, kFar));
    return util::ok();
  });
}

ShellStatus GtkShell::set_size(const std::string& label, double width, double height) {
  return impl_->request(label, [width, height](WindowRec& w) -> ShellStatus {
    constexpr int kLargest = 1 << 15;
    // Both sides are clamped to [0, 32768]; a negative or zero side becomes 0 and is rejected
    // below.
    int wi = util::clamp_round_to_int(width, 0, kLargest), hi = util::clamp_round_to_int(height, 0, kLargest);
    if (wi <= 0 || hi <= 0) return util::Err(std::string("size must be positive"));
    // Popups keep their old look on the screen until the page has painted at the new size; other
    // windows are resized directly, without changing their size request.
    if (w.decl.popup) {
      resize_when_painted(w, wi, hi);
    } else {
      gtk_window_resize(GTK_WINDOW(w.window), wi, hi);
    }
    return util::ok();
  });
}

ShellStatus GtkShell::set_focusable(const std::string& label, bool focusable) {
  return impl_->request(label, [focusable](WindowRec& w) -> ShellStatus {
    // Both flags are set together, so the window neither takes focus when clicked nor when it is
    // mapped.
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focusable);
    return util::ok();
  });
}

ShellStatus GtkShell::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return impl_->request(label, [ignore](WindowRec& w) -> ShellStatus {
    w.ignore_cursor = ignore;
    apply_input_shape(w);
    return util::ok();
  });
}

// Fails unless button 1 is still down; the caller is expected to start a drag from a press that is
// still held.
ShellStatus GtkShell::start_dragging(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return util::Err(std::string("no pointer device"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (!w.decl.popup) {
      // Button 1 and the pointer's root position hand the move loop to the window manager.
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, server_time(w));
      return util::ok();
    }
    // The window manager ignores move requests for a window it does not manage: the window
    // follows the pointer through a grab of our own until the button is released.
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    GdkModifierType mask{};
    // Only the modifier mask is read here: a button already released means the drag would end at
    // once, so it is refused.
    gdk_device_get_state(pointer, g, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return util::Err(std::string("the pointer button is no longer down"));
    // Grabs every pointing device with owner_events FALSE, so all motion and the release reach
    // this window and the handlers above, wherever the pointer goes.
    GdkGrabStatus grabbed =
        gdk_seat_grab(seat, g, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr);
    if (grabbed != GDK_GRAB_SUCCESS) {
      return util::Err(fmt::format("pointer grab refused ({})", static_cast<int>(grabbed)));
    }
    // The window's position and the pointer's, both taken now, are the base each later motion
    // event adds its delta to.
    gtk_window_get_position(GTK_WINDOW(w.window), &w.drag_window_x, &w.drag_window_y);
    w.drag_pointer_x = x;
    w.drag_pointer_y = y;
    w.dragging = true;
    return util::ok();
  });
}

ShellStatus GtkShell::set_icon(const std::string& label, const Image& icon) {
  // Checked on the calling thread because a queued `request` never reports its failure: a 16x16
  // icon needs exactly 1024 bytes of RGBA.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return util::Err(std::string("icon has no usable pixels"));
  }
  return impl_->request(label, [icon](WindowRec& w) -> ShellStatus {
    // Pixels are read as 8-bit RGBA with alpha, width*4 bytes per row; the pixbuf keeps its own
    // reference to the bytes, so ours is dropped straight away.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return util::Err(std::string("icon could not be converted"));
    gtk_window_set_icon(GTK_WINDOW(w.window), pixbuf);
    g_object_unref(pixbuf);
    return util::ok();
  });
}

ShellStatus GtkShell::set_always_on_top(const std::string& label, bool on_top) {
  return impl_->request(label, [on_top](WindowRec& w) -> ShellStatus {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top);
    return util::ok();
  });
}

// Runs as a query so the caller learns how many icons were taken: of three icons where one is 0
// pixels wide, two are set and 2 is returned. With none usable, a null list is passed.
ShellResult<std::size_t> GtkShell::set_icons(const std::string& label, const std::vector<Image>& icons) {
  return impl_->query<std::size_t>(label, [icons](WindowRec& w) -> ShellResult<std::size_t> {
    GList* list = nullptr;
    std::size_t taken = 0;
    for (const auto& icon : icons) {
      if (icon.width == 0 || icon.height == 0 ||
          icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        continue;
      }
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      g_bytes_unref(bytes);
      if (!pixbuf) continue;
      list = g_list_append(list, pixbuf);
      ++taken;
    }
    gtk_window_set_icon_list(GTK_WINDOW(w.window), list);
    // The window holds its own references to the pixbufs, so the list and ours are freed.
    g_list_free_full(list, g_object_unref);
    return util::Ok(taken);
  });
}

ShellStatus GtkShell::close(const std::string& label) {
  Impl* impl = impl_.get();
  return impl_->request(label, [impl](WindowRec& w) -> ShellStatus {
    WindowEvent ev{WindowEventKind::CloseRequested};
    // The callback may set `close_prevented`; `w.window` is checked again because it runs user
    // code before the destroy.
    impl->window_event(w, ev);
    if (!ev.close_prevented && w.window) gtk_widget_destroy(w.window);
    return util::ok();
  });
}

ShellStatus GtkShell::navigate_page(const std::string& label, const std::string& page) {
  return impl_->request(label, [page](WindowRec& w) -> ShellStatus {
    // The page name is appended to the app scheme prefix as given.
    std::string uri = std::string(kAppPrefix) + page;
    webkit_web_view_load_uri(w.view, uri.c_str());
    return util::ok();
  });
}

// Reports GTK's visible flag, which a popup shown under an empty bounding shape already has;
// `native_view` reports what the screen actually shows.
ShellResult<bool> GtkShell::is_visible(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    return util::Ok(static_cast<bool>(gtk_widget_get_visible(w.window)));
  });
}

ShellResult<bool> GtkShell::is_minimized(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    GdkWindow* g = gdk_of(w);
    // False, not an error, when there is no native window yet.
    return util::Ok(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
}

ShellResult<bool> GtkShell::is_maximized(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    return util::Ok(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window))));
  });
}

ShellResult<bool> GtkShell::is_focused(const std::string& label) {
  return impl_->query<bool>(label, [](WindowRec& w) -> ShellResult<bool> {
    return util::Ok(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window))));
  });
}

ShellResult<PhysicalPosition> GtkShell::outer_position(const std::string& label) {
  return impl_->query<PhysicalPosition>(label, [](WindowRec& w) -> ShellResult<PhysicalPosition> {
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    GdkRectangle r{};
    // Frame extents include any window-manager decoration; logical values are turned into physical
    // ones by the integer scale, so at scale 2 a frame at x 100 reports 200.
    gdk_window_get_frame_extents(g, &r);
    int scale = gtk_widget_get_scale_factor(w.window);
    return util::Ok(PhysicalPosition{r.x * scale, r.y * scale});
  });
}

ShellResult<PhysicalSize> GtkShell::outer_size(const std::string& label) {
  return impl_->query<PhysicalSize>(label, [](WindowRec& w) -> ShellResult<PhysicalSize> {
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    GdkRectangle r{};
    gdk_window_get_frame_extents(g, &r);
    int scale = gtk_widget_get_scale_factor(w.window);
    // Negative sizes are clamped to 0 before the conversion to unsigned.
    return util::Ok(PhysicalSize{static_cast<std::uint32_t>(std::max(0, r.width * scale)),
                                 static_cast<std::uint32_t>(std::max(0, r.height * scale))});
  });
}

ShellResult<double> GtkShell::scale_factor(const std::string& label) {
  return impl_->query<double>(label, [](WindowRec& w) -> ShellResult<double> {
    return util::Ok(static_cast<double>(gtk_widget_get_scale_factor(w.window)));
  });
}

ShellResult<std::uint64_t> GtkShell::native_handle(const std::string& label) {
  return impl_->query<std::uint64_t>(label, [](WindowRec& w) -> ShellResult<std::uint64_t> {
    GdkWindow* g = gdk_of(w);
    if (!g || !GDK_IS_X11_WINDOW(g)) return util::Err(std::string("window has no X11 window"));
    return util::Ok(static_cast<std::uint64_t>(gdk_x11_window_get_xid(g)));
  });
}

namespace {

// Reads a window-valued or atom-valued property of `win` as a list of longs.
std::vector<long> read_long_property(Display* d, ::Window win, const char* name, Atom type) {
  // Empty when the atom has never been interned (only_if_exists is True), the property is missing
  // or of another type, or its format is not 32.
  std::vector<long> out;
  Atom prop = XInternAtom(d, name, True);
  if (prop == None) return out;
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most 64 items; Xlib returns format-32 data as an array of long, which is why it is
  // copied as longs.
  if (XGetWindowProperty(d, win, prop, 0, 64, False, type, &actual_type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

// Read from the X server rather than from GTK, so it reports what other clients see.
ShellResult<NativeView> GtkShell::native_view(const std::string& label) {
  return impl_->query<NativeView>(label, [](WindowRec& w) -> ShellResult<NativeView> {
    GdkWindow* g = gdk_of(w);
    if (!g || !GDK_IS_X11_WINDOW(g)) return util::Err(std::string("window has no X11 window"));
    GdkDisplay* gd = gdk_window_get_display(g);
    Display* d = gdk_x11_display_get_xdisplay(gd);
    ::Window xid = gdk_x11_window_get_xid(g);
    ::Window root = DefaultRootWindow(d);
    NativeView view;
    view.iconic = false;
    // Errors caused by a window that vanished meanwhile are swallowed; the fields then keep their
    // defaults.
    gdk_x11_display_error_trap_push(gd);
    XWindowAttributes attrs{};
    bool have_attrs = XGetWindowAttributes(d, xid, &attrs) != 0;
    // A window mapped with an empty bounding shape puts nothing on the screen.
    view.visible = have_attrs && attrs.map_state == IsViewable && !shape_hides_all(d, xid);
    Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    for (long a : read_long_property(d, xid, "_NET_WM_STATE", XA_ATOM)) {
      if (static_cast<Atom>(a) == hidden) view.iconic = true;
    }
    auto active = read_long_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // Only the first item of the root's _NET_ACTIVE_WINDOW counts; with no window manager setting
    // it, `foreground` stays false.
    view.foreground = !active.empty() && static_cast<::Window>(active[0]) == xid;
    if (have_attrs) {
      int rx = 0, ry = 0;
      ::Window child = None;
      if (XTranslateCoordinates(d, xid, root, 0, 0, &rx, &ry, &child)) {
        long left = 0, right = 0, top = 0, bottom = 0;
        auto extents = read_long_property(d, xid, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        if (extents.size() == 4) {
          left = extents[0];
          right = extents[1];
          top = extents[2];
          bottom = extents[3];
        }
        // Rect is left, top, right, bottom widened by the frame: at (100, 50), 300x200, with
        // extents 2, 2, 24, 2 it is (98, 26, 402, 252). If the attributes or the translation fail,
        // `rect` keeps its default.
        view.rect = std::array<std::int32_t, 4>{
            static_cast<std::int32_t>(rx - left), static_cast<std::int32_t>(ry - top),
            static_cast<std::int32_t>(rx + attrs.width + right),
            static_cast<std::int32_t>(ry + attrs.height + bottom)};
      }
    }
    gdk_x11_display_error_trap_pop_ignored(gd);
    return util::Ok(view);
  });
}

ShellResult<NativeStyle> GtkShell::native_style(const std::string& label) {
  return impl_->query<NativeStyle>(label, [](WindowRec& w) -> ShellResult<NativeStyle> {
    GdkWindow* g = gdk_of(w);
    if (!g || !GDK_IS_X11_WINDOW(g)) return util::Err(std::string("window has no X11 window"));
    GdkDisplay* gd = gdk_window_get_display(g);
    Display* d = gdk_x11_display_get_xdisplay(gd);
    ::Window xid = gdk_x11_window_get_xid(g);
    NativeStyle style;
    gdk_x11_display_error_trap_push(gd);
    XWindowAttributes attrs{};
    bool have_attrs = XGetWindowAttributes(d, xid, &attrs) != 0;
    if (have_attrs) style.override_redirect = attrs.override_redirect != 0;
    if (XWMHints* hints = XGetWMHints(d, xid)) {
      // `input_hint` is set only when the hints carry InputHint; otherwise it keeps its default.
      if ((hints->flags & InputHint) != 0) style.input_hint = hints->input != 0;
      XFree(hints);
    }
    Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    for (long a : read_long_property(d, xid, "_NET_WM_STATE", XA_ATOM)) {
      if (static_cast<Atom>(a) == skip) style.skip_taskbar = true;
    }
    gdk_x11_display_error_trap_pop_ignored(gd);
    // The trap is popped before any return, so a failed read still leaves the trap stack balanced.
    if (!have_attrs) return util::Err(std::string("XGetWindowAttributes failed"));
    return util::Ok(style);
  });
}

// Focus is always turned off; override-redirect is applied only to an unmapped window, and a
// mapped one still returns success without it.
ShellStatus GtkShell::apply_unactivatable_style(const std::string& label) {
  return impl_->request(label, [](WindowRec& w) -> ShellStatus {
    GdkWindow* g = gdk_of(w);
    if (!g) return util::Err(std::string("window has no native window yet"));
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
    // X takes a change of override-redirect only for an unmapped window.
    if (!gtk_widget_get_mapped(w.window)) gdk_window_set_override_redirect(g, TRUE);
    return util::ok();
  });
}

ShellResult<std::string> GtkShell::current_uri(const std::string& label) {
  return impl_->query<std::string>(label, [](WindowRec& w) -> ShellResult<std::string> {
    // An empty string when there is no view or nothing has been loaded yet.
    const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    return util::Ok(std::string(uri ? uri : ""));
  });
}

}  // namespace sorvane::platform::linux_backend
