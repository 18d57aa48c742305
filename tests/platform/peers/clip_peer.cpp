// A clipboard peer for the x11 tests, independent of the program's own clipboard code.
//   sorvane_clip_peer own TARGET FILE [TARGET FILE ...]
//     owns CLIPBOARD and serves each TARGET with the bytes of FILE (type = the target), prints
//     "owned" once it owns it and "lost" when another client takes it, then exits.
//   sorvane_clip_peer manager
//     owns CLIPBOARD_MANAGER; on a SAVE_TARGETS request it fetches every listed target from the
//     CLIPBOARD owner, prints "saved TARGET HEX" for each, confirms and exits.
//   sorvane_clip_peer keeper
//     a clipboard history as GPaste, Klipper or parcellite run one: prints "keeping", then on
//     every new CLIPBOARD owner fetches all its byte targets and re-owns the clipboard with the
//     copy, printing "kept HEX" (the UTF8_STRING bytes); content marked with
//     x-kde-passwordManagerHint is left alone ("skipped secret"). When the clipboard is left
//     without an owner, it re-owns it at once with the last copy ("refilled HEX").
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

Display* d;
Window win;

Atom atom(const char* name) { return XInternAtom(d, name, False); }

Time server_time() {
  Atom p = atom("PEER_TIME");
  XChangeProperty(d, win, p, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == PropertyNotify && ev.xproperty.atom == p) return ev.xproperty.time;
  }
}

void reply(const XSelectionRequestEvent& r, Atom property) {
  XSelectionEvent n{};
  n.type = SelectionNotify;
  n.requestor = r.requestor;
  n.selection = r.selection;
  n.target = r.target;
  n.time = r.time;
  n.property = property;
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
  XFlush(d);
}

int own(int argc, char** argv) {
  std::map<Atom, std::string> data;
  std::vector<Atom> order;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    Atom t = atom(argv[i]);
    data[t] = std::string(std::istreambuf_iterator<char>(in), {});
    order.push_back(t);
  }
  Atom clipboard = atom("CLIPBOARD");
  Atom targets = atom("TARGETS");
  Time t = server_time();
  XSetSelectionOwner(d, clipboard, win, t);
  if (XGetSelectionOwner(d, clipboard) != win) return 2;
  std::printf("owned\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionClear) {
      std::printf("lost\n");
      std::fflush(stdout);
      return 0;
    }
    if (ev.type != SelectionRequest) continue;
    const auto& r = ev.xselectionrequest;
    Atom property = r.property == None ? r.target : r.property;
    if (r.target == targets) {
      std::vector<long> list{static_cast<long>(targets)};
      for (Atom a : order) list.push_back(static_cast<long>(a));
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply(r, property);
    } else if (auto it = data.find(r.target); it != data.end()) {
      XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->second.data()),
                      static_cast<int>(it->second.size()));
      reply(r, property);
    } else {
      reply(r, None);
    }
  }
}

std::string fetch(Atom target, Time t) {
  Atom p = atom("PEER_DATA");
  XConvertSelection(d, atom("CLIPBOARD"), target, p, win, t);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify || ev.xselection.target != target) continue;
    if (ev.xselection.property == None) return "-";
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* bytes = nullptr;
    XGetWindowProperty(d, win, p, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after,
                       &bytes);
    std::string hex;
    char buf[3];
    for (unsigned long i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
      hex += buf;
    }
    if (bytes != nullptr) XFree(bytes);
    return hex;
  }
}

int manager() {
  Atom mgr = atom("CLIPBOARD_MANAGER");
  Atom save = atom("SAVE_TARGETS");
  XSetSelectionOwner(d, mgr, win, server_time());
  if (XGetSelectionOwner(d, mgr) != win) return 2;
  std::printf("managing\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionRequest) continue;
    XSelectionRequestEvent r = ev.xselectionrequest;
    if (r.target != save) {
      reply(r, None);
      continue;
    }
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* raw = nullptr;
    XGetWindowProperty(d, r.requestor, r.property, 0, 4096, False, XA_ATOM, &type, &format, &n,
                       &after, &raw);
    std::vector<Atom> list;
    for (unsigned long i = 0; i < n; ++i) list.push_back(reinterpret_cast<long*>(raw)[i]);
    if (raw != nullptr) XFree(raw);
    Time t = server_time();
    for (Atom target : list) {
      char* name = XGetAtomName(d, target);
      std::printf("saved %s %s\n", name, fetch(target, t).c_str());
      XFree(name);
    }
    std::fflush(stdout);
    XChangeProperty(d, r.requestor, r.property, atom("NULL"), 32, PropModeReplace, nullptr, 0);
    reply(r, r.property);
    // The confirmation must be processed before we leave: an X server that sees the connection
    // close first drops the requests still unread on it, and the requestor waits in vain.
    XSync(d, False);
    return 0;
  }
}

