#include "platform/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/x_errors.hpp"
#include "util/thread.hpp"

// Xlib defines Status as a macro; the name is ours below.
#undef Status

namespace sorvane::platform::linux_backend {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a caller waits for the clipboard thread beyond the work's own limits.
constexpr std::chrono::milliseconds kCallMargin{2000};
// An INCR transfer whose reader stops deleting chunks is dropped after this long.
constexpr std::chrono::seconds kIncrStall{10};
constexpr std::size_t kMaxChunk = 256 * 1024;
constexpr std::size_t kMaxRecordedOwnEvents = 1024;

// One served format with the property type and item size it goes out with.
struct StoredItem {
  Atom format = None;
  Atom type = None;
  int bits = 8;  // 8, 16 or 32; 32-bit items are kept as 4 bytes each
  std::vector<std::uint8_t> bytes;
};

struct Payload {
  Atom type = None;
  int bits = 8;
  std::vector<std::uint8_t> bytes;
};

struct OutgoingIncr {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::vector<std::uint8_t> data;
  std::size_t sent = 0;
  SteadyClock::time_point last_progress;
};

// The property type and item size an owner gave a target at the last capture, so that serving
// the captured bytes back reproduces them (TEXT often comes back as COMPOUND_TEXT).
struct SeenType {
  Atom type = None;
  int bits = 8;
  std::size_t size = 0;
  std::size_t hash = 0;
};

std::size_t hash_bytes(const std::vector<std::uint8_t>& bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// UTF-8 to ISO 8859-1, the encoding of the STRING target; characters beyond it become '?'.
std::vector<std::uint8_t> utf8_to_latin1(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    std::uint8_t c = in[i];
    std::uint32_t cp = 0;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    if (i + len > in.size()) {
      out.push_back('?');
      break;
    }
    bool bad = false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((in[i + k] & 0xC0) != 0x80) bad = true;
      cp = (cp << 6) | (in[i + k] & 0x3F);
    }
    if (bad) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(cp <= 0xFF ? static_cast<std::uint8_t>(cp) : static_cast<std::uint8_t>('?'));
    i += len;
  }
  return out;
}

}  // namespace

struct X11Clipboard::Impl {
  Display* d = nullptr;
  Window root = None;
  Window win = None;
  int fixes_event_base = 0;
  std::size_t max_chunk = kMaxChunk;

  struct Atoms {
    Atom clipboard, targets, timestamp, multiple, save_targets, del, insert_selection,
        insert_property, incr, utf8, text, compound_text, text_plain_utf8, png, mark, manager,
        atom_pair, pixmap, bitmap, drawable, window, colormap, gtk_buffer_contents, sel_prop,
        time_prop, save_prop;
  } a{};

  // Thread and its command queue.
  std::thread thread;
  int wake_fd = -1;
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool accepting = true;  // under queue_mu
  std::atomic<bool> stop{false};

  // State of the clipboard thread.
  enum class Mode : std::uint8_t { Idle, Written, Offer };
  Mode mode = Mode::Idle;
  std::vector<StoredItem> store;
  std::vector<Atom> announced;
  XOfferRender render;
  XOfferNotice notice;
  Time owned_since = CurrentTime;
  Time last_release = CurrentTime;
  std::vector<OutgoingIncr> outgoing;
  std::uint64_t foreign_changes = 0;
  bool offer_began = false;             // an offer took the clipboard and was not withdrawn yet
  std::uint64_t changes_at_offer = 0;   // foreign_changes when it did
  std::vector<XSelectionEvent> notifies;
  std::vector<XPropertyEvent> own_props;
  std::map<Atom, SeenType> seen_types;

  ~Impl() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // ---- thread plumbing -------------------------------------------------------------------

  void wake() {
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  template <class R>
  std::optional<R> call(std::function<R()> fn, std::chrono::milliseconds limit) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(queue_mu);
      if (!accepting) return std::nullopt;
      queue.push_back([task] { (*task)(); });
    }
    wake();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  bool open(const std::string& display_name) {
    d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (d == nullptr) return false;
    watch_x_errors(d);
    int fixes_error_base = 0;
    if (!XFixesQueryExtension(d, &fixes_event_base, &fixes_error_base)) {
      unwatch_x_errors(d);
      XCloseDisplay(d);
      d = nullptr;
      return false;
    }
    root = DefaultRootWindow(d);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win = XCreateWindow(d, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask,
                        &attrs);
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "TIMESTAMP",
                           "MULTIPLE",
                           "SAVE_TARGETS",
                           "DELETE",
                           "INSERT_SELECTION",
                           "INSERT_PROPERTY",
                           "INCR",
                           "UTF8_STRING",
                           "TEXT",
                           "COMPOUND_TEXT",
                           "text/plain;charset=utf-8",
                           "image/png",
                           "x-kde-passwordManagerHint",
                           "CLIPBOARD_MANAGER",
                           "ATOM_PAIR",
                           "PIXMAP",
                           "BITMAP",
                           "DRAWABLE",
                           "WINDOW",
                           "COLORMAP",
                           "GTK_TEXT_BUFFER_CONTENTS",
                           "SORVANE_SELECTION",
                           "SORVANE_TIMESTAMP",
                           "SORVANE_SAVE_TARGETS"};
    constexpr int kCount = sizeof(names) / sizeof(names[0]);
    static_assert(kCount * sizeof(Atom) == sizeof(Atoms));
    Atom got[kCount];
    XInternAtoms(d, const_cast<char**>(names), kCount, False, got);
    std::memcpy(&a, got, sizeof got);
    XFixesSelectSelectionInput(d, root, a.clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    long max_request = XExtendedMaxRequestSize(d);
    if (max_request == 0) max_request = XMaxRequestSize(d);
    max_chunk = std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(max_request) * 4 - 256);
    XSync(d, False);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd >= 0;
  }

  void run() {
    while (!stop.load()) {
      drain_events();
      run_commands();
      expire_outgoing();
      if (stop.load()) break;
      XFlush(d);
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, outgoing.empty() ? -1 : 500);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        ssize_t n = ::read(wake_fd, &count, sizeof count);
        (void)n;
      }
    }
    {
      std::lock_guard lock(queue_mu);
      accepting = false;
      queue.clear();  // waiting callers see a broken promise
    }
    unwatch_x_errors(d);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
    d = nullptr;
  }

  void run_commands() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(queue_mu);
        if (queue.empty()) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      notifies.clear();
      own_props.clear();
      next();
    }
  }

  void drain_events() {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      dispatch(ev);
    }
  }

  // Handles events (serving readers meanwhile) until `done` holds or the deadline passes.
  bool pump_until(const std::function<bool()>& done, SteadyClock::time_point deadline) {
    for (;;) {
      drain_events();
      if (done()) return true;
      auto now = SteadyClock::now();
      if (now >= deadline) return false;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms, 1000)));
    }
  }

  void dispatch(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        return;
      case SelectionClear:
        if (ev.xselectionclear.window == win && ev.xselectionclear.selection == a.clipboard &&
            (ev.xselectionclear.time == CurrentTime || owned_since == CurrentTime ||
             ev.xselectionclear.time >= owned_since)) {
          lose_ownership();
        }
        return;
      case SelectionNotify:
        if (ev.xselection.requestor == win) notifies.push_back(ev.xselection);
        return;
      case PropertyNotify:
        if (ev.xproperty.window == win) {
          if (own_props.size() < kMaxRecordedOwnEvents) own_props.push_back(ev.xproperty);
        } else if (ev.xproperty.state == PropertyDelete) {
          advance_incr(ev.xproperty.window, ev.xproperty.atom);
        }
        return;
      default:
        if (ev.type == fixes_event_base + XFixesSelectionNotify) {
          on_owner_change(reinterpret_cast<XFixesSelectionNotifyEvent&>(ev));
        }
        return;
    }
  }

  void lose_ownership() {
    mode = Mode::Idle;
    store.clear();
    announced.clear();
    render = nullptr;
    notice = nullptr;
  }

  void on_owner_change(const XFixesSelectionNotifyEvent& e) {
    if (e.selection != a.clipboard) return;
    if (e.subtype == XFixesSetSelectionOwnerNotify) {
      if (e.owner == win) return;
      if (e.owner == None && last_release != CurrentTime && e.selection_timestamp == last_release)
        return;
    }
    ++foreign_changes;
  }

  // ---- time and ownership ----------------------------------------------------------------

  // A real server timestamp: a zero-length append to our own window reports the time.
  std::optional<Time> server_time(std::chrono::milliseconds limit = std::chrono::seconds(1)) {
    XChangeProperty(d, win, a.time_prop, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    Time t = CurrentTime;
    bool ok = pump_until(
        [&] {
          for (auto it = own_props.begin(); it != own_props.end(); ++it) {
            if (it->atom == a.time_prop) {
              t = it->time;
              own_props.erase(it);
              return true;
            }
          }
          return false;
        },
        SteadyClock::now() + limit);
    if (!ok) return std::nullopt;
    return t;
  }

  util::Status<XClipError> take_ownership() {
    auto t = server_time();
    if (!t) return util::Err(XClipError{XClipError::Kind::NoAnswer, "PropertyNotify", 0});
    XSetSelectionOwner(d, a.clipboard, win, *t);
    if (XGetSelectionOwner(d, a.clipboard) != win) {
      return util::Err(XClipError{XClipError::Kind::NoOwnership, "XSetSelectionOwner",
                                  take_x_error(d)});
    }
    owned_since = *t;
    return util::ok();
  }

  void release(Time t) {
    XSetSelectionOwner(d, a.clipboard, None, t);
    last_release = t;
    XSync(d, False);
    lose_ownership();
  }

  // ---- serving readers ---------------------------------------------------------------------

  bool is_text_alias(Atom target) const {
    return target == a.utf8 || target == a.text_plain_utf8 || target == XA_STRING ||
           target == a.text;
  }

  Payload text_payload(Atom target, std::vector<std::uint8_t> utf8) const {
    if (target == XA_STRING) return Payload{XA_STRING, 8, utf8_to_latin1(utf8)};
    if (target == a.text_plain_utf8) return Payload{a.text_plain_utf8, 8, std::move(utf8)};
    return Payload{a.utf8, 8, std::move(utf8)};
  }

  std::vector<Atom> served_targets() const {
    std::vector<Atom> list{a.targets, a.timestamp};
    auto add = [&](Atom t) {
      if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
    };
    bool has_text = false;
    if (mode == Mode::Offer) {
      for (Atom f : announced) {
        add(f);
        has_text = has_text || f == a.utf8 || f == a.text_plain_utf8;
      }
    } else {
      for (const auto& item : store) {
        add(item.format);
        has_text = has_text || item.format == a.utf8 || item.format == a.text_plain_utf8;
      }
    }
    if (has_text) {
      add(a.utf8);
      add(a.text_plain_utf8);
      add(XA_STRING);
      add(a.text);
    }
    if (mode == Mode::Offer) add(a.mark);
    return list;
  }

  // The UTF-8 text format among those we serve, if any.
  std::optional<Atom> text_source() const {
    if (mode == Mode::Offer) {
      for (Atom f : announced)
        if (f == a.utf8 || f == a.text_plain_utf8) return f;
    } else {
      for (const auto& item : store)
        if (item.format == a.utf8 || item.format == a.text_plain_utf8) return item.format;
    }
    return std::nullopt;
  }

  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    Atom property = r.property == None ? r.target : r.property;
    bool ours = r.selection == a.clipboard && r.owner == win && mode != Mode::Idle &&
                (r.time == CurrentTime || r.time >= owned_since);
    std::optional<Atom> noticed_format;
    bool delivered = false;
    if (ours) {
      if (r.target == a.targets) {
        auto list = served_targets();
        std::vector<long> longs(list.begin(), list.end());
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(longs.data()),
                        static_cast<int>(longs.size()));
        delivered = true;
      } else if (r.target == a.timestamp) {
        long t = static_cast<long>(owned_since);
        XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        delivered = true;
      } else if (r.target == a.multiple) {
        delivered = false;  // refused: every reader we meet asks for targets one by one
      } else if (mode == Mode::Offer && r.target == a.mark) {
        delivered = send_payload(r.requestor, property, Payload{a.mark, 8, {'s', 'e', 'c', 'r', 'e', 't'}});
      } else if (mode == Mode::Offer) {
        std::optional<Atom> format;
        if (std::find(announced.begin(), announced.end(), r.target) != announced.end()) {
          format = r.target;
        } else if (is_text_alias(r.target)) {
          format = text_source();
        }
        if (format) {
          noticed_format = format;
          std::optional<std::vector<std::uint8_t>> bytes;
          if (render) {
            try {
              bytes = render(*format);
            } catch (...) {
              bytes.reset();
            }
          }
          if (bytes) {
            Payload p = is_text_alias(r.target) ? text_payload(r.target, std::move(*bytes))
                                                : Payload{r.target, 8, std::move(*bytes)};
            delivered = send_payload(r.requestor, property, std::move(p));
          }
        }
      } else {
        auto it = std::find_if(store.begin(), store.end(),
                               [&](const StoredItem& i) { return i.format == r.target; });
        if (it != store.end()) {
          delivered = send_payload(r.requestor, property, Payload{it->type, it->bits, it->bytes});
        } else if (is_text_alias(r.target)) {
          if (auto src = text_source()) {
            auto s = std::find_if(store.begin(), store.end(),
                                  [&](const StoredItem& i) { return i.format == *src; });
            delivered = send_payload(r.requestor, property, text_payload(r.target, s->bytes));
          }
        }
      }
    }
    XSync(d, False);
    if (take_x_error(d) != 0) delivered = false;  // the reader's window went away meanwhile
    if (delivered) reply.property = property;
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XSync(d, False);
    take_x_error(d);
    if (noticed_format && notice) {
      try {
        notice(static_cast<XFormat>(*noticed_format), static_cast<XFormat>(r.target), delivered);
      } catch (...) {
      }
    }
  }

  bool send_payload(Window requestor, Atom property, Payload p) {
    if (p.bits == 8 && p.bytes.size() > max_chunk) {
      long size = static_cast<long>(p.bytes.size());
      XSelectInput(d, requestor, PropertyChangeMask);
      XChangeProperty(d, requestor, property, a.incr, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      outgoing.push_back(OutgoingIncr{requestor, property, p.type, std::move(p.bytes), 0,
                                      SteadyClock::now()});
      return true;
    }
    if (p.bits == 32) {
      std::vector<long> longs(p.bytes.size() / 4);
      for (std::size_t i = 0; i < longs.size(); ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, p.bytes.data() + i * 4, 4);
        longs[i] = static_cast<long>(v);
      }
      XChangeProperty(d, requestor, property, p.type, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(longs.data()),
                      static_cast<int>(longs.size()));
    } else {
      int unit = p.bits == 16 ? 2 : 1;
      XChangeProperty(d, requestor, property, p.type, p.bits, PropModeReplace, p.bytes.data(),
                      static_cast<int>(p.bytes.size() / unit));
    }
    return true;
  }

  void finish_incr(std::vector<OutgoingIncr>::iterator it) {
    Window requestor = it->requestor;
    outgoing.erase(it);
    bool more = std::any_of(outgoing.begin(), outgoing.end(),
                            [&](const OutgoingIncr& o) { return o.requestor == requestor; });
    if (!more) XSelectInput(d, requestor, NoEventMask);
    XSync(d, False);
    take_x_error(d);
  }

  void advance_incr(Window requestor, Atom property) {
    auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const OutgoingIncr& o) {
      return o.requestor == requestor && o.property == property;
    });
    if (it == outgoing.end()) return;
    std::size_t n = std::min(max_chunk, it->data.size() - it->sent);
    XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                    it->data.data() + it->sent, static_cast<int>(n));
    it->sent += n;
    it->last_progress = SteadyClock::now();
    if (n == 0) {
      finish_incr(it);  // the zero-length chunk ends the transfer
      return;
    }
    XFlush(d);
  }

  void expire_outgoing() {
    auto now = SteadyClock::now();
    for (auto it = outgoing.begin(); it != outgoing.end();) {
      if (now - it->last_progress > kIncrStall) {
        finish_incr(it);
        it = outgoing.begin();
      } else {
        ++it;
      }
    }
  }

  // ---- reading another owner ---------------------------------------------------------------

  bool is_meta_target(Atom t) const {
    return t == a.targets || t == a.timestamp || t == a.multiple || t == a.save_targets ||
           t == a.del || t == a.insert_selection || t == a.insert_property;
  }

  // Targets whose data is an X resource or a pointer into the owner's process, not bytes.
  bool is_handle_type(Atom t) const {
    return t == XA_ATOM || t == a.atom_pair || t == a.pixmap || t == XA_PIXMAP ||
           t == a.bitmap || t == XA_BITMAP || t == a.drawable || t == XA_DRAWABLE ||
           t == a.window || t == XA_WINDOW || t == a.colormap || t == XA_COLORMAP ||
           t == a.gtk_buffer_contents;
  }

  // Reads and deletes a property of our own window; nothing when it is missing or too big.
  std::optional<Payload> read_own_property(Atom property, std::size_t cap) {
    Atom type = None;
    int bits = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long units = static_cast<long>(cap / 4 + 1);
    int rc = XGetWindowProperty(d, win, property, 0, units, False, AnyPropertyType, &type, &bits,
                                &count, &after, &data);
    if (rc != Success) return std::nullopt;
    Payload p;
    p.type = type;
    p.bits = bits == 0 ? 8 : bits;
    if (data != nullptr) {
      if (bits == 32) {
        auto* longs = reinterpret_cast<long*>(data);
        p.bytes.resize(count * 4);
        for (unsigned long i = 0; i < count; ++i) {
          auto v = static_cast<std::uint32_t>(longs[i]);
          std::memcpy(p.bytes.data() + i * 4, &v, 4);
        }
      } else {
        std::size_t len = count * (bits == 16 ? 2 : 1);
        p.bytes.assign(data, data + len);
      }
      XFree(data);
    }
    XDeleteProperty(d, win, property);
    XFlush(d);
    if (type == None || after > 0 || p.bytes.size() > cap) return std::nullopt;
    return p;
  }

  bool take_new_value(Atom property) {
    for (auto it = own_props.begin(); it != own_props.end(); ++it) {
      if (it->atom == property && it->state == PropertyNewValue) {
        own_props.erase(it);
        return true;
      }
    }
    return false;
  }

  // Converts one target of `selection` into our property and reads it (following INCR).
  std::optional<Payload> convert(Atom selection, Atom target, Time t,
                                 SteadyClock::time_point deadline,
                                 std::chrono::milliseconds per_step, std::size_t cap) {
    XDeleteProperty(d, win, a.sel_prop);
    XConvertSelection(d, selection, target, a.sel_prop, win, t);
    std::optional<XSelectionEvent> answer;
    auto step_deadline = [&] { return std::min(deadline, SteadyClock::now() + per_step); };
    bool got = pump_until(
        [&] {
          for (auto it = notifies.begin(); it != notifies.end(); ++it) {
            if (it->selection == selection && it->target == target && it->time == t) {
              answer = *it;
              notifies.erase(it);
              return true;
            }
          }
          return false;
        },
        step_deadline());
    if (!got || answer->property == None) return std::nullopt;
    own_props.clear();
    auto first = read_own_property(answer->property, cap);
    if (!first || first->type != a.incr) return first;
    // INCR: our delete above asked for the first chunk; each further delete asks for the next.
    Payload whole{None, 8, {}};
    for (;;) {
      if (!pump_until([&] { return take_new_value(answer->property); }, step_deadline())) {
        return std::nullopt;
      }
      auto chunk = read_own_property(answer->property, cap);
      if (!chunk) return std::nullopt;
      if (whole.type == None) whole.type = chunk->type;
      whole.bits = chunk->bits;
      if (chunk->bytes.empty()) return whole;
      if (whole.bytes.size() + chunk->bytes.size() > cap) return std::nullopt;
      whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
  }

  XClipCapture copy_own() {
    XClipCapture out;
    if (mode == Mode::Written) {
      for (const auto& item : store) out.items.push_back(XClipItem{static_cast<XFormat>(item.format), item.bytes});
    } else if (mode == Mode::Offer) {
      for (Atom f : announced) {
        std::optional<std::vector<std::uint8_t>> bytes;
        if (render) {
          try {
            bytes = render(f);
          } catch (...) {
          }
        }
        if (bytes) {
          out.items.push_back(XClipItem{static_cast<XFormat>(f), std::move(*bytes)});
        } else {
          out.skipped.push_back(static_cast<XFormat>(f));
        }
      }
    }
    return out;
  }

  util::Result<XClipCapture, XClipError> capture(const XCaptureLimits& limits) {
    XSync(d, False);
    drain_events();
    Window owner = XGetSelectionOwner(d, a.clipboard);
    if (owner == None) return util::Ok(XClipCapture{});
    if (owner == win) return util::Ok(copy_own());
    auto t = server_time();
    if (!t) return util::Err(XClipError{XClipError::Kind::NoAnswer, "PropertyNotify", 0});
    auto deadline = SteadyClock::now() + limits.overall;
    auto list = convert(a.clipboard, a.targets, *t, deadline, limits.per_target, 1u << 20);
    if (!list || (list->type != XA_ATOM && list->type != a.targets) || list->bits != 32) {
      return util::Err(XClipError{XClipError::Kind::NoAnswer, "XConvertSelection(TARGETS)", 0});
    }
    std::vector<Atom> targets;
    for (std::size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, list->bytes.data() + i, 4);
      if (v != None && std::find(targets.begin(), targets.end(), v) == targets.end())
        targets.push_back(v);
    }
    XClipCapture out;
    std::map<Atom, SeenType> types;
    std::size_t total = 0;
    for (Atom target : targets) {
      if (is_meta_target(target)) continue;
      if (is_handle_type(target) || SteadyClock::now() >= deadline || total >= limits.overall_bytes) {
        out.skipped.push_back(static_cast<XFormat>(target));
        continue;
      }
      std::size_t cap = std::min(limits.per_target_bytes, limits.overall_bytes - total);
      auto got = convert(a.clipboard, target, *t, deadline, limits.per_target, cap);
      if (!got || is_handle_type(got->type)) {
        out.skipped.push_back(static_cast<XFormat>(target));
        continue;
      }
      total += got->bytes.size();
      types[target] = SeenType{got->type, got->bits, got->bytes.size(), hash_bytes(got->bytes)};
      out.items.push_back(XClipItem{static_cast<XFormat>(target), std::move(got->bytes)});
    }
    seen_types = std::move(types);
    return util::Ok(std::move(out));
  }

  // ---- writing, offering, withdrawing ------------------------------------------------------

  StoredItem stored(XClipItem item) const {
    StoredItem s;
    s.format = item.format;
    auto seen = seen_types.find(item.format);
    if (seen != seen_types.end() && seen->second.size == item.bytes.size() &&
        seen->second.hash == hash_bytes(item.bytes)) {
      s.type = seen->second.type;
      s.bits = seen->second.bits;
    } else if (item.format == a.text) {
      s.type = a.utf8;
    } else {
      s.type = item.format;
    }
    if (s.bits == 32 && item.bytes.size() % 4 != 0) s.bits = 8;
    if (s.bits == 16 && item.bytes.size() % 2 != 0) s.bits = 8;
    s.bytes = std::move(item.bytes);
    return s;
  }

  util::Status<XClipError> write(std::vector<XClipItem> items,
                                 std::optional<std::uint64_t> unless_changed_since) {
    XSync(d, False);
    drain_events();
    if (unless_changed_since && *unless_changed_since != foreign_changes) {
      return util::Err(XClipError{XClipError::Kind::ChangedHands, "XFixesSelectionNotify", 0});
    }
    if (items.empty()) {
      auto t = server_time();
      if (!t) return util::Err(XClipError{XClipError::Kind::NoAnswer, "PropertyNotify", 0});
      release(*t);
      return util::ok();
    }
    std::vector<StoredItem> next;
    for (auto& item : items) next.push_back(stored(std::move(item)));
    auto taken = take_ownership();
    if (!taken) {
      if (XGetSelectionOwner(d, a.clipboard) != win) lose_ownership();
      return taken;
    }
    mode = Mode::Written;
    offer_began = false;
    store = std::move(next);
    announced.clear();
    render = nullptr;
    notice = nullptr;
    return util::ok();
  }

  util::Status<XClipError> offer(std::vector<Atom> formats, XOfferRender r, XOfferNotice n) {
    auto taken = take_ownership();
    if (!taken) {
      if (XGetSelectionOwner(d, a.clipboard) != win) lose_ownership();
      return taken;
    }
    mode = Mode::Offer;
    offer_began = true;
    changes_at_offer = foreign_changes;
    store.clear();
    announced = std::move(formats);
    render = std::move(r);
    notice = std::move(n);
    return util::ok();
  }

  Withdrawal withdraw() {
    XSync(d, False);
    drain_events();
    Withdrawal out;
    if (mode == Mode::Offer && XGetSelectionOwner(d, a.clipboard) == win) {
      // The offer ends, but the window keeps the selection and serves nothing: releasing it
      // would leave the clipboard without an owner until the restore that follows, and a
      // clipboard manager fills an ownerless clipboard at once (with its own copy, often our
      // offer), which the restore would then take for the user's newer content.
      mode = Mode::Written;
      store.clear();
      announced.clear();
      render = nullptr;
      notice = nullptr;
      out.took = true;
    } else {
      if (mode == Mode::Offer) lose_ownership();
      out.taken_by_other = offer_began && foreign_changes != changes_at_offer;
    }
    offer_began = false;
    out.foreign_changes = foreign_changes;
    return out;
  }

  bool hand_over(std::chrono::milliseconds limit) {
    // One deadline for the whole exchange: on a busy display even the timestamp can be slow.
    const auto deadline = SteadyClock::now() + limit;
    XSync(d, False);
    drain_events();
    if (mode != Mode::Written || store.empty()) return false;
    if (XGetSelectionOwner(d, a.clipboard) != win) return false;
    if (XGetSelectionOwner(d, a.manager) == None) return false;
    auto t = server_time(limit);
    if (!t) return false;
    std::vector<long> list;
    for (const auto& item : store) list.push_back(static_cast<long>(item.format));
    XChangeProperty(d, win, a.save_prop, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    XConvertSelection(d, a.manager, a.save_targets, a.save_prop, win, *t);
    std::optional<XSelectionEvent> answer;
    pump_until(
        [&] {
          for (auto& n : notifies) {
            if (n.selection == a.manager && n.target == a.save_targets) {
              answer = n;
              return true;
            }
          }
          return false;
        },
        deadline);
    XDeleteProperty(d, win, a.save_prop);
    XFlush(d);
    return answer && answer->property != None;
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<X11Clipboard> X11Clipboard::start(const std::string& display_name) {
  auto impl = std::make_unique<Impl>();
  std::promise<bool> ready;
  auto opened = ready.get_future();
  Impl* raw = impl.get();
  raw->thread = util::spawn_named("sorvane-clipboard", [raw, display_name, &ready] {
    bool ok = raw->open(display_name);
    ready.set_value(ok);
    if (ok) raw->run();
  });
  if (!opened.get()) {
    raw->thread.join();
    return nullptr;
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::~X11Clipboard() {
  impl_->stop.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

XFormat X11Clipboard::format(std::string_view name) {
  std::string n(name);
  return impl_
      ->call<XFormat>([this, n] { return static_cast<XFormat>(XInternAtom(impl_->d, n.c_str(), False)); },
                      kCallMargin)
      .value_or(0);
}

std::string X11Clipboard::format_name(XFormat format) {
  return impl_
      ->call<std::string>(
          [this, format] {
            char* name = XGetAtomName(impl_->d, format);
            XSync(impl_->d, False);
            take_x_error(impl_->d);
            std::string out = name != nullptr ? name : "";
            if (name != nullptr) XFree(name);
            return out;
          },
          kCallMargin)
      .value_or(std::string{});
}

XFormat X11Clipboard::text_format() const { return static_cast<XFormat>(impl_->a.utf8); }
XFormat X11Clipboard::png_format() const { return static_cast<XFormat>(impl_->a.png); }

util::Result<XClipCapture, XClipError> X11Clipboard::capture(const XCaptureLimits& limits) {
  using R = util::Result<XClipCapture, XClipError>;
  auto r = impl_->call<R>([this, limits] { return impl_->capture(limits); },
                          limits.overall + limits.per_target + kCallMargin);
  if (!r) return util::Err(XClipError{XClipError::Kind::Closed, "capture", 0});
  return std::move(*r);
}

util::Status<XClipError> X11Clipboard::write(std::vector<XClipItem> items,
                                             std::optional<std::uint64_t> unless_changed_since) {
  using R = util::Status<XClipError>;
  auto r = impl_->call<R>(
      [this, items = std::move(items), unless_changed_since]() mutable {
        return impl_->write(std::move(items), unless_changed_since);
      },
      kCallMargin * 2);
  if (!r) return util::Err(XClipError{XClipError::Kind::Closed, "write", 0});
  return std::move(*r);
}

util::Status<XClipError> X11Clipboard::offer(std::vector<XFormat> formats, XOfferRender render,
                                             XOfferNotice notice) {
  using R = util::Status<XClipError>;
  std::vector<Atom> atoms(formats.begin(), formats.end());
  auto r = impl_->call<R>(
      [this, atoms = std::move(atoms), render = std::move(render),
       notice = std::move(notice)]() mutable {
        return impl_->offer(std::move(atoms), std::move(render), std::move(notice));
      },
      kCallMargin * 2);
  if (!r) return util::Err(XClipError{XClipError::Kind::Closed, "offer", 0});
  return std::move(*r);
}

X11Clipboard::Withdrawal X11Clipboard::withdraw_offer() {
  return impl_->call<Withdrawal>([this] { return impl_->withdraw(); }, kCallMargin * 2)
      .value_or(Withdrawal{});
}

std::vector<XFormat> X11Clipboard::served_formats() {
  return impl_
      ->call<std::vector<XFormat>>(
          [this] {
            std::vector<XFormat> out;
            XSync(impl_->d, False);
            impl_->drain_events();
            if (impl_->mode == Impl::Mode::Idle ||
                XGetSelectionOwner(impl_->d, impl_->a.clipboard) != impl_->win) {
              return out;
            }
            for (Atom t : impl_->served_targets()) out.push_back(static_cast<XFormat>(t));
            return out;
          },
          kCallMargin)
      .value_or(std::vector<XFormat>{});
}

bool X11Clipboard::owns_clipboard() {
  return impl_
      ->call<bool>(
          [this] {
            return impl_->mode != Impl::Mode::Idle &&
                   XGetSelectionOwner(impl_->d, impl_->a.clipboard) == impl_->win;
          },
          kCallMargin)
      .value_or(false);
}

std::uint64_t X11Clipboard::foreign_owner_changes() {
  return impl_
      ->call<std::uint64_t>(
          [this] {
            XSync(impl_->d, False);
            impl_->drain_events();
            return impl_->foreign_changes;
          },
          kCallMargin)
      .value_or(0);
}

bool X11Clipboard::hand_over_to_manager(std::chrono::milliseconds limit) {
  return impl_->call<bool>([this, limit] { return impl_->hand_over(limit); }, limit + kCallMargin)
      .value_or(false);
}

}  // namespace sorvane::platform::linux_backend