std::string hex_of(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Events that arrived while the keeper waited for something else, handled afterwards.
std::deque<XEvent> later;

// The next event, waiting at most `ms` (false when none came).
bool next_event(XEvent& ev, int ms) {
  if (XPending(d) == 0) {
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0 && XPending(d) == 0) return false;
  }
  XNextEvent(d, &ev);
  return true;
}

// One target of the current CLIPBOARD owner (small transfers only); none when refused.
std::optional<std::pair<Atom, std::string>> convert(Atom target, Time t) {
  Atom p = atom("KEEPER_DATA");
  XConvertSelection(d, atom("CLIPBOARD"), target, p, win, t);
  XEvent ev;
  while (next_event(ev, 1000)) {
    if (ev.type != SelectionNotify || ev.xselection.target != target) {
      if (ev.type != PropertyNotify) later.push_back(ev);
      continue;
    }
    if (ev.xselection.property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* bytes = nullptr;
    XGetWindowProperty(d, win, p, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after,
                       &bytes);
    if (bytes == nullptr || type == atom("INCR")) {
      if (bytes != nullptr) XFree(bytes);
      return std::nullopt;
    }
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
    std::string data(reinterpret_cast<const char*>(bytes), n * unit);
    XFree(bytes);
    return std::make_pair(type, data);
  }
  return std::nullopt;
}

int keeper() {
  int fixes_event = 0, fixes_error = 0;
  if (!XFixesQueryExtension(d, &fixes_event, &fixes_error)) return 2;
  const Atom clipboard = atom("CLIPBOARD");
  const Atom targets = atom("TARGETS");
  const Atom secret = atom("x-kde-passwordManagerHint");
  const Atom utf8 = atom("UTF8_STRING");
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // The last copy: target, property type, bytes.
  std::vector<std::pair<Atom, std::pair<Atom, std::string>>> kept;
  auto take = [&] {
    XSetSelectionOwner(d, clipboard, win, server_time());
    return XGetSelectionOwner(d, clipboard) == win;
  };
  auto text_of = [&] {
    for (const auto& k : kept)
      if (k.first == utf8) return hex_of(k.second.second);
    return std::string();
  };
  std::printf("keeping\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    if (!later.empty()) {
      ev = later.front();
      later.pop_front();
    } else {
      XNextEvent(d, &ev);
    }
    if (ev.type == SelectionRequest) {
      const auto& r = ev.xselectionrequest;
      Atom property = r.property == None ? r.target : r.property;
      if (r.target == targets) {
        std::vector<long> list{static_cast<long>(targets)};
        for (const auto& k : kept) list.push_back(static_cast<long>(k.first));
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply(r, property);
        continue;
      }
      bool served = false;
      for (const auto& k : kept) {
        if (k.first != r.target) continue;
        XChangeProperty(d, r.requestor, property, k.second.first, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(k.second.second.data()),
                        static_cast<int>(k.second.second.size()));
        reply(r, property);
        served = true;
      }
      if (!served) reply(r, None);
      continue;
    }
    if (ev.type != fixes_event + XFixesSelectionNotify) continue;
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (n.selection != clipboard || n.owner == win) continue;
    if (n.owner == None) {
      if (!kept.empty() && take()) {
        std::printf("refilled %s\n", text_of().c_str());
        std::fflush(stdout);
      }
      continue;
    }
    auto list = convert(targets, n.selection_timestamp);
    if (!list) continue;
    std::vector<Atom> offered;
    for (std::size_t i = 0; i + sizeof(long) <= list->second.size(); i += sizeof(long)) {
      long v = 0;
      std::memcpy(&v, list->second.data() + i, sizeof v);
      offered.push_back(static_cast<Atom>(v));
    }
    if (std::find(offered.begin(), offered.end(), secret) != offered.end()) {
      std::printf("skipped secret\n");
      std::fflush(stdout);
      continue;
    }
    std::vector<std::pair<Atom, std::pair<Atom, std::string>>> copy;
    for (Atom t : offered) {
      if (t == targets || t == atom("TIMESTAMP") || t == atom("MULTIPLE") ||
          t == atom("SAVE_TARGETS"))
        continue;
      if (auto got = convert(t, n.selection_timestamp)) copy.emplace_back(t, *got);
    }
    if (copy.empty()) continue;
    kept = std::move(copy);
    if (take()) {
      std::printf("kept %s\n", text_of().c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  win = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                      CWEventMask, &attrs);
  if (std::strcmp(argv[1], "own") == 0) return own(argc, argv);
  if (std::strcmp(argv[1], "manager") == 0) return manager();
  if (std::strcmp(argv[1], "keeper") == 0) return keeper();
  return 1;
}
